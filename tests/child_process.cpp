// Running the built programs as children: fork and exec, with pipes for
// their output, resource limits, another user and a watchdog; and what
// the tests ask of files beyond the standard library (owners, access times).
#include "test_support.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

namespace {

// Runs a built program as a child and collects its output: the child sends stdout and stderr into
// two pipes, changes directory, applies the optional resource limit, umask and user in
// ChildOptions, then execs; the parent closes the write ends and collectChild drains both pipes
// until they close or the watchdog expires, then reaps the child. Any setup or exec failure in the
// child ends it with status 127, and death by a signal is reported as 128 plus the signal number.
// runProgram, runProgramWith and runProgramLimited all pass through runChild with different
// options; the other functions read owners and access times through stat and lstat and hand whole
// trees to kNobody.
RunResult runChild(const std::string& program, const std::vector<std::string>& args,
                   const std::string& workingDirectory, const ChildOptions& options) {
    int pipeFds[2];
    int errorFds[2];
    if (::pipe(pipeFds) != 0 || ::pipe(errorFds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(errorFds[1], 2);
        // After dup2 the original descriptors are closed, so the child holds only 1 and 2;
        // otherwise a copy of a write end would keep the parent from ever seeing end of file.
        for (int fd : {pipeFds[0], pipeFds[1], errorFds[0], errorFds[1]}) {
            ::close(fd);
        }
        // _exit skips exit handlers and stdio flushing in the forked copy of the test process.
        if (::chdir(workingDirectory.c_str()) != 0) {
            ::_exit(127);
        }
        if (options.resource) {
            // Ignoring SIGXFSZ makes a write past the file-size limit fail with an error instead
            // of killing the child.
            std::signal(SIGXFSZ, options.ignoreFileSizeSignal ? SIG_IGN : SIG_DFL);
            const rlimit rl{static_cast<rlim_t>(options.limit), static_cast<rlim_t>(options.limit)};
            // kFileSize maps to RLIMIT_FSIZE and every other Limit to RLIMIT_AS; soft and hard
            // limits are the same value.
            const int resource = *options.resource == Limit::kFileSize ? RLIMIT_FSIZE : RLIMIT_AS;
            if (::setrlimit(resource, &rl) != 0) {
                ::_exit(127);
            }
        }
        if (options.umask) {
            ::umask(static_cast<mode_t>(*options.umask));
        }
        if (options.user) {
            // Supplementary groups and the group are changed before setuid, because once root is
            // given up setgid would fail; without a group, kNoGroup is used.
            if (::setgroups(0, nullptr) != 0 || ::setgid(options.group.value_or(kNoGroup)) != 0 ||
                ::setuid(*options.user) != 0) {
                ::_exit(127);
            }
        }
        std::vector<char*> argv;
        // argv[0] is the program path and the list ends in a null pointer, as execv requires.
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    ::close(errorFds[1]);
    return collectChild(pid, pipeFds[0], errorFds[0], options.watchdog);
}

}  // namespace

// The watchdog is one deadline for the whole run, not a timeout for each read.
RunResult collectChild(pid_t pid, int output, int errors, std::chrono::seconds watchdog) {
    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + watchdog;
    // Both pipes at once, so that a child filling one never waits on the
    // other.
    pollfd fds[2] = {{output, POLLIN, 0}, {errors, POLLIN, 0}};
    std::string* sinks[2] = {&result.output, &result.errors};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Once the deadline has passed poll is not called at all and the result counts as a
        // timeout.
        const int polled = left.count() > 0 ? ::poll(fds, 2, static_cast<int>(left.count())) : 0;
        // After SIGKILL the loop stops; the pipes are closed below and waitpid then reports 128 +
        // 9 = 137.
        if (polled == 0) {
            ::kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        if (polled < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // revents is set for hang-up as well as data, and the read below then returns 0, which
            // closes that pipe.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char block[4096];
            const ssize_t got = ::read(fds[i].fd, block, sizeof block);
            if (got > 0) {
                sinks[i]->append(block, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) {
            ::close(fd.fd);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // Traced: a child killed by SIGKILL gives 128 + 9 = 137; a normal exit keeps its own
        // status.
        result.exitCode = 128 + WTERMSIG(status);
    }
    return result;
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workingDirectory) {
    return runChild(program, args, workingDirectory, ChildOptions{});
}

RunResult runProgramWith(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDirectory, const ChildOptions& options) {
    return runChild(program, args, workingDirectory, options);
}

bool runningAsRoot() { return ::geteuid() == 0; }

bool posixSystem() { return true; }

void setOwner(const std::filesystem::path& path, unsigned user, unsigned group) {
    // lchown changes a symbolic link itself rather than its target.
    if (::lchown(path.c_str(), user, group) != 0) {
        throw std::runtime_error("cannot hand " + path.string() + " to user " + std::to_string(user));
    }
}

std::time_t accessTime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw std::runtime_error("cannot look at " + path);
    }
    // Seconds only; the nanosecond part of the access time is dropped.
    return st.st_atime;
}

std::vector<std::string> namesIn(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

unsigned ownerOf(const std::filesystem::path& path) {
    struct stat st {};
    // lstat reports a link's own owner, matching setOwner.
    if (::lstat(path.c_str(), &st) != 0) {
        throw std::runtime_error("cannot look at " + path.string());
    }
    return st.st_uid;
}

void giveToNobody(const std::filesystem::path& root) {
    setOwner(root, kNobody, kNoGroup);
    // The root is handed over first, then every entry below it.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        setOwner(entry.path(), kNobody, kNoGroup);
    }
}

RunResult runProgramLimited(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workingDirectory, Limit resource,
                            std::uint64_t limit, bool ignoreFileSizeSignal) {
    ChildOptions options;
    options.resource = resource;
    options.limit = limit;
    options.ignoreFileSizeSignal = ignoreFileSizeSignal;
    return runChild(program, args, workingDirectory, options);
}

}  // namespace testing_support
