/*
 * POSIX helpers: file identity as device and inode, the size of an open regular file, the
 * directory part of a path, and an ASCII case-blind compare. removeOnSignal stores one path in an
 * atomic that the handler shares and installs the handler on termination signals; keepOnSignal
 * clears that path. The handler removes the file, restores the default action and raises the
 * signal again, so the program ends as the signal would have ended it.
 */
#include "file_util.h"

#include <atomic>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace kvx {

std::optional<FileId> fileIdOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileId{st.st_dev, st.st_ino};
}

std::optional<FileId> fileIdOf(std::FILE* file) {
    struct stat st {};
    if (file == nullptr || ::fstat(::fileno(file), &st) != 0) {
        return std::nullopt;
    }
    return FileId{st.st_dev, st.st_ino};
}

std::optional<std::uint64_t> regularFileSize(std::FILE* file) {
    struct stat st {};
    if (file == nullptr || ::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    // "a/b/c" gives "a/b/"; "c" gives "".
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool equalIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Only a to z are mapped; every other byte, non-ASCII included, must match exactly.
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) {
            return false;
        }
    }
    return true;
}

namespace {

std::atomic<const char*> pendingPath{nullptr};

extern "C" void removePendingAndReraise(int signal) {
    // exchange takes and clears the path in one step, so the file is unlinked at most once, even
    // when a second signal arrives.
    if (const char* path = pendingPath.exchange(nullptr)) {
        ::unlink(path);
    }
    // With the default action back, the raise ends the process with the signal's own status.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

void removeOnSignal(const char* path) {
    pendingPath.store(path);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) {
        struct sigaction current {};
        // A null new action only reads the current handler.
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            continue;  // leave ignored signals ignored
        }
        std::signal(signal, removePendingAndReraise);
    }
}

void keepOnSignal() { pendingPath.store(nullptr); }

}  // namespace kvx
