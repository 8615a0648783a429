// Faults from outside the programs: a full disk, an applier killed while it
// writes, two generators in one directory at once, files that cannot be
// read or are no files, truncated delta files, and files of no bytes. Each
// ends in the program's own message and exit code, never a signal, and
// never costs a file that was there before.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crc32.h"
#include "kvx_header.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::DeltaBuilder;
using testing_support::Random;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::toBytes;
using testing_support::writeFile;

// korply2's closing line for each exit code.
const std::map<int, std::string> kApplierLine = {
    {0, "<Done!>"},
    {1, "Out of memory !"},
    {2, "Can't open KVX file !"},
    {3, "Invalid KVX file !"},
    {4, "KVX file version mismatch !"},
    {6, "Bad or incorrect OLD file !"},
    {7, "Can't open OLD file !"},
    {8, "Can't create NEW file !"},
    {9, "General failure: NEW file corrupted !"},
    {10, "OLD and NEW can't be the same file !"},
};

// ---------------------------------------------------------------------------
// Running the programs.

// How a child is started, beyond program, arguments and directory.
struct Launch {
    Launch(std::string program_, std::vector<std::string> args_, std::string cwd_,
           std::optional<rlim_t> fileSizeLimit_ = std::nullopt)
        : program(std::move(program_)), args(std::move(args_)), cwd(std::move(cwd_)), fileSizeLimit(fileSizeLimit_) {}

    std::string program;
    std::vector<std::string> args;
    std::string cwd;
    // A file size limit with SIGXFSZ ignored: a write past it fails with
    // EFBIG, as on a full disk.
    std::optional<rlim_t> fileSizeLimit;
    // Runs as an unprivileged user when the tests run as root, for whom
    // file permissions do not apply.
    bool unprivileged = false;
};

using testing_support::kNobody;
using testing_support::kNoGroup;
using testing_support::runningAsRoot;

// Starts the child with standard output on `out` and standard error on
// `err`.
pid_t start(const Launch& launch, int out, int err) {
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (out > 2) {
        ::close(out);
    }
    if (err > 2 && err != out) {
        ::close(err);
    }
    if (::chdir(launch.cwd.c_str()) != 0) {
        ::_exit(127);
    }
    if (launch.fileSizeLimit) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{*launch.fileSizeLimit, *launch.fileSizeLimit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            ::_exit(127);
        }
    }
    if (launch.unprivileged && runningAsRoot()) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(127);
        }
    }
    std::vector<char*> argv{const_cast<char*>(launch.program.c_str())};
    for (const std::string& arg : launch.args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(launch.program.c_str(), argv.data());
    ::_exit(127);
}

// 128 + the signal when one ended the child, as runProgram reports it.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

RunResult run(const Launch& launch) {
    int fds[2];
    int errorFds[2];
    if (::pipe(fds) != 0 || ::pipe(errorFds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = start(launch, fds[1], errorFds[1]);
    ::close(fds[1]);
    ::close(errorFds[1]);
    return testing_support::collectChild(pid, fds[0], errorFds[0]);
}

RunResult korvex2(const std::string& cwd, const std::vector<std::string>& args,
                  std::optional<rlim_t> fileSizeLimit = std::nullopt) {
    return run({testing_support::korvex2Path(), args, cwd, fileSizeLimit});
}

RunResult korply2(const std::string& cwd, const std::vector<std::string>& args,
                  std::optional<rlim_t> fileSizeLimit = std::nullopt) {
    return run({testing_support::korply2Path(), args, cwd, fileSizeLimit});
}

std::string lastLine(const std::string& output) {
    std::string text = output;
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    const auto newline = text.rfind('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

// ---------------------------------------------------------------------------
// Looking at directories.

// Every entry under a directory, recursively, with the bytes of files.
using Tree = std::map<std::string, Bytes>;

Tree tree(const fs::path& root) {
    Tree out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        out[name] = entry.is_regular_file() ? readFile(entry.path().string()) : toBytes("<directory>");
    }
    return out;
}

std::string names(const Tree& t) {
    std::string out;
    for (const auto& [name, bytes] : t) {
        out += (out.empty() ? "" : " ") + name;
    }
    return out;
}

// Temporary files of korply2 (".korply2-XXXXXX") anywhere under root.
std::vector<std::string> applierTempFiles(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename().string().rfind(".korply2-", 0) == 0) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// An OLD and a NEW that give every chunk code: NEW is OLD with bytes
// changed here and there, a stretch inserted, a block moved and a tail of
// new bytes (a twentieth, a tenth and a tenth of OLD's size).
struct Pair {
    Bytes old;
    Bytes neu;
};

Pair editedPair(std::uint64_t seed, std::size_t size) {
    Random random(seed);
    Pair p;
    p.old = random.bytes(size);
    Bytes n = p.old;
    for (std::size_t i = 0; i < n.size(); i += 97 + random.below(200)) {
        n[i] = static_cast<std::uint8_t>(n[i] ^ 0x5A);
    }
    const Bytes inserted = random.bytes(size / 20);
    n.insert(n.begin() + static_cast<std::ptrdiff_t>(size / 3), inserted.begin(), inserted.end());
    const Bytes moved(n.begin() + static_cast<std::ptrdiff_t>(size / 2), n.begin() + static_cast<std::ptrdiff_t>(size / 2 + size / 10));
    n.erase(n.begin() + static_cast<std::ptrdiff_t>(size / 2), n.begin() + static_cast<std::ptrdiff_t>(size / 2 + size / 10));
    n.insert(n.begin() + static_cast<std::ptrdiff_t>(size / 8), moved.begin(), moved.end());
    const Bytes tail = random.bytes(size / 10);
    n.insert(n.end(), tail.begin(), tail.end());
    p.neu = n;
    return p;
}

// ---------------------------------------------------------------------------
// A full disk, simulated with a file size limit.

// The delta and the staged literal bytes are written beside each other,
// here or in another directory; at every limit below the delta's size the
// run fails with exit 7 and leaves no file, at the delta's size it succeeds.
TEST(FullDisk, GeneratorLeavesNoDeltaAtAnyLimitBelowItsSize) {
    TempDir dir;
    const Pair pair = editedPair(101, 20000);
    writeFile(dir.file("old.bin"), pair.old);
    writeFile(dir.file("new.bin"), pair.neu);
    fs::create_directory(dir.file("out"));
    ASSERT_EQ(korvex2(dir.path(), {"old.bin", "new.bin", "full.kvx"}).exitCode, 0);
    const Bytes full = readFile(dir.file("full.kvx"));
    fs::remove(dir.file("full.kvx"));
    ASSERT_GT(testing_support::decodeDelta(full).literals.size(), 1000u);
    const Tree before = tree(dir.path());

    const std::size_t size = full.size();
    for (const std::string delta : {"d.kvx", "out/d.kvx"}) {
        for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, kvx::kHeaderSize - 1, kvx::kHeaderSize,
                                        std::size_t{1000}, size / 2, size - 1, size}) {
            SCOPED_TRACE(delta + " with a limit of " + std::to_string(limit) + " of " + std::to_string(size) + " bytes");
            const RunResult r = korvex2(dir.path(), {"old.bin", "new.bin", delta}, rlim_t{limit});
            if (limit == size) {
                EXPECT_EQ(r.exitCode, 0) << r.output;
                EXPECT_EQ(readFile(dir.file(delta)), full);
                fs::remove(dir.file(delta));
            } else {
                EXPECT_EQ(r.exitCode, 7) << r.output;
                EXPECT_EQ(lastLine(r.output), "Can't write KVX file !");
                EXPECT_EQ(r.output.find("<Done!>"), std::string::npos) << r.output;
            }
            EXPECT_EQ(names(tree(dir.path())), names(before));
        }
    }
}

// NEW is written through a temporary file beside it, here or in another
// directory, with or without a NEW from before; NEW is larger than the
// applier's write block, so writes fail during decoding and at the end.
TEST(FullDisk, ApplierKeepsWhatWasThereAtAnyLimitBelowNewsSize) {
    TempDir dir;
    const Pair pair = editedPair(102, 3u << 20);
    writeFile(dir.file("old.bin"), pair.old);
    writeFile(dir.file("new.bin"), pair.neu);
    ASSERT_EQ(korvex2(dir.path(), {"old.bin", "new.bin", "delta.kvx"}).exitCode, 0);
    fs::remove(dir.file("new.bin"));
    fs::create_directory(dir.file("out"));
    const std::size_t size = pair.neu.size();

    for (const std::string target : {"rebuilt.bin", "out/rebuilt.bin"}) {
        for (const bool newBefore : {false, true}) {
            for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20,
                                            (std::size_t{2} << 20) + 1, size - 1, size}) {
                SCOPED_TRACE(target + (newBefore ? " over a NEW from before" : "") + " with a limit of " +
                             std::to_string(limit) + " of " + std::to_string(size) + " bytes");
                if (newBefore) {
                    writeFile(dir.file(target), toBytes("the NEW from before"));
                } else {
                    fs::remove(dir.file(target));
                }
                const Tree before = tree(dir.path());
                const RunResult r = korply2(dir.path(), {"delta.kvx", "old.bin", target}, rlim_t{limit});
                if (limit == size) {
                    EXPECT_EQ(r.exitCode, 0) << r.output;
                    Tree expected = before;
                    expected[target] = pair.neu;
                    EXPECT_TRUE(tree(dir.path()) == expected) << "after: " << names(tree(dir.path()));
                } else {
                    EXPECT_EQ(r.exitCode, 9) << r.output;
                    EXPECT_EQ(lastLine(r.output), kApplierLine.at(9));
                    EXPECT_TRUE(tree(dir.path()) == before) << "before: " << names(before)
                                                             << "\nafter: " << names(tree(dir.path()));
                }
                EXPECT_EQ(applierTempFiles(dir.path()), std::vector<std::string>{});
            }
        }
    }
}

// ---------------------------------------------------------------------------
// korply2 ended by a signal in the middle of writing a large NEW.

// The size of a file, or nothing while it is not there.
std::optional<std::uintmax_t> sizeOf(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? std::nullopt : std::optional<std::uintmax_t>(size);
}

// A run over a 200 MB NEW that Follows OLD from start to end. The signal
// comes once the file being written has grown past its first blocks: NEW
// from before stays as it was. SIGTERM is caught, and the temporary file goes
// with the program; SIGKILL cannot be caught and leaves it, and a later run
// still completes. Should a run end before the signal could be sent, the
// case is tried again.
TEST(KilledApplier, NewFromBeforeSurvivesASignalWhileNewIsWritten) {
    TempDir dir;
    constexpr std::uint32_t kSize = 200u << 20;
    constexpr std::uint16_t kChunk = 256;
    std::uint32_t crc = 0;
    {
        // OLD: a pattern that a NEW of zeros or of old blocks would not match.
        std::FILE* old = std::fopen(dir.file("OLD.BIN").c_str(), "wb");
        ASSERT_NE(old, nullptr);
        std::vector<std::uint32_t> block(1u << 18);
        for (std::uint32_t done = 0; done < kSize; done += 1u << 20) {
            for (std::size_t i = 0; i < block.size(); ++i) {
                block[i] = done + static_cast<std::uint32_t>(i) * 2654435761u;
            }
            crc = kvx::crc32Block(block.data(), 1u << 20, crc);
            ASSERT_EQ(std::fwrite(block.data(), 1, 1u << 20, old), 1u << 20);
        }
        ASSERT_EQ(std::fclose(old), 0);
    }
    DeltaBuilder builder;
    builder.header.chunkLength = kChunk;
    builder.header.oldCrc = crc;
    builder.header.newCrc = crc;
    builder.header.newSize = kSize;
    for (std::uint32_t i = 0; i <= kSize / kChunk; ++i) {
        builder.follow();
    }
    writeFile(dir.file("delta.kvx"), builder.build());
    const Bytes previous = toBytes("the NEW from before\n");

    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
        for (const std::string& stale : applierTempFiles(dir.path())) {
            fs::remove(stale);
        }
        bool signalled = false;
        for (int attempt = 0; attempt < 5 && !signalled; ++attempt) {
            writeFile(dir.file("NEW.BIN"), previous);
            const int devNull = ::open("/dev/null", O_WRONLY);
            const pid_t pid = start({testing_support::korply2Path(), {"delta.kvx"}, dir.path().string()}, devNull, devNull);
            ::close(devNull);
            int status = 0;
            for (;;) {
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    break;  // done before the signal: try again
                }
                // The file being written, whatever its name.
                std::uintmax_t written = 0;
                for (const auto& entry : fs::directory_iterator(dir.path())) {
                    const std::string name = entry.path().filename().string();
                    if (name != "OLD.BIN" && name != "delta.kvx") {
                        written = std::max(written, sizeOf(entry.path()).value_or(0));
                    }
                }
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
                EXPECT_EQ(leftBehind, signal == SIGTERM ? 0u : 1u);
            }
        }
        if (!signalled) {
            GTEST_SKIP() << "korply2 finished every time before it could be signalled";
        }
    }
    const RunResult r = korply2(dir.path(), {"delta.kvx"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(kvx::crc32File(dir.file("NEW.BIN").c_str()).value, crc);
    EXPECT_EQ(fs::file_size(dir.file("NEW.BIN")), kSize);
}

// ---------------------------------------------------------------------------
// Two generators at once in one directory.

// Each writes its default delta and stages its literal bytes beside it;
// neither disturbs the other, and nothing but the two deltas is left.
TEST(Concurrency, TwoGeneratorsInOneDirectoryBothWriteCorrectDeltas) {
    TempDir dir;
    const Pair a = editedPair(201, 4u << 20);
    const Pair b = editedPair(202, 4u << 20);
    writeFile(dir.file("olda.bin"), a.old);
    writeFile(dir.file("newa.bin"), a.neu);
    writeFile(dir.file("oldb.bin"), b.old);
    writeFile(dir.file("newb.bin"), b.neu);

    const int devNull = ::open("/dev/null", O_WRONLY);
    const pid_t first = start({testing_support::korvex2Path(), {"olda.bin", "newa.bin"}, dir.path().string()}, devNull, devNull);
    const pid_t second = start({testing_support::korvex2Path(), {"oldb.bin", "newb.bin"}, dir.path().string()}, devNull, devNull);
    ::close(devNull);
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_EQ(exitCodeOf(status), 0);
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_EQ(exitCodeOf(status), 0);
    EXPECT_EQ(names(tree(dir.path())), "NEWA.KVX NEWB.KVX newa.bin newb.bin olda.bin oldb.bin");

    for (const auto& [delta, old, expected] : {std::tuple{"NEWA.KVX", "olda.bin", &a.neu},
                                               std::tuple{"NEWB.KVX", "oldb.bin", &b.neu}}) {
        SCOPED_TRACE(delta);
        const RunResult r = korply2(dir.path(), {delta, old, "rebuilt.bin"});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_TRUE(readFile(dir.file("rebuilt.bin")) == *expected);
    }
}

// ---------------------------------------------------------------------------
// Files that cannot be used: unreadable, unwritable, or directories.

struct Unusable {
    const char* what;
    bool generator;  // korvex2, else korply2
    std::vector<std::string> args;
    std::function<void(const TempDir&)> setup;
    int exitCode;
    std::string lastLine;
};

// Permissions mean nothing to root: as root the programs run as nobody.
// Nothing may change in the directory.
TEST(UnusableFiles, EachEndsInItsMessageAndChangesNothing) {
    const auto mode = [](const TempDir& d, const char* name, fs::perms perms) {
        fs::permissions(d.file(name), perms);
    };
    const fs::perms readOnlyDir = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    const fs::perms readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const std::vector<Unusable> cases = {
        {"korvex2: OLD unreadable", true, {"old.bin", "new.bin", "d.kvx"},
         [&](const TempDir& d) { mode(d, "old.bin", fs::perms::none); }, 1, "Can't open OLD file !"},
        {"korvex2: NEW unreadable", true, {"old.bin", "new.bin", "d.kvx"},
         [&](const TempDir& d) { mode(d, "new.bin", fs::perms::none); }, 2, "Can't open NEW file !"},
        {"korvex2: the delta's directory unwritable", true, {"old.bin", "new.bin", "sub/d.kvx"},
         [&](const TempDir& d) { mode(d, "sub", readOnlyDir); }, 3, "Can't create KVX file !"},
        {"korply2: delta unreadable", false, {"delta.kvx"},
         [&](const TempDir& d) { mode(d, "delta.kvx", fs::perms::none); }, 2, kApplierLine.at(2)},
        {"korply2: delta a directory", false, {"sub"}, [](const TempDir&) {}, 2, kApplierLine.at(2)},
        {"korply2: OLD unreadable", false, {"delta.kvx"},
         [&](const TempDir& d) { mode(d, "OLD.BIN", fs::perms::none); }, 6, kApplierLine.at(6)},
        {"korply2: OLD a directory", false, {"delta.kvx", "sub"}, [](const TempDir&) {}, 6, kApplierLine.at(6)},
        {"korply2: NEW from before read-only", false, {"delta.kvx"},
         [&](const TempDir& d) {
             writeFile(d.file("NEW.BIN"), toBytes("before"));
             mode(d, "NEW.BIN", readOnly);
         },
         8, kApplierLine.at(8)},
        {"korply2: NEW's directory unwritable", false, {"delta.kvx", "OLD.BIN", "sub/NEW.BIN"},
         [&](const TempDir& d) { mode(d, "sub", readOnlyDir); }, 8, kApplierLine.at(8)},
    };
    const Pair pair = editedPair(301, 5000);
    Bytes delta;
    {
        TempDir work;
        writeFile(work.file("old.bin"), pair.old);
        writeFile(work.file("new.bin"), pair.neu);
        ASSERT_EQ(korvex2(work.path(), {"old.bin", "new.bin", "d.kvx"}).exitCode, 0);
        delta = readFile(work.file("d.kvx"));
    }
    for (const Unusable& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.generator) {
            writeFile(dir.file("old.bin"), pair.old);
            writeFile(dir.file("new.bin"), pair.neu);
        } else {
            writeFile(dir.file("OLD.BIN"), pair.old);
            writeFile(dir.file("delta.kvx"), delta);
        }
        fs::create_directory(dir.file("sub"));
        if (runningAsRoot()) {
            for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
                ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNoGroup), 0);
            }
            ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNoGroup), 0);
        }
        c.setup(dir);
        const Tree before = tree(dir.path());

        const std::string program = c.generator ? testing_support::korvex2Path() : testing_support::korply2Path();
        Launch launch{program, c.args, dir.path().string()};
        launch.unprivileged = true;
        const RunResult r = run(launch);
        if (r.exitCode == 127 && r.output.empty()) {
            GTEST_SKIP() << "the programs cannot be run as an unprivileged user here";
        }
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
        EXPECT_EQ(lastLine(r.output), c.lastLine);
        EXPECT_TRUE(tree(dir.path()) == before) << "before: " << names(before) << "\nafter: " << names(tree(dir.path()));
    }
}

// ---------------------------------------------------------------------------
// A delta file cut short at every length.

// Every length short of the whole fails with a message of its own and
// leaves no NEW, also where decoding ran (code 9); the whole file rebuilds
// NEW.
TEST(TruncatedDelta, EveryLengthEndsInAMessageAndOnlyTheWholeFileSucceeds) {
    TempDir dir;
    Pair pair = editedPair(401, 1500);
    writeFile(dir.file("old.bin"), pair.old);
    writeFile(dir.file("new.bin"), pair.neu);
    ASSERT_EQ(korvex2(dir.path(), {"-C32", "old.bin", "new.bin", "delta.kvx"}).exitCode, 0);
    const Bytes delta = readFile(dir.file("delta.kvx"));
    fs::remove(dir.file("new.bin"));
    const std::string codes = testing_support::chunkCodes(testing_support::decodeDelta(delta));
    for (const char* code : {"F", "P:", "@", "N"}) {
        ASSERT_NE(codes.find(code), std::string::npos) << "the delta should use every chunk code: " << codes;
    }

    std::map<int, int> seen;
    for (std::size_t length = 0; length <= delta.size(); ++length) {
        SCOPED_TRACE("the first " + std::to_string(length) + " of " + std::to_string(delta.size()) + " bytes");
        fs::remove(dir.file("new.bin"));
        writeFile(dir.file("delta.kvx"), Bytes(delta.begin(), delta.begin() + static_cast<std::ptrdiff_t>(length)));

        const RunResult r = korply2(dir.path(), {"delta.kvx"});
        ASSERT_TRUE(kApplierLine.count(r.exitCode)) << "exit " << r.exitCode << ":\n" << r.output;
        ++seen[r.exitCode];
        EXPECT_EQ(lastLine(r.output), kApplierLine.at(r.exitCode));
        if (length < delta.size()) {
            EXPECT_NE(r.exitCode, 0);
        } else {
            EXPECT_EQ(r.exitCode, 0) << r.output;
            EXPECT_EQ(readFile(dir.file("new.bin")), pair.neu);
        }
        // OLD.BIN was found as old.bin: NEW.BIN is created as new.bin.
        EXPECT_EQ(fs::exists(dir.file("new.bin")), r.exitCode == 0);
        EXPECT_EQ(applierTempFiles(dir.path()), std::vector<std::string>{});
        EXPECT_EQ(readFile(dir.file("old.bin")), pair.old);
    }
    // Cuts in the header and control stream are refused before decoding;
    // cuts in the literal area stop decoding at the first missing byte.
    EXPECT_GT(seen[3], 0);
    EXPECT_GT(seen[9], 0);
}

// ---------------------------------------------------------------------------
// Files of no bytes.

TEST(EmptyFiles, EmptyNewReplacesAFileAndEmptyOldIsCheckedLikeAnyOther) {
    const Bytes some = Random(501).bytes(3000);
    struct Case {
        const char* what;
        Bytes generatorOld;
        Bytes generatorNew;
        Bytes applierOld;  // OLD where the delta is applied
        int exitCode;
    };
    const Case cases[] = {
        {"NEW of 0 bytes over a NEW from before", some, {}, some, 0},
        {"both of 0 bytes over a NEW from before", {}, {}, {}, 0},
        {"OLD emptied after the delta was made", some, some, {}, 6},
        {"OLD no longer empty", {}, some, some, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir.file("old.bin"), c.generatorOld);
        writeFile(dir.file("new.bin"), c.generatorNew);
        ASSERT_EQ(korvex2(dir.path(), {"old.bin", "new.bin"}).exitCode, 0);
        writeFile(dir.file("old.bin"), c.applierOld);
        writeFile(dir.file("new.bin"), toBytes("the NEW from before"));

        const RunResult r = korply2(dir.path(), {"NEW.KVX"});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
        EXPECT_EQ(lastLine(r.output), kApplierLine.at(c.exitCode));
        EXPECT_EQ(readFile(dir.file("new.bin")), c.exitCode == 0 ? c.generatorNew : toBytes("the NEW from before"));
        EXPECT_EQ(names(tree(dir.path())), "NEW.KVX new.bin old.bin");
    }
}

}  // namespace
