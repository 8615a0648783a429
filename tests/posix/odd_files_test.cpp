// Names that lead to something other than a regular file: a FIFO, a device,
// a directory, a link to one of them, a file that cannot be read. Whether
// OLD, NEW or the delta file of either program, named on the command line
// or stored in a delta file, each run ends at once with the code documented
// for a file that cannot be used, and changes nothing. A run that waits on
// a FIFO or reads a device without end is ended by the watchdog and fails.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "block_io.h"
#include "crc32.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::Random;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFile;

// Every run here takes milliseconds; a hang is what is being caught.
constexpr std::chrono::seconds kHangAfter{30};

RunResult runWatched(const std::string& program, const std::vector<std::string>& args, const fs::path& dir) {
    testing_support::ChildOptions options;
    options.watchdog = kHangAfter;
    return testing_support::runProgramWith(program, args, dir.string(), options);
}

using testing_support::lastLine;

// Every entry of a directory with its kind, files with their bytes.
std::map<std::string, std::string> listing(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_symlink()) {
            out[name] = "link to " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_fifo()) {
            out[name] = "fifo";
        } else if (entry.is_directory()) {
            out[name] = "directory";
        } else {
            const Bytes bytes = readFile(entry.path().string());
            out[name] = "file: " + std::string(bytes.begin(), bytes.end());
        }
    }
    return out;
}

// A kind of file that is no regular file. `make` puts it at a path inside
// the test's directory, or returns a device's own path for an input named
// directly (never for a file a program writes: a fault would hit the device).
struct Kind {
    const char* what;
    bool ownPath;  // the device itself rather than an entry in the directory
    std::function<std::string(const TempDir&, const std::string& name)> make;
};

std::string makeFifo(const std::string& path) {
    if (::mkfifo(path.c_str(), 0644) != 0) {
        throw std::runtime_error("mkfifo failed");
    }
    return path;
}

std::string makeLink(const std::string& target, const std::string& path) {
    fs::create_symlink(target, path);
    return path;
}

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> all = {
        {"a FIFO", false, [](const TempDir& d, const std::string& name) { return makeFifo(d.file(name)); }},
        {"a directory", false,
         [](const TempDir& d, const std::string& name) {
             fs::create_directory(d.file(name));
             return d.file(name);
         }},
        {"/dev/zero", true, [](const TempDir&, const std::string&) { return std::string("/dev/zero"); }},
        {"/dev/null", true, [](const TempDir&, const std::string&) { return std::string("/dev/null"); }},
        {"a link to a FIFO", false,
         [](const TempDir& d, const std::string& name) {
             makeFifo(d.file("fifo-target"));
             return makeLink("fifo-target", d.file(name));
         }},
        {"a link to a directory", false,
         [](const TempDir& d, const std::string& name) {
             fs::create_directory(d.file("dir-target"));
             return makeLink("dir-target", d.file(name));
         }},
        {"a link to /dev/zero", false,
         [](const TempDir& d, const std::string& name) { return makeLink("/dev/zero", d.file(name)); }},
        {"a link to /dev/null", false,
         [](const TempDir& d, const std::string& name) { return makeLink("/dev/null", d.file(name)); }},
    };
    return all;
}

// Where the odd file stands. The others are regular files: old.bin and
// new.bin; delta.kvx made from them (OLD.BIN and NEW.BIN stored), and
// empty.kvx made from an empty OLD (its recorded CRC-32 is 0).
struct Role {
    const char* what;
    bool generator;
    bool writtenFile;         // the program would create it
    std::string name;         // the odd entry's name in the directory
    std::vector<std::string> args;  // "@" stands for the odd file's path
    int exitCode;
    const char* lastLine;
};

const std::vector<Role>& roles() {
    static const std::vector<Role> all = {
        {"korvex2 OLD", true, false, "odd", {"@", "new.bin", "out.kvx"}, 1, "Can't open OLD file !"},
        {"korvex2 NEW", true, false, "odd", {"old.bin", "@", "out.kvx"}, 2, "Can't open NEW file !"},
        {"korvex2 delta file", true, true, "odd", {"old.bin", "new.bin", "@"}, 3, "Can't create KVX file !"},
        {"korply2 delta file", false, false, "odd", {"@", "old.bin", "out.bin"}, 2, "Can't open KVX file !"},
        {"korply2 OLD, CRC-32 recorded", false, false, "odd", {"delta.kvx", "@", "out.bin"}, 6,
         "Bad or incorrect OLD file !"},
        {"korply2 OLD, CRC-32 of no bytes recorded", false, false, "odd", {"empty.kvx", "@", "out.bin"}, 7,
         "Can't open OLD file !"},
        {"korply2 OLD by its stored name", false, false, "OLD.BIN", {"delta.kvx"}, 6, "Bad or incorrect OLD file !"},
        {"korply2 NEW", false, true, "odd", {"delta.kvx", "old.bin", "@"}, 8, "Can't create NEW file !"},
        {"korply2 NEW by its stored name", false, true, "NEW.BIN", {"delta.kvx", "old.bin"}, 8,
         "Can't create NEW file !"},
    };
    return all;
}

// The regular files every case starts from.
struct Inputs {
    Bytes old = Random(71).bytes(3000);
    Bytes neu;
    Bytes delta;
    Bytes emptyOldDelta;

    Inputs() {
        neu = old;
        neu[100] ^= 0x55;
        neu.insert(neu.begin() + 2000, 40, 0x20);
        TempDir work;
        writeFile(work.file("old.bin"), old);
        writeFile(work.file("new.bin"), neu);
        writeFile(work.file("empty"), {});
        const auto korvex2 = testing_support::korvex2Path();
        if (testing_support::runProgram(korvex2, {"old.bin", "new.bin", "d.kvx"}, work.path().string()).exitCode != 0 ||
            testing_support::runProgram(korvex2, {"empty", "new.bin", "e.kvx"}, work.path().string()).exitCode != 0) {
            throw std::runtime_error("korvex2 failed on the inputs");
        }
        delta = readFile(work.file("d.kvx"));
        emptyOldDelta = readFile(work.file("e.kvx"));
    }
};

TEST(OddFiles, EveryKindInEveryPlaceEndsAtOnceWithItsCode) {
    const Inputs inputs;
    for (const Role& role : roles()) {
        for (const Kind& kind : kinds()) {
            if (kind.ownPath && (role.writtenFile || role.name != "odd")) {
                continue;  // a device is only ever named as an input, on the command line
            }
            SCOPED_TRACE(std::string(role.what) + " is " + kind.what);
            TempDir dir;
            writeFile(dir.file("old.bin"), inputs.old);
            writeFile(dir.file("new.bin"), inputs.neu);
            writeFile(dir.file("delta.kvx"), inputs.delta);
            writeFile(dir.file("empty.kvx"), inputs.emptyOldDelta);
            const std::string odd = kind.make(dir, role.name);
            std::vector<std::string> args = role.args;
            for (std::string& arg : args) {
                if (arg == "@") {
                    arg = odd;
                }
            }
            const auto before = listing(dir.path());

            const RunResult r = runWatched(
                role.generator ? testing_support::korvex2Path() : testing_support::korply2Path(), args, dir.path());
            EXPECT_FALSE(r.timedOut) << "still running after " << kHangAfter.count() << " s:\n" << r.output;
            EXPECT_EQ(r.exitCode, role.exitCode) << r.output;
            EXPECT_EQ(lastLine(r.output), role.lastLine) << r.output;
            EXPECT_EQ(listing(dir.path()), before);
        }
    }
}

// A regular file whose reading fails (the process's own memory, from
// address 0, which is never mapped): code 7, not a wrong OLD, and not a
// CRC-32 of 0 that an OLD recorded as empty would pass.
TEST(OddFiles, AnOldThatCannotBeReadIsCantOpen) {
    const Inputs inputs;
    for (const char* delta : {"delta.kvx", "empty.kvx"}) {
        SCOPED_TRACE(delta);
        TempDir dir;
        writeFile(dir.file("delta.kvx"), inputs.delta);
        writeFile(dir.file("empty.kvx"), inputs.emptyOldDelta);
        makeLink("/proc/self/mem", dir.file("OLD.BIN"));
        const auto before = listing(dir.path());

        const RunResult r = runWatched(testing_support::korply2Path(), {delta}, dir.path());
        EXPECT_EQ(r.exitCode, 7) << r.output;
        EXPECT_EQ(lastLine(r.output), "Can't open OLD file !");
        EXPECT_EQ(listing(dir.path()), before);
    }
}

// ---------------------------------------------------------------------------
// A CRC-32 over a file without the memory for its read buffer.

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Runs `body` in a forked child whose address space may grow by `room`
// bytes beyond what it has mapped; the child's exit code is the result.
int inChildWithRoom(std::uint64_t room, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::malloc_trim(0);  // no free heap left over to serve the buffers
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) {
            ::_exit(120);
        }
        std::fclose(statm);
        const auto limit = static_cast<rlim_t>(pages * static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) + room);
        const rlimit rl{limit, limit};
        if (::setrlimit(RLIMIT_AS, &rl) != 0) {
            ::_exit(121);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(CrcWithoutMemory, IsOutOfMemoryAndNotAValue) {
    if (kAddressSanitizer) {
        GTEST_SKIP() << "address space limits do not work under AddressSanitizer";
    }
    TempDir dir;
    // Larger than both read buffers, so that mapping it fails too.
    const std::string path = dir.file("old.bin");
    writeFile(path, Random(72).bytes(1000));
    fs::resize_file(path, 16u << 20);
    const auto code = [](const kvx::FileCrc& crc) { return static_cast<int>(crc.problem); };
    const int outOfMemory = static_cast<int>(kvx::FileProblem::kOutOfMemory);

    EXPECT_EQ(inChildWithRoom(64u << 10, [&] { return code(kvx::crc32File(path.c_str())); }), outOfMemory);
    EXPECT_EQ(inChildWithRoom(64u << 10, [&] { return code(korply::oldFileCrc(path.c_str())); }), outOfMemory);
    // With room for the buffers, the same calls succeed.
    EXPECT_EQ(inChildWithRoom(8u << 20, [&] { return code(kvx::crc32File(path.c_str())); }), 0);
    EXPECT_EQ(inChildWithRoom(8u << 20, [&] { return code(korply::oldFileCrc(path.c_str())); }), 0);
}

// korply2 itself: OLD too large to map and no room for the read buffer is
// "Out of memory !" (1), not a wrong OLD. The recorded CRC-32 is not OLD's,
// so a CRC-32 that completes ends in 6. The address space korply2 needs to
// start differs between builds, so the limit is found: the smallest one at
// which the CRC-32 completes, then limits just below it.
TEST(CrcWithoutMemory, Korply2SaysOutOfMemory) {
    if (kAddressSanitizer) {
        GTEST_SKIP() << "address space limits do not work under AddressSanitizer";
    }
    TempDir dir;
    testing_support::DeltaBuilder delta;
    testing_support::describe(delta.header, Random(73).bytes(10), {}, 16);
    delta.follow();
    writeFile(dir.file("delta.kvx"), delta.build());
    writeFile(dir.file("OLD.BIN"), {});
    fs::resize_file(dir.file("OLD.BIN"), 64u << 20);
    const auto run = [&](std::uint64_t limit) {
        return testing_support::runProgramLimited(testing_support::korply2Path(), {"delta.kvx"}, dir.path().string(),
                                                  testing_support::Limit::kAddressSpace, limit);
    };
    std::uint64_t low = 0;           // the CRC-32 does not complete
    std::uint64_t high = 48u << 20;  // it does, without room to map OLD
    ASSERT_EQ(run(high).exitCode, 6) << run(high).output;
    while (high - low > (16u << 10)) {
        const std::uint64_t middle = (low + high) / 2;
        (run(middle).exitCode == 6 ? high : low) = middle;
    }
    bool sawOutOfMemory = false;
    for (std::uint64_t below = 16u << 10; below <= (2u << 20) && below < high && !sawOutOfMemory; below += 16u << 10) {
        const RunResult r = run(high - below);
        SCOPED_TRACE("limit " + std::to_string(high - below));
        if (r.exitCode == 1) {
            sawOutOfMemory = true;
            EXPECT_EQ(lastLine(r.output), "Out of memory !");
            EXPECT_NE(r.output.find("KVX file produced by: test"), std::string::npos) << r.output;
        } else {
            // Too little to get as far as OLD: the runtime gives up, or the
            // program does before it prints anything.
            EXPECT_NE(r.exitCode, 6) << r.output;
        }
    }
    EXPECT_TRUE(sawOutOfMemory) << "no limit below " << high << " gave \"Out of memory !\"";
    EXPECT_EQ(listing(dir.path()).size(), 2u);
}

}  // namespace
