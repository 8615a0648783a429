// Faults from outside the programs: a full disk, two generators in one
// directory at once, files that cannot be
// read or are no files, truncated delta files, and files of no bytes. Each
// ends in the program's own message and exit code, never a signal, and
// never costs a file that was there before.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

using testing_support::ChildOptions;
using testing_support::kNobody;
using testing_support::kNoGroup;
using testing_support::runningAsRoot;

// A file size limit with the file size signal ignored: a write past it
// fails, as on a full disk.
ChildOptions fileSizeLimit(std::uint64_t bytes) {
    ChildOptions options;
    options.resource = testing_support::Limit::kFileSize;
    options.limit = bytes;
    return options;
}

RunResult korvex2(const fs::path& cwd, const std::vector<std::string>& args, const ChildOptions& options = {}) {
    return testing_support::runProgramWith(testing_support::korvex2Path(), args, cwd.string(), options);
}

RunResult korply2(const fs::path& cwd, const std::vector<std::string>& args, const ChildOptions& options = {}) {
    return testing_support::runProgramWith(testing_support::korply2Path(), args, cwd.string(), options);
}

using testing_support::lastLine;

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
    if (!testing_support::posixSystem()) {
        GTEST_SKIP() << "no file size limits for a child here";
    }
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
            const RunResult r = korvex2(dir.path(), {"old.bin", "new.bin", delta}, fileSizeLimit(limit));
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
    if (!testing_support::posixSystem()) {
        GTEST_SKIP() << "no file size limits for a child here";
    }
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
                const RunResult r = korply2(dir.path(), {"delta.kvx", "old.bin", target}, fileSizeLimit(limit));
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

    RunResult first;
    std::thread other([&] { first = korvex2(dir.path(), {"olda.bin", "newa.bin"}); });
    const RunResult second = korvex2(dir.path(), {"oldb.bin", "newb.bin"});
    other.join();
    EXPECT_EQ(first.exitCode, 0) << first.output;
    EXPECT_EQ(second.exitCode, 0) << second.output;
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
    if (!testing_support::posixSystem()) {
        GTEST_SKIP() << "permission bits are POSIX things";
    }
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
            testing_support::giveToNobody(dir.path());
        }
        c.setup(dir);
        const Tree before = tree(dir.path());

        const std::string program = c.generator ? testing_support::korvex2Path() : testing_support::korply2Path();
        ChildOptions options;
        if (runningAsRoot()) {
            options.user = kNobody;
            options.group = kNoGroup;
        }
        const RunResult r = testing_support::runProgramWith(program, c.args, dir.path().string(), options);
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
