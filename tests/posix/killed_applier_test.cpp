// korply2 ended by a signal in the middle of writing a large NEW.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crc32.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::DeltaBuilder;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::toBytes;
using testing_support::writeFile;

// korply2 started on delta.kvx in `directory`, its output thrown away.
pid_t startApplier(const fs::path& directory) {
    const std::string program = testing_support::korply2Path();
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    if (::chdir(directory.c_str()) != 0) {
        ::_exit(127);
    }
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("delta.kvx"), nullptr};
    ::execv(program.c_str(), argv);
    ::_exit(127);
}

// 128 + the signal when one ended the child, as runProgram reports it.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Temporary files of korply2 (".korply2-XXXXXX") in a directory.
std::vector<std::string> applierTempFiles(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.path().filename().string().rfind(".korply2-", 0) == 0) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// The size of a file, or nothing while it is not there.
std::optional<std::uintmax_t> sizeOf(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? std::nullopt : std::optional<std::uintmax_t>(size);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The regular files a process holds open, other than the given ones, as
// /proc shows them whether they have a name or not; none where there is no
// /proc or the process is gone.
std::vector<struct stat> openFilesOf(pid_t pid, const std::vector<fs::path>& others) {
    std::vector<struct stat> known;
    for (const fs::path& other : others) {
        struct stat st {};
        if (::stat(other.c_str(), &st) == 0) {
            known.push_back(st);
        }
    }
    std::vector<struct stat> found;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error)) {
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            std::any_of(known.begin(), known.end(), [&](const struct stat& k) { return sameFile(k, st); })) {
            continue;
        }
        found.push_back(st);
    }
    return found;
}

// The size of the file korply2 writes NEW to in `directory`, whether it has
// a name there or is only open (0 before it is there).
std::uintmax_t writtenSoFar(const fs::path& directory, pid_t pid) {
    std::uintmax_t written = 0;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name != "OLD.BIN" && name != "delta.kvx") {
            written = std::max(written, sizeOf(entry.path()).value_or(0));
        }
    }
    for (const struct stat& open : openFilesOf(pid, {directory / "OLD.BIN", directory / "delta.kvx"})) {
        written = std::max(written, static_cast<std::uintmax_t>(open.st_size));
    }
    return written;
}

// OLD.BIN of `size` bytes in `dir`, a pattern that a NEW of zeros or of old
// blocks would not match, and delta.kvx that Follows it from start to end;
// the CRC-32 of both.
std::uint32_t layFollowingPair(const TempDir& dir, std::uint32_t size) {
    constexpr std::uint16_t kChunk = 256;
    std::uint32_t crc = 0;
    std::FILE* old = std::fopen(dir.file("OLD.BIN").c_str(), "wb");
    EXPECT_NE(old, nullptr);
    if (old == nullptr) {
        return 0;
    }
    std::vector<std::uint32_t> block(1u << 18);
    for (std::uint32_t done = 0; done < size; done += 1u << 20) {
        for (std::size_t i = 0; i < block.size(); ++i) {
            block[i] = done + static_cast<std::uint32_t>(i) * 2654435761u;
        }
        crc = kvx::crc32Block(block.data(), 1u << 20, crc);
        EXPECT_EQ(std::fwrite(block.data(), 1, 1u << 20, old), 1u << 20);
    }
    EXPECT_EQ(std::fclose(old), 0);
    DeltaBuilder builder;
    builder.header.chunkLength = kChunk;
    builder.header.oldCrc = crc;
    builder.header.newCrc = crc;
    builder.header.newSize = size;
    for (std::uint32_t i = 0; i <= size / kChunk; ++i) {
        builder.follow();
    }
    writeFile(dir.file("delta.kvx"), builder.build());
    return crc;
}

// A run over a 200 MB NEW that Follows OLD from start to end. The signal
// comes once the file being written has grown past its first blocks: NEW
// from before stays as it was. SIGTERM is caught, and the temporary file goes
// with the program; SIGKILL cannot be caught and leaves it where it has a
// name (on Linux it has none until it is complete, and nothing is left), and
// a later run still completes. Should a run end before the signal could be
// sent, the case is tried again.
TEST(KilledApplier, NewFromBeforeSurvivesASignalWhileNewIsWritten) {
    TempDir dir;
    constexpr std::uint32_t kSize = 200u << 20;
    const std::uint32_t crc = layFollowingPair(dir, kSize);
    ASSERT_FALSE(HasFailure());
    const bool unnamed = testing_support::outputUnnamedIn(dir.path());
    const Bytes previous = toBytes("the NEW from before\n");

    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
        for (const std::string& stale : applierTempFiles(dir.path())) {
            fs::remove(stale);
        }
        bool signalled = false;
        for (int attempt = 0; attempt < 5 && !signalled; ++attempt) {
            writeFile(dir.file("NEW.BIN"), previous);
            const pid_t pid = startApplier(dir.path());
            int status = 0;
            for (;;) {
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    break;  // done before the signal: try again
                }
                // The file being written, whatever its name, if any.
                const std::uintmax_t written = writtenSoFar(dir.path(), pid);
                if (written >= (8u << 20) && written < kSize) {
                    ::kill(pid, signal);
                    ::waitpid(pid, &status, 0);
                    signalled = WIFSIGNALED(status) != 0;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (signalled) {
                EXPECT_EQ(exitCodeOf(status), 128 + signal);
                ASSERT_TRUE(fs::is_regular_file(dir.file("NEW.BIN"))) << "NEW from before is gone";
                EXPECT_EQ(readFile(dir.file("NEW.BIN")), previous);
                const std::size_t leftBehind = applierTempFiles(dir.path()).size();
                EXPECT_EQ(leftBehind, signal == SIGTERM || unnamed ? 0u : 1u);
            }
        }
        if (!signalled) {
            GTEST_SKIP() << "korply2 finished every time before it could be signalled";
        }
    }
    const RunResult r = testing_support::runProgram(testing_support::korply2Path(), {"delta.kvx"}, dir.path().string());
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(kvx::crc32File(dir.file("NEW.BIN").c_str()).value, crc);
    EXPECT_EQ(fs::file_size(dir.file("NEW.BIN")), kSize);
}

// Where NEW is written unnamed (Linux), a korply2 killed outright, which no
// handler sees, leaves no temporary file at whatever point of the writing
// it is killed: as soon as the unnamed file is open, or once it has grown.
// Each point is hit several times on a 48 MB NEW; a run that ends before it
// could be killed is tried again.
TEST(KilledApplier, KilledOutrightLeavesNoTemporaryFileWhereNewIsUnnamed) {
    TempDir dir;
    if (!testing_support::outputUnnamedIn(dir.path())) {
        GTEST_SKIP() << "NEW is written under a name in this build or on this file system";
    }
    constexpr std::uint32_t kSize = 48u << 20;
    const std::uint32_t crc = layFollowingPair(dir, kSize);
    ASSERT_FALSE(HasFailure());
    const Bytes previous = toBytes("the NEW from before\n");
    struct Case {
        const char* what;
        std::uintmax_t written;  // killed once the unnamed file holds this much
    };
    const Case cases[] = {
        {"as soon as the unnamed file is open", 0},
        {"after its first MiB", 1u << 20},
        {"after 8 MiB", 8u << 20},
    };
    constexpr int kKills = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int killed = 0;
        for (int attempt = 0; attempt < 20 && killed < kKills; ++attempt) {
            writeFile(dir.file("NEW.BIN"), previous);
            const pid_t pid = startApplier(dir.path());
            int status = 0;
            bool signalled = false;
            for (;;) {
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    break;  // done before the kill: try again
                }
                // NEW's file: open, with no link to any directory.
                const auto files = openFilesOf(pid, {dir.file("OLD.BIN"), dir.file("delta.kvx"), dir.file("NEW.BIN")});
                const auto unnamed = std::find_if(files.begin(), files.end(),
                                                  [](const struct stat& st) { return st.st_nlink == 0; });
                if (unnamed != files.end() && static_cast<std::uintmax_t>(unnamed->st_size) >= c.written) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, &status, 0);
                    signalled = WIFSIGNALED(status) != 0;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (signalled) {
                ++killed;
                EXPECT_EQ(exitCodeOf(status), 128 + SIGKILL);
                EXPECT_EQ(applierTempFiles(dir.path()), std::vector<std::string>{});
                EXPECT_EQ(readFile(dir.file("NEW.BIN")), previous);
            }
        }
        if (killed == 0) {
            GTEST_SKIP() << "korply2 finished every time before it could be killed";
        }
    }
    const RunResult r = testing_support::runProgram(testing_support::korply2Path(), {"delta.kvx"}, dir.path().string());
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(kvx::crc32File(dir.file("NEW.BIN").c_str()).value, crc);
    EXPECT_EQ(applierTempFiles(dir.path()), std::vector<std::string>{});
}

}  // namespace
