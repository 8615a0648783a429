// The public interface, kvx/kvx.hpp and kvx/kvx.h, through the shared
// library: each direction from files and from memory, each of the
// applier's outcomes, cancellation, progress, and the header check's named
// problems.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <iterator>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kvx/kvx.h"
#include "kvx/kvx.hpp"
#include "test_support.h"

#if !defined(_WIN32)
#include <csignal>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <cstddef>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

namespace {

using testing_support::Bytes;
using testing_support::Random;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Lists only the top level of the directory. Tests compare this set before and after a call to
// show that a failed, cancelled or signalled run left no output or temporary file behind.
std::set<std::string> entriesOf(const TempDir& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// OLD and a NEW made of it with edits: copies, changed bytes, inserted
// and deleted runs.
struct Pair {
    Bytes old;
    Bytes neu;
};

// With size 20000, one byte is flipped at 100, 1097, 2094 and so on, for as long as at + 200 stays
// below the size. Then 333 random bytes are inserted at 4000 and bytes 2000 to 2099 are deleted,
// so NEW ends up 233 bytes longer than OLD. A size of 5000 or less gets only the flips.
Pair editedPair(std::size_t size, std::uint64_t seed) {
    Random random(seed);
    Pair p{random.bytes(size), {}};
    p.neu = p.old;
    // One flip every 997 bytes leaves long unchanged stretches between the changes, which the
    // delta can copy from OLD.
    for (std::size_t at = 100; at + 200 < p.neu.size(); at += 997) {
        // XOR with a non-zero value always changes the byte, so every flip is a real difference.
        p.neu[at] ^= 0x5A;
    }
    // The insert at offset 4000 and the erase up to 2100 both need a NEW this long.
    if (p.neu.size() > 5000) {
        const Bytes inserted = random.bytes(333);
        p.neu.insert(p.neu.begin() + 4000, inserted.begin(), inserted.end());
        p.neu.erase(p.neu.begin() + 2000, p.neu.begin() + 2100);
    }
    return p;
}

// Starts from GenerateSettings' defaults, so any field not named here, such as compression, keeps
// its default value.
kvx::GenerateSettings settingsWith(int chunkLength, bool optimize, int range = 8, bool force = true) {
    kvx::GenerateSettings s;
    s.chunkLength = chunkLength;
    s.optimize = optimize;
    s.resyncRange = range;
    s.forceResync = force;
    return s;
}

// The delta with NEW's date and time left out: a file's comes from NEW,
// one made in memory stores the time it is given.
Bytes withoutTime(Bytes delta) {
    // Zeroes bytes 20 to 23 in both deltas, so one made from files and one made in memory can
    // compare equal. The size check keeps a short or empty delta from being written past its end.
    for (std::size_t i = 20; i < 24 && i < delta.size(); ++i) {
        delta[i] = 0;
    }
    return delta;
}

// ---------------------------------------------------------------- both directions

TEST(Api, EachDirectionFromFilesAndFromMemoryRebuildsNewAndTheDeltasAgree) {
    struct Case {
        const char* what;
        Pair pair;
        kvx::GenerateSettings settings;
    };
    // One edited pair is shared by the first five cases, so those cases differ only in their
    // settings.
    const Pair edited = editedPair(20000, 1);
    // Covers both ends of the chunk range (4 and 256), the smallest resync range with forced
    // re-sync off, and optimize both with a length given and with length 0 left for the planner to
    // choose. It also covers an empty input on either side and on both.
    const std::vector<Case> cases = {
        {"default settings", edited, {}},
        {"chunks of 4, range 1, no forced re-sync", edited, settingsWith(4, false, 1, false)},
        {"chunks of 256", edited, settingsWith(256, false)},
        {"optimize, length given", edited, settingsWith(16, true)},
        {"optimize, length chosen", edited, settingsWith(0, true)},
        {"empty OLD", {{}, Random(2).bytes(3000)}, {}},
        {"empty NEW", {Random(3).bytes(3000), {}}, {}},
        {"both empty, optimize", {{}, {}}, settingsWith(0, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // From memory.
        Bytes delta;
        // The two empty braces are the default settings and no progress. The names are stored as
        // given with time 0, while a file-made delta takes NEW's time, which is why withoutTime is
        // used below.
        const kvx::GenerateResult made = kvx::generate(c.pair.old, c.pair.neu, delta, c.settings, {},
                                                       {"OLD.BIN", "NEW.BIN", 0});
        ASSERT_TRUE(made.ok()) << kvx::generateCodeText(made.code);
        EXPECT_EQ(made.statistics.deltaSize, delta.size());
        // Every chunk lands in exactly one of the four kinds, so the kinds add up to the total.
        EXPECT_EQ(made.statistics.total, made.statistics.notFound + made.statistics.found +
                                             made.statistics.follow + made.statistics.partial);
        // The buffer is filled beforehand, so the comparison below also shows that apply drops
        // earlier contents rather than appending to them.
        Bytes rebuilt{1, 2, 3};  // replaced
        const kvx::ApplyResult applied = kvx::apply(delta, c.pair.old, rebuilt);
        EXPECT_TRUE(applied.ok()) << static_cast<int>(applied.code);
        EXPECT_EQ(rebuilt, c.pair.neu);

        // From files, the same delta bytes.
        TempDir dir;
        writeFile(dir.file("old.bin"), c.pair.old);
        writeFile(dir.file("new.bin"), c.pair.neu);
        // The file form runs on the same pair and settings. For its delta to equal the memory one,
        // it has to store the names OLD.BIN and NEW.BIN derived from these lower-case paths.
        const kvx::GenerateResult written =
            kvx::generate({dir.file("old.bin"), dir.file("new.bin"), dir.file("delta.kvx")}, c.settings);
        ASSERT_TRUE(written.ok()) << kvx::generateCodeText(written.code);
        EXPECT_EQ(withoutTime(readFile(dir.file("delta.kvx"))), withoutTime(delta));
        // This matters for the optimize case with length 0, where both calls must settle on the
        // same length.
        EXPECT_EQ(written.statistics.chunkLength, made.statistics.chunkLength);
        kvx::ApplyFiles files;
        files.delta = dir.file("delta.kvx");
        files.oldFile = dir.file("old.bin");
        files.newFile = dir.file("rebuilt.bin");
        const kvx::ApplyResult fromFiles = kvx::apply(files);
        EXPECT_TRUE(fromFiles.ok()) << static_cast<int>(fromFiles.code);
        EXPECT_EQ(readFile(dir.file("rebuilt.bin")), c.pair.neu);
        // Exactly four files remain, so neither the generation nor the apply left a temporary
        // file.
        EXPECT_EQ(entriesOf(dir), (std::set<std::string>{"delta.kvx", "new.bin", "old.bin", "rebuilt.bin"}));
    }
}

TEST(Api, GenerateRefusesWhatKorvex2Refuses) {
    TempDir dir;
    writeFile(dir.file("old.bin"), Random(4).bytes(100));
    writeFile(dir.file("new.bin"), Random(5).bytes(100));
    struct Case {
        const char* what;
        kvx::GenerateFiles files;
        kvx::GenerateSettings settings;
        kvx::GenerateCode code;
        int systemError;
    };
    // Setting errors and the delta named as OLD report systemError 0. Open and create failures
    // carry the errno the system gave, ENOENT or EISDIR. A directory given as NEW fails at
    // opening, not later.
    const std::vector<Case> cases = {
        {"chunk length 3", {dir.file("old.bin"), dir.file("new.bin"), dir.file("d.kvx")}, settingsWith(3, false),
         kvx::GenerateCode::kBadSetting, 0},
        {"chunk length 0 without optimize", {dir.file("old.bin"), dir.file("new.bin"), dir.file("d.kvx")},
         settingsWith(0, false), kvx::GenerateCode::kBadSetting, 0},
        {"range 33", {dir.file("old.bin"), dir.file("new.bin"), dir.file("d.kvx")}, settingsWith(16, false, 33),
         kvx::GenerateCode::kBadSetting, 0},
        {"missing OLD", {dir.file("none"), dir.file("new.bin"), dir.file("d.kvx")}, {},
         kvx::GenerateCode::kCantOpenOld, ENOENT},
        {"missing NEW", {dir.file("old.bin"), dir.file("none"), dir.file("d.kvx")}, {},
         kvx::GenerateCode::kCantOpenNew, ENOENT},
        {"a directory as NEW", {dir.file("old.bin"), dir.path().string(), dir.file("d.kvx")}, {},
         kvx::GenerateCode::kCantOpenNew, EISDIR},
        {"the delta is OLD", {dir.file("old.bin"), dir.file("new.bin"), dir.file("old.bin")}, {},
         kvx::GenerateCode::kKvxIsInput, 0},
        {"the delta in a missing directory", {dir.file("old.bin"), dir.file("new.bin"), dir.file("none/d.kvx")}, {},
         kvx::GenerateCode::kCantCreateKvx, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const kvx::GenerateResult result = kvx::generate(c.files, c.settings);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.systemError, c.systemError);
        EXPECT_STRNE(kvx::generateCodeText(result.code), "");
        // After every refusal only the two inputs remain: no d.kvx and no temporary file.
        EXPECT_EQ(entriesOf(dir), (std::set<std::string>{"new.bin", "old.bin"}));
    }
}

// ---------------------------------------------------------------- the applier's outcomes

TEST(Api, EachApplierOutcomeFromMemoryAndFromFiles) {
    const Pair pair = editedPair(6000, 6);
    Bytes good;
    // Default settings, with the names stored and time 0; every case below starts from this delta.
    ASSERT_TRUE(kvx::generate(pair.old, pair.neu, good, {}, {}, {"OLD.BIN", "NEW.BIN", 0}).ok());
    // Copies the good delta with one byte replaced, so each case damages exactly one header field.
    const auto changed = [&](std::size_t at, std::uint8_t value) {
        Bytes delta = good;
        delta[at] = value;
        return delta;
    };
    // One bit differs, so the delta still parses, but the check against OLD gives kBadOldFile.
    Bytes otherOld = pair.old;
    otherOld[10] ^= 1;
    // Literal bytes cut off at the end: the header still passes.
    Bytes shortLiterals = good;
    // Dropping the last 10 bytes means the damage shows up only while rebuilding, as
    // kNewCorrupted.
    shortLiterals.resize(shortLiterals.size() - 10);
    struct Case {
        const char* what;
        Bytes delta;
        Bytes old;
        kvx::ApplyCode code;
        kvx::HeaderProblem problem;
    };
    // Each case changes one byte at the offset its description names. Only the header cases report
    // a header problem; the others pass the header check and fail later.
    const std::vector<Case> cases = {
        {"as made", good, pair.old, kvx::ApplyCode::kOk, kvx::HeaderProblem::kNone},
        {"not a delta", changed(0, 'k'), pair.old, kvx::ApplyCode::kInvalidKvx, kvx::HeaderProblem::kBadMagic},
        {"another version", changed(6, '3'), pair.old, kvx::ApplyCode::kVersionMismatch,
         kvx::HeaderProblem::kVersionMismatch},
        {"chunk length 2", changed(33, 2), pair.old, kvx::ApplyCode::kInvalidKvx,
         kvx::HeaderProblem::kChunkLengthOutOfRange},
        {"another OLD", good, otherOld, kvx::ApplyCode::kBadOldFile, kvx::HeaderProblem::kNone},
        {"NEW's CRC-32 recorded wrong", changed(24, static_cast<std::uint8_t>(good[24] ^ 1)), pair.old,
         kvx::ApplyCode::kNewCorrupted, kvx::HeaderProblem::kNone},
        {"literal bytes run out", shortLiterals, pair.old, kvx::ApplyCode::kNewCorrupted, kvx::HeaderProblem::kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes rebuilt;
        const kvx::ApplyResult inMemory = kvx::apply(c.delta, c.old, rebuilt);
        EXPECT_EQ(inMemory.code, c.code);
        EXPECT_EQ(inMemory.headerProblem, c.problem);
        // The rebuilt bytes are compared only on success; after a failure their contents are not
        // checked.
        if (c.code == kvx::ApplyCode::kOk) {
            EXPECT_EQ(rebuilt, pair.neu);
        }

        TempDir dir;
        writeFile(dir.file("delta.kvx"), c.delta);
        writeFile(dir.file("old.bin"), c.old);
        // The fourth field, false here, is the in-place flag that a case in the next test sets to
        // true.
        kvx::ApplyFiles files{dir.file("delta.kvx"), dir.file("old.bin"), dir.file("new.bin"), false};
        const kvx::ApplyResult fromFiles = kvx::apply(files);
        EXPECT_EQ(fromFiles.code, c.code);
        EXPECT_EQ(fromFiles.headerProblem, c.problem);
        // new.bin exists only after success, so a failed apply leaves no partial output under the
        // target name.
        EXPECT_EQ(entriesOf(dir).count("new.bin"), c.code == kvx::ApplyCode::kOk ? 1u : 0u);
        // With no permission or date failure, both forms report metadataError 0.
        EXPECT_EQ(inMemory.metadataError, 0);
        EXPECT_EQ(fromFiles.metadataError, 0);
        // Every failure code must have a non-empty text.
        EXPECT_STRNE(kvx::applyCodeText(c.code), c.code == kvx::ApplyCode::kOk ? "x" : "");
    }
}

TEST(Api, ApplyFromFilesReportsTheFileAndTheSystemsReason) {
    const Pair pair = editedPair(3000, 7);
    TempDir dir;
    Bytes delta;
    ASSERT_TRUE(kvx::generate(pair.old, pair.neu, delta, {}, {}, {"OLD.BIN", "NEW.BIN", 0}).ok());
    writeFile(dir.file("delta.kvx"), delta);
    writeFile(dir.file("old.bin"), pair.old);
    struct Case {
        const char* what;
        kvx::ApplyFiles files;
        kvx::ApplyCode code;
        std::string path;
        int systemError;
    };
    // The path names the file the system refused. For a NEW in a missing directory, it is that
    // directory with its trailing slash. OLD.BIN and old.bin in the same directory count as one
    // file, so the library compares them without regard to letter case. kSameFile carries no path
    // and no errno.
    const std::vector<Case> cases = {
        {"missing delta", {dir.file("none.kvx"), dir.file("old.bin"), dir.file("n"), false},
         kvx::ApplyCode::kCantOpenKvx, dir.file("none.kvx"), ENOENT},
        {"missing OLD", {dir.file("delta.kvx"), dir.file("none"), dir.file("n"), false}, kvx::ApplyCode::kBadOldFile,
         dir.file("none"), ENOENT},
        {"OLD and NEW one file", {dir.file("delta.kvx"), dir.file("old.bin"), dir.file("OLD.BIN"), false},
         kvx::ApplyCode::kSameFile, "", 0},
        {"NEW in a missing directory", {dir.file("delta.kvx"), dir.file("old.bin"), dir.file("none/n"), false},
         kvx::ApplyCode::kCantCreateNew, dir.file("none/"), ENOENT},
        {"in place with a NEW name", {dir.file("delta.kvx"), dir.file("old.bin"), dir.file("n"), true},
         kvx::ApplyCode::kSameFile, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const kvx::ApplyResult result = kvx::apply(c.files);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.path, c.path);
        EXPECT_EQ(result.systemError, c.systemError);
        // None of these failures creates or leaves a file.
        EXPECT_EQ(entriesOf(dir), (std::set<std::string>{"delta.kvx", "old.bin"}));
    }
}

#if defined(__linux__)
// From here on, every call of one system call in this process fails with
// `error`, as a file system without permission bits or file times fails
// it. False where the kernel refuses the filter.
bool failSystemCall(unsigned number, int error) {
    // The architecture is not checked: the process makes its calls the one
    // way it was compiled for.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The program loads the system call number, returns the error for a match and allows every
    // other call. Its count comes from the array, so the two stay in step.
    const sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    // PR_SET_NO_NEW_PRIVS must succeed first, because an unprivileged process may not install a
    // seccomp filter without it. The filter lasts for the rest of the process, so it is installed
    // only in a forked child.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// What a child reports of its two applies, one through each interface.
struct MetadataOutcome {
    // False when installing the filter failed; the test then skips instead of failing.
    bool filtered = false;
    int code = -1;
    int metadataError = -1;
    // A fixed array, not std::string, so that the whole struct can be copied as raw bytes through
    // the pipe.
    char path[1024] = {};
    // The C call's return code; cMetadataError below is the metadata error it reports through its
    // out-parameter.
    int cError = -1;
    int cMetadataError = -1;
};

// Applies delta.kvx to old.bin in `dir` as new.bin (C++) and new-c.bin (C)
// in a child process in which the system call `failing` fails with EPERM
// (none: 0).
MetadataOutcome applyWithFailingCall(const TempDir& dir, unsigned failing) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeEnds[0]);
        MetadataOutcome outcome;
        // A failing value of 0 needs no filter, so the run counts as filtered and goes ahead
        // unchanged.
        outcome.filtered = failing == 0 || failSystemCall(failing, EPERM);
        if (outcome.filtered) {
            const kvx::ApplyResult result =
                kvx::apply({dir.file("delta.kvx"), dir.file("old.bin"), dir.file("new.bin"), false});
            outcome.code = static_cast<int>(result.code);
            outcome.metadataError = result.metadataError;
            // snprintf truncates a longer path to fit the 1024 bytes and always ends it with a
            // NUL.
            std::snprintf(outcome.path, sizeof outcome.path, "%s", result.path.c_str());
            // The C interface writes new-c.bin under the same filter, so both interfaces are
            // checked for reporting the metadata failure.
            outcome.cError = kvx_apply_files_metadata(dir.file("delta.kvx").c_str(), dir.file("old.bin").c_str(),
                                                      dir.file("new-c.bin").c_str(), nullptr, nullptr,
                                                      &outcome.cMetadataError);
        }
        // _exit skips the atexit handlers and the test framework's teardown inherited from the
        // parent. A short write gives exit status 1.
        const bool written = ::write(pipeEnds[1], &outcome, sizeof outcome) == static_cast<ssize_t>(sizeof outcome);
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    MetadataOutcome outcome;
    // The check on pid guards against a failed fork, where no child exists to write anything.
    const bool read = pid > 0 && ::read(pipeEnds[0], &outcome, sizeof outcome) == static_cast<ssize_t>(sizeof outcome);
    ::close(pipeEnds[0]);
    int status = -1;
    if (pid > 0) {
        ::waitpid(pid, &status, 0);
    }
    // A child that crashed, was killed or failed its write fails the test here, not through fields
    // left at their -1 defaults.
    EXPECT_TRUE(read && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed";
    return outcome;
}
#endif

TEST(Api, AFailedPermissionOrDateSettingLeavesNewInPlaceAndIsReported) {
#if defined(__linux__)
    const Pair pair = editedPair(5000, 10);
    Bytes delta;
    // A date, so that applying sets one.
    ASSERT_TRUE(kvx::generate(pair.old, pair.neu, delta, {}, {}, {"OLD.BIN", "NEW.BIN", 1700000000}).ok());
    struct Case {
        const char* what;
        unsigned failing;  // the system call that fails, 0 for none
        int metadataError;
    };
    // utimensat sets the date and fchmod sets the permission bits. When either fails with EPERM,
    // the apply still returns kOk with NEW fully written. metadataError then carries EPERM, and
    // path names new.bin.
    const Case cases[] = {
        {"everything set", 0, 0},
        {"no date and time (utimensat)", SYS_utimensat, EPERM},
        {"no permission bits (fchmod)", SYS_fchmod, EPERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir.file("delta.kvx"), delta);
        writeFile(dir.file("old.bin"), pair.old);
        const MetadataOutcome outcome = applyWithFailingCall(dir, c.failing);
        if (!outcome.filtered) {
            GTEST_SKIP() << "the kernel refuses a seccomp filter: system calls cannot be made to fail";
        }
        EXPECT_EQ(outcome.code, static_cast<int>(kvx::ApplyCode::kOk));
        EXPECT_EQ(outcome.metadataError, c.metadataError);
        // The path is set only when setting metadata failed; otherwise it stays empty.
        EXPECT_EQ(outcome.path, c.metadataError != 0 ? dir.file("new.bin") : "");
        EXPECT_EQ(outcome.cError, KVX_OK);
        EXPECT_EQ(outcome.cMetadataError, c.metadataError);
        EXPECT_EQ(readFile(dir.file("new.bin")), pair.neu);
        EXPECT_EQ(readFile(dir.file("new-c.bin")), pair.neu);
        EXPECT_EQ(entriesOf(dir), (std::set<std::string>{"delta.kvx", "new-c.bin", "new.bin", "old.bin"}));
    }
#else
    GTEST_SKIP() << "system calls are made to fail with a Linux seccomp filter";
#endif
}

// ---------------------------------------------------------------- progress and cancellation

struct Recorder {
    // Each call's done and total values, in order of arrival.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    // All ones as the default means no call index ever matches, so the recorder never stops.
    std::size_t stopAt = ~std::size_t{0};  // the call that answers false
    kvx::Progress progress() {
        return [this](std::uint64_t done, std::uint64_t total) {
            calls.emplace_back(done, total);
            // The index of this call is compared with stopAt. A stopAt of 0 answers false on the
            // first call, and 3 on the fourth.
            return calls.size() - 1 != stopAt;
        };
    }
};

TEST(Api, ProgressRisesToTheEndAndAStopLeavesNothing) {
    // The pair is large enough that each run makes at least four progress calls, which the cases
    // stopping at index 3 need.
    const Pair pair = editedPair(200000, 8);
    struct Case {
        const char* what;
        bool optimize;
        std::size_t stopAt;
    };
    const Case cases[] = {
        {"to the end", false, ~std::size_t{0}},
        {"to the end, optimize", true, ~std::size_t{0}},
        {"stopped at once", false, 0},
        {"stopped on the way", false, 3},
        {"stopped on the way, optimize", true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool stops = c.stopAt != ~std::size_t{0};
        const kvx::GenerateSettings settings = settingsWith(16, c.optimize);
        TempDir dir;
        writeFile(dir.file("old.bin"), pair.old);
        writeFile(dir.file("new.bin"), pair.neu);
        Bytes delta;
        Recorder memory;
        memory.stopAt = c.stopAt;
        const kvx::GenerateResult made = kvx::generate(pair.old, pair.neu, delta, settings, memory.progress());
        Recorder files;
        files.stopAt = c.stopAt;
        const kvx::GenerateResult written =
            kvx::generate({dir.file("old.bin"), dir.file("new.bin"), dir.file("d.kvx")}, settings, files.progress());
        for (const Recorder* r : {&memory, &files}) {
            // Even a run stopped at once made its stopping call, so the list is never empty.
            ASSERT_FALSE(r->calls.empty());
            for (std::size_t i = 1; i < r->calls.size(); ++i) {
                EXPECT_LE(r->calls[i - 1].first, r->calls[i].first);
            }
            if (!stops) {
                // A finished generation's last call reports NEW's full size as both done and
                // total.
                EXPECT_EQ(r->calls.back(), std::make_pair(std::uint64_t{pair.neu.size()}, std::uint64_t{pair.neu.size()}));
            }
        }
        EXPECT_EQ(made.code, stops ? kvx::GenerateCode::kCancelled : kvx::GenerateCode::kOk);
        EXPECT_EQ(written.code, stops ? kvx::GenerateCode::kCancelled : kvx::GenerateCode::kOk);
        // A cancelled generation leaves no d.kvx, so partial output never appears under the target
        // name.
        EXPECT_EQ(entriesOf(dir).count("d.kvx"), stops ? 0u : 1u);
        if (stops) {
            // The cancelled generation produced nothing, so a delta is made with the defaults in
            // order to test cancelling the apply as well.
            ASSERT_TRUE(kvx::generate(pair.old, pair.neu, delta).ok());
            writeFile(dir.file("d.kvx"), delta);
        }

        Bytes rebuilt;
        Recorder applyMemory;
        applyMemory.stopAt = c.stopAt;
        const kvx::ApplyResult fromMemory = kvx::apply(delta, pair.old, rebuilt, applyMemory.progress());
        Recorder applyFiles;
        applyFiles.stopAt = c.stopAt;
        kvx::ApplyFiles names{dir.file("d.kvx"), dir.file("old.bin"), dir.file("rebuilt.bin"), false};
        const kvx::ApplyResult fromFiles = kvx::apply(names, applyFiles.progress());
        for (const Recorder* r : {&applyMemory, &applyFiles}) {
            ASSERT_FALSE(r->calls.empty());
            for (std::size_t i = 1; i < r->calls.size(); ++i) {
                EXPECT_LE(r->calls[i - 1].first, r->calls[i].first);
            }
            if (!stops) {
                // Apply's units are not checked against NEW's size here, only that its last call
                // reaches its own total.
                EXPECT_EQ(r->calls.back().first, r->calls.back().second);
            }
        }
        EXPECT_EQ(fromMemory.code, stops ? kvx::ApplyCode::kCancelled : kvx::ApplyCode::kOk);
        EXPECT_EQ(fromFiles.code, stops ? kvx::ApplyCode::kCancelled : kvx::ApplyCode::kOk);
        // As with generation, a cancelled apply leaves no rebuilt.bin behind.
        EXPECT_EQ(entriesOf(dir).count("rebuilt.bin"), stops ? 0u : 1u);
        if (!stops) {
            EXPECT_EQ(rebuilt, pair.neu);
        }
    }
}

TEST(Api, ApplyFromFilesTakesProgressInTheStepsAskedFor) {
    const Pair pair = editedPair(20000, 13);
    TempDir dir;
    writeFile(dir.file("old.bin"), pair.old);
    writeFile(dir.file("new.bin"), pair.neu);
    ASSERT_TRUE(kvx::generate({dir.file("old.bin"), dir.file("new.bin"), dir.file("d.kvx")}).ok());
    kvx::DeltaInfo info;
    ASSERT_TRUE(kvx::inspect(dir.file("d.kvx"), info));
    const std::uint64_t chunks = info.chunkCount;
    // More than 1000 chunks keeps the interval at 1 or more, even for the largest reported total
    // of 1000.
    ASSERT_GT(chunks, 1000u);
    struct Case {
        int steps;
        std::uint64_t total;  // as reported
    };
    // The total is held to 1 to 1000: 0 and -5 are reported as 1, and 5000 as 1000.
    const Case cases[] = {{1, 1}, {10, 10}, {100, 100}, {1000, 1000}, {0, 1}, {-5, 1}, {5000, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        Recorder r;
        const kvx::ApplyResult result =
            kvx::apply({dir.file("d.kvx"), dir.file("old.bin"), dir.file("r.bin"), false}, r.progress(), c.steps);
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(readFile(dir.file("r.bin")), pair.neu);
        // A step before the first chunk and every interval chunks after it,
        // then the last call.
        const std::uint64_t interval = (chunks - 1) / c.total;
        // For example, with 1201 chunks and total 10, the interval is 1200 / 10 = 120 and the
        // steps are 1200 / 120 + 1 = 11. The final call makes 12 calls, with done rising 0 to 10
        // and then staying at 10.
        const std::uint64_t steps = (chunks - 1) / interval + 1;
        ASSERT_EQ(r.calls.size(), steps + 1);
        for (std::size_t i = 0; i < r.calls.size(); ++i) {
            // done counts the calls made so far but never goes past the total.
            EXPECT_EQ(r.calls[i], std::make_pair(std::min<std::uint64_t>(i, c.total), c.total)) << i;
        }
        EXPECT_EQ(r.calls.back(), std::make_pair(c.total, c.total));
    }
}

// What applying reports, as letters: R the producer read, B decoding
// begins, S a step (a run of them as one), E decoding ends.
TEST(Api, ApplyFromFilesReportsItsEventsInOrder) {
    const Pair pair = editedPair(20000, 17);
    TempDir dir;
    writeFile(dir.file("old.bin"), pair.old);
    writeFile(dir.file("new.bin"), pair.neu);
    // Same size as OLD but different content, so the header is read (R) and the check against OLD
    // fails before decoding begins.
    writeFile(dir.file("wrong.bin"), Bytes(pair.old.size(), 7));
    ASSERT_TRUE(kvx::generate({dir.file("old.bin"), dir.file("new.bin"), dir.file("d.kvx")}).ok());
    struct Case {
        const char* what;
        const char* old;
        std::size_t stopAt;
        const char* events;
        kvx::ApplyCode code;
    };
    const std::size_t never = ~std::size_t{0};
    const Case cases[] = {
        {"to the end", "old.bin", never, "RBSE", kvx::ApplyCode::kOk},
        {"a wrong OLD", "wrong.bin", never, "R", kvx::ApplyCode::kBadOldFile},
        {"stopped on the way", "old.bin", 3, "RBSE", kvx::ApplyCode::kCancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string events;
        std::string producer;
        std::size_t steps = 0;
        kvx::ApplyEvents e;
        e.producerRead = [&](const std::string& text) {
            events += 'R';
            producer = text;
        };
        e.decodingStarts = [&] { events += 'B'; };
        e.step = [&](std::uint64_t done, std::uint64_t total) {
            // A run of step calls is logged as one S, so the pattern does not depend on how many
            // steps there were.
            if (events.back() != 'S') {
                events += 'S';
            }
            // steps is read before it is incremented, so the first call must report done 0.
            EXPECT_EQ(done, std::min<std::uint64_t>(steps, total));
            EXPECT_EQ(total, 10u);
            // With stopAt 3 the third call answers false, after decoding has begun. decodingEnds
            // still fires, so a cancelled run also logs RBSE.
            return ++steps < c.stopAt;
        };
        e.decodingEnds = [&] { events += 'E'; };
        // Removes r.bin left by an earlier case, so the existence check below reflects this case
        // alone.
        std::remove(dir.file("r.bin").c_str());
        const kvx::ApplyResult result = kvx::apply({dir.file("d.kvx"), dir.file(c.old), dir.file("r.bin"), false}, e, 10);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(events, c.events);
        // The producer text is read from the header that the earlier generation wrote.
        EXPECT_EQ(producer, "korvex2 1.21");
        if (c.code == kvx::ApplyCode::kOk) {
            EXPECT_GE(steps, 10u);  // one before the first chunk, then every interval
            EXPECT_EQ(readFile(dir.file("r.bin")), pair.neu);
        } else {
            EXPECT_FALSE(std::filesystem::exists(dir.file("r.bin")));
        }
    }
}

// The steps of a generation from files, as letters: L the chunk length
// known, S coding started, P progress (a run of calls as one), X coding
// stopped, E coded.
struct StepLog {
    std::string steps;
    int chunkLength = 0;
    std::vector<kvx::GenerateProgress> calls;
    kvx::GenerateProgress end;
    kvx::GenerateStatistics statistics;
    // With stopAt at its default of all ones, every call answers true.
    std::size_t stopAt = ~std::size_t{0};

    // The lambdas capture this, so the StepLog must outlive the generation they are passed to.
    kvx::GenerateEvents events() {
        kvx::GenerateEvents e;
        e.chunkLengthKnown = [this](int length) {
            steps += 'L';
            chunkLength = length;
        };
        e.encodingStarts = [this] { steps += 'S'; };
        e.progress = [this](const kvx::GenerateProgress& p) {
            if (steps.empty() || steps.back() != 'P') {
                steps += 'P';
            }
            calls.push_back(p);
            // With stopAt 2, the first two calls answer true and the third answers false.
            return calls.size() <= stopAt;
        };
        e.encodingStopped = [this] { steps += 'X'; };
        e.encoded = [this](const kvx::GenerateProgress& p, const kvx::GenerateStatistics& s) {
            steps += 'E';
            end = p;
            statistics = s;
        };
        return e;
    }
};

TEST(Api, GenerateFromFilesReportsItsStepsInOrder) {
    const Pair pair = editedPair(100000, 21);
    struct Case {
        const char* what;
        kvx::GenerateSettings settings;
        const char* newFile;
        const char* delta;
        std::size_t stopAt;
        const char* steps;
        kvx::GenerateCode code;
    };
    const std::size_t never = ~std::size_t{0};
    // A missing NEW fails before any event. A missing delta directory fails after the length is
    // known (L) but before coding starts. A stop logs X in place of E.
    const Case cases[] = {
        {"to the end", settingsWith(32, false), "new.bin", "d.kvx", never, "LSPE", kvx::GenerateCode::kOk},
        {"optimize, length chosen", settingsWith(0, true), "new.bin", "d.kvx", never, "LSPE", kvx::GenerateCode::kOk},
        {"optimize, length given", settingsWith(8, true), "new.bin", "d.kvx", never, "LSPE", kvx::GenerateCode::kOk},
        {"no NEW", settingsWith(16, false), "none.bin", "d.kvx", never, "", kvx::GenerateCode::kCantOpenNew},
        {"delta in no directory", settingsWith(16, false), "new.bin", "none/d.kvx", never, "L",
         kvx::GenerateCode::kCantCreateKvx},
        {"stopped on the way", settingsWith(16, false), "new.bin", "d.kvx", 2, "LSPX", kvx::GenerateCode::kCancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir.file("old.bin"), pair.old);
        writeFile(dir.file("new.bin"), pair.neu);
        StepLog log;
        log.stopAt = c.stopAt;
        const kvx::GenerateResult result =
            kvx::generate({dir.file("old.bin"), dir.file(c.newFile), dir.file(c.delta)}, c.settings, log.events());
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(log.steps, c.steps);
        for (std::size_t i = 1; i < log.calls.size(); ++i) {
            EXPECT_LE(log.calls[i - 1].newDone, log.calls[i].newDone);
            EXPECT_LE(log.calls[i - 1].deltaBytes, log.calls[i].deltaBytes);
        }
        if (!result.ok()) {
            // Every failure, the cancellation included, leaves no d.kvx.
            EXPECT_EQ(entriesOf(dir).count("d.kvx"), 0u);
            continue;
        }
        // The same delta, statistics and chunk length as the Progress call.
        EXPECT_EQ(log.chunkLength, result.statistics.chunkLength);
        EXPECT_EQ(log.statistics.total, result.statistics.total);
        EXPECT_EQ(log.statistics.found, result.statistics.found);
        EXPECT_EQ(log.end.deltaBytes, result.statistics.deltaSize);
        EXPECT_EQ(log.end.newDone, pair.neu.size());
        EXPECT_EQ(log.end.newSize, pair.neu.size());
        EXPECT_EQ(readFile(dir.file("d.kvx")).size(), result.statistics.deltaSize);
        // Generating again without events must give identical bytes, so the events have no effect
        // on the output.
        ASSERT_TRUE(kvx::generate({dir.file("old.bin"), dir.file("new.bin"), dir.file("p.kvx")}, c.settings).ok());
        EXPECT_EQ(readFile(dir.file("d.kvx")), readFile(dir.file("p.kvx")));
    }
}

// ---------------------------------------------------------------- signals

#if !defined(_WIN32)
extern "C" void embeddersHandler(int) {}

// Whether SIGINT and SIGTERM are both handled by embeddersHandler.
bool embedderOwnsSignals() {
    for (int signal : {SIGINT, SIGTERM}) {
        struct sigaction current {};
        // A null new action makes sigaction only read the current disposition.
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != embeddersHandler) {
            return false;
        }
    }
    return true;
}

// Puts back SIGINT's and SIGTERM's dispositions and the library's default.
class SignalsRestored {
public:
    // Saves the dispositions in place before the test changes them.
    SignalsRestored() {
        ::sigaction(SIGINT, nullptr, &interrupt_);
        ::sigaction(SIGTERM, nullptr, &terminate_);
    }
    // Also turns the library's signal cleanup back on, its default, so later tests start from it.
    ~SignalsRestored() {
        kvx::setSignalCleanup(true);
        ::sigaction(SIGINT, &interrupt_, nullptr);
        ::sigaction(SIGTERM, &terminate_, nullptr);
    }
    // Not copyable, so the saved dispositions are restored once only.
    SignalsRestored(const SignalsRestored&) = delete;
    SignalsRestored& operator=(const SignalsRestored&) = delete;

private:
    struct sigaction interrupt_ {};
    struct sigaction terminate_ {};
};
#endif

TEST(Api, WithSignalCleanupOffTheEmbeddersHandlersStayWhileFilesAreWritten) {
#if !defined(_WIN32)
    const SignalsRestored restored;
    const Pair pair = editedPair(100000, 11);
    struct Case {
        const char* what;
        std::function<void()> choose;
        bool embedderKeepsSignals;
    };
    const Case cases[] = {
        {"on, the default", [] {}, false},
        {"off", [] { kvx::setSignalCleanup(false); }, true},
        {"off from C", [] { kvx_set_signal_cleanup(0); }, true},
        {"off, then on again from C", [] { kvx::setSignalCleanup(false); kvx_set_signal_cleanup(1); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Resets to the default first, so a case that turns cleanup off cannot carry into the next
        // case.
        kvx::setSignalCleanup(true);
        c.choose();
        // Installed after the choice is made, so the handlers the library finds at each call are
        // the embedder's.
        std::signal(SIGINT, embeddersHandler);
        std::signal(SIGTERM, embeddersHandler);
        TempDir dir;
        writeFile(dir.file("old.bin"), pair.old);
        writeFile(dir.file("new.bin"), pair.neu);
        std::vector<bool> owned;  // at each progress call, of both calls
        const kvx::Progress progress = [&](std::uint64_t, std::uint64_t) {
            owned.push_back(embedderOwnsSignals());
            return true;
        };
        ASSERT_TRUE(kvx::generate({dir.file("old.bin"), dir.file("new.bin"), dir.file("d.kvx")}, {}, progress).ok());
        ASSERT_TRUE(kvx::apply({dir.file("d.kvx"), dir.file("old.bin"), dir.file("r.bin"), false}, progress).ok());
        EXPECT_EQ(readFile(dir.file("r.bin")), pair.neu);
        ASSERT_FALSE(owned.empty());
        // Without the cleanup the handlers are the embedder's throughout;
        // with it, the library's from the first call on.
        const auto kept = std::count(owned.begin(), owned.end(), c.embedderKeepsSignals);
        // Every recorded progress call, from both the generation and the apply, must agree with
        // the case.
        EXPECT_EQ(static_cast<std::size_t>(kept), owned.size());
        // With cleanup on, the embedder's handlers are not found even after both calls have
        // returned.
        EXPECT_EQ(embedderOwnsSignals(), c.embedderKeepsSignals);
    }
#else
    GTEST_SKIP() << "Windows has no sigaction";
#endif
}

TEST(Api, ASignalRemovesTheFileBeingWrittenOnlyWithSignalCleanupOn) {
#if !defined(_WIN32)
    const Pair pair = editedPair(100000, 12);
    Bytes delta;
    ASSERT_TRUE(kvx::generate(pair.old, pair.neu, delta).ok());
    struct Case {
        const char* what;
        bool cleanup;
        bool applying;  // else generating
        const char* leftBehind;  // the temporary file's prefix where it has a name, or null
    };
    // Without cleanup, a file written under a name stays behind, beginning .korvex2- when
    // generating and .korply2- when applying.
    const Case cases[] = {
        {"apply, cleanup on", true, true, nullptr},
        {"apply, cleanup off", false, true, ".korply2-"},
        {"generate, cleanup on", true, false, nullptr},
        {"generate, cleanup off", false, false, ".korvex2-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir.file("old.bin"), pair.old);
        writeFile(dir.file("new.bin"), pair.neu);
        writeFile(dir.file("d.kvx"), delta);
        const std::set<std::string> before = entriesOf(dir);
        // The child is ended by SIGTERM, with its default action, at the
        // first progress call, while the file is written.
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Set in the child before any call, so the parent's setting is untouched.
            kvx::setSignalCleanup(c.cleanup);
            // The default action ends the process, so no handler of the test's can step in.
            std::signal(SIGTERM, SIG_DFL);
            const kvx::Progress progress = [](std::uint64_t, std::uint64_t) {
                // Raised from inside the first progress call, so the file is part-written when the
                // signal arrives.
                std::raise(SIGTERM);
                return true;
            };
            if (c.applying) {
                (void)kvx::apply({dir.file("d.kvx"), dir.file("old.bin"), dir.file("r.bin"), false}, progress);
            } else {
                (void)kvx::generate({dir.file("old.bin"), dir.file("new.bin"), dir.file("e.kvx")}, {}, progress);
            }
            ::_exit(3);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The child must be ended by SIGTERM itself; status 3 from _exit would mean it outlived
        // the signal.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
        std::set<std::string> after = entriesOf(dir);
        std::vector<std::string> added;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
        // A file written unnamed (Linux) is gone with the process either way.
        if (c.leftBehind == nullptr || testing_support::outputUnnamedIn(dir.path())) {
            EXPECT_EQ(added, std::vector<std::string>{});
        } else {
            ASSERT_EQ(added.size(), 1u);
            // rfind from position 0 returning 0 means the name starts with the prefix.
            EXPECT_EQ(added[0].rfind(c.leftBehind, 0), 0u) << added[0];
        }
    }
#else
    GTEST_SKIP() << "a signal from the process to itself ends it here by fork and raise";
#endif
}

// Several files written at once, on threads of their own, both kinds: a
// signal removes every one of them, not only the last one registered.
TEST(Api, ASignalRemovesEveryFileBeingWrittenAtOnce) {
#if !defined(_WIN32)
    const Pair pair = editedPair(100000, 12);
    Bytes delta;
    ASSERT_TRUE(kvx::generate(pair.old, pair.neu, delta).ok());
    TempDir dir;
    writeFile(dir.file("old.bin"), pair.old);
    writeFile(dir.file("new.bin"), pair.neu);
    writeFile(dir.file("d.kvx"), delta);
    const std::set<std::string> before = entriesOf(dir);
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGTERM, SIG_DFL);
        constexpr int kWriters = 6;
        // Counts the writers that have reached their first progress call.
        std::atomic<int> writing{0};
        // Each waits in its first progress call until all are writing; the
        // last to arrive ends the program.
        const kvx::Progress progress = [&](std::uint64_t, std::uint64_t) {
            // fetch_add returns the count before this writer, so adding 1 gives the count
            // including it, and only the sixth writer raises.
            if (writing.fetch_add(1) + 1 == kWriters) {
                std::raise(SIGTERM);
            }
            // Each writer stays in this call until the signal ends the process, so all six files
            // are part-written when it comes.
            while (true) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return true;
        };
        std::vector<std::thread> writers;
        for (int k = 0; k < kWriters; ++k) {
            writers.emplace_back([&, k] {
                const std::string name = "out" + std::to_string(k);
                // Even indices apply and odd ones generate, giving three writers of each kind.
                if (k % 2 == 0) {
                    (void)kvx::apply({dir.file("d.kvx"), dir.file("old.bin"), dir.file(name + ".bin"), false},
                                     progress);
                } else {
                    (void)kvx::generate({dir.file("old.bin"), dir.file("new.bin"), dir.file(name + ".kvx")}, {},
                                        progress);
                }
            });
        }
        for (std::thread& t : writers) {
            t.join();
        }
        ::_exit(3);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    // The directory must match the earlier listing exactly, with no output or temporary file left
    // by any of the six writers.
    EXPECT_EQ(entriesOf(dir), before);
#else
    GTEST_SKIP() << "a signal from the process to itself ends it here by fork and raise";
#endif
}

// ---------------------------------------------------------------- inspect

TEST(Api, InspectNamesTheHeadersProblemAndReadsTheNames) {
    // Tiny inputs keep the delta short, so the fixed offsets below reach header fields and a cut
    // at 60 falls inside the stored names.
    Bytes good;
    ASSERT_TRUE(kvx::generate(Bytes(100, 1), Bytes(50, 2), good, {}, {}, {"A.BIN", "B.BIN", 0}).ok());
    const auto changed = [&](std::size_t at, std::uint8_t value) {
        Bytes delta = good;
        delta[at] = value;
        return delta;
    };
    Bytes cut = good;
    cut.resize(60);
    struct Case {
        const char* what;
        Bytes delta;
        kvx::HeaderProblem problem;
    };
    const std::vector<Case> cases = {
        {"as made", good, kvx::HeaderProblem::kNone},
        {"magic", changed(1, 'W'), kvx::HeaderProblem::kBadMagic},
        {"version", changed(4, '2'), kvx::HeaderProblem::kVersionMismatch},
        {"chunk length 257", changed(34, 1), kvx::HeaderProblem::kChunkLengthOutOfRange},
        {"too many chunks", changed(43, 200), kvx::HeaderProblem::kTooManyChunks},
        {"control stream ending in the names", changed(39, 60), kvx::HeaderProblem::kControlBeforeNameBlock},
        {"cut inside the names", cut, kvx::HeaderProblem::kControlBeyondFile},
        {"literal area past the end", changed(50, 1), kvx::HeaderProblem::kLiteralsBeyondFile},
        {"empty", {}, kvx::HeaderProblem::kBadMagic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const kvx::DeltaInfo info = kvx::inspect(c.delta);
        EXPECT_EQ(info.problem, c.problem);
        // The C check returns the same problem as an int, so the two enumerations must keep equal
        // values.
        EXPECT_EQ(kvx_check_header(c.delta.data(), c.delta.size()), static_cast<int>(c.problem));
        EXPECT_EQ(std::string(kvx::headerProblemText(c.problem)).empty(), c.problem == kvx::HeaderProblem::kNone);
    }
    const kvx::DeltaInfo info = kvx::inspect(good);
    EXPECT_TRUE(info.complete);
    EXPECT_EQ(info.producer, "korvex2 1.21");
    EXPECT_EQ(info.oldName, "A.BIN");
    EXPECT_EQ(info.newName, "B.BIN");
    EXPECT_EQ(info.newSize, 50u);
    // 16 is the default chunk length, since the generation above gave no settings.
    EXPECT_EQ(info.chunkLength, 16u);

    TempDir dir;
    writeFile(dir.file("d.kvx"), good);
    kvx::DeltaInfo fromFile;
    ASSERT_TRUE(kvx::inspect(dir.file("d.kvx"), fromFile));
    EXPECT_EQ(fromFile.newName, "B.BIN");
    EXPECT_EQ(fromFile.problem, kvx::HeaderProblem::kNone);
    // A missing file makes inspect return false, not a header problem.
    EXPECT_FALSE(kvx::inspect(dir.file("none"), fromFile));
}

TEST(Api, EachHeaderProblemHasATextOfItsOwnInBothInterfaces) {
    std::set<std::string> texts;
    // Assumes kLiteralsBeyondFile is the last problem and that the values run from 0 to it without
    // gaps.
    const int last = static_cast<int>(kvx::HeaderProblem::kLiteralsBeyondFile);
    for (int value = 0; value <= last; ++value) {
        SCOPED_TRACE(value);
        const std::string text = kvx::headerProblemText(static_cast<kvx::HeaderProblem>(value));
        EXPECT_EQ(text.empty(), value == 0);
        EXPECT_EQ(text, kvx_header_problem_text(value));
        texts.insert(text);
    }
    // Distinct texts, one for each value, so no two problems share a message.
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(last) + 1);
    // Values outside the range give an empty text rather than failing.
    EXPECT_STREQ(kvx_header_problem_text(-1), "");
    EXPECT_STREQ(kvx_header_problem_text(last + 1), "");
}

// ---------------------------------------------------------------- the C interface

int stopAtOnce(uint64_t, uint64_t, void* user) {
    // Counts its calls and answers 0, which stops the run at the first call.
    ++*static_cast<int*>(user);
    return 0;
}

TEST(CApi, RoundTripInMemoryAndFilesCancellationAndTexts) {
    const Pair pair = editedPair(10000, 9);
    kvx_generator* generator = kvx_generator_new();
    ASSERT_NE(generator, nullptr);
    EXPECT_EQ(kvx_generator_set(generator, KVX_CHUNK_LENGTH, 8), KVX_OK);
    kvx_buffer* delta = nullptr;
    ASSERT_EQ(kvx_generate_memory(generator, pair.old.data(), pair.old.size(), pair.neu.data(), pair.neu.size(), &delta),
              KVX_OK);
    // The statistics of the generator's last generation, read after the call.
    EXPECT_EQ(kvx_generator_statistics(generator).chunk_length, 8);
    EXPECT_EQ(kvx_generator_statistics(generator).delta_size, kvx_buffer_size(delta));
    kvx_buffer* rebuilt = nullptr;
    ASSERT_EQ(kvx_apply_memory(kvx_buffer_data(delta), kvx_buffer_size(delta), pair.old.data(), pair.old.size(),
                               &rebuilt, nullptr, nullptr),
              KVX_OK);
    EXPECT_EQ(Bytes(kvx_buffer_data(rebuilt), kvx_buffer_data(rebuilt) + kvx_buffer_size(rebuilt)), pair.neu);
    kvx_buffer_free(rebuilt);

    int calls = 0;
    rebuilt = nullptr;
    EXPECT_EQ(kvx_apply_memory(kvx_buffer_data(delta), kvx_buffer_size(delta), pair.old.data(), pair.old.size(),
                               &rebuilt, stopAtOnce, &calls),
              KVX_ERR_CANCELLED);
    // Exactly one call was made, and the output pointer is left null after a cancellation.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(rebuilt, nullptr);
    // An OLD of only 10 bytes cannot match what the delta records, so the apply reports a bad OLD.
    EXPECT_EQ(kvx_apply_memory(kvx_buffer_data(delta), kvx_buffer_size(delta), pair.old.data(), 10, &rebuilt,
                               nullptr, nullptr),
              KVX_ERR_BAD_OLD);
    EXPECT_EQ(kvx_apply_memory(kvx_buffer_data(delta), 54, pair.old.data(), pair.old.size(), &rebuilt, nullptr,
                               nullptr),
              KVX_ERR_INVALID_DELTA);
    kvx_buffer_free(delta);

    TempDir dir;
    writeFile(dir.file("old.bin"), pair.old);
    writeFile(dir.file("new.bin"), pair.neu);
    // The same generator is reused for the file calls, now with KVX_OPTIMIZE set on it.
    EXPECT_EQ(kvx_generator_set(generator, KVX_OPTIMIZE, 1), KVX_OK);
    EXPECT_EQ(kvx_generate_files(generator, dir.file("old.bin").c_str(), dir.file("new.bin").c_str(),
                                 dir.file("d.kvx").c_str()),
              KVX_OK);
    EXPECT_EQ(kvx_apply_files(dir.file("d.kvx").c_str(), dir.file("old.bin").c_str(), dir.file("r.bin").c_str(),
                              nullptr, nullptr),
              KVX_OK);
    EXPECT_EQ(readFile(dir.file("r.bin")), pair.neu);
    EXPECT_EQ(kvx_generate_files(generator, dir.file("none").c_str(), dir.file("new.bin").c_str(),
                                 dir.file("e.kvx").c_str()),
              KVX_ERR_CANT_OPEN_OLD);
    // A null path is refused as an invalid argument before any file is touched.
    EXPECT_EQ(kvx_generate_files(generator, nullptr, "a", "b"), KVX_ERR_INVALID_ARGUMENT);
    kvx_generator_free(generator);

    std::set<std::string> texts;
    // Assumes the codes run from KVX_OK to KVX_ERR_TOO_LARGE without gaps; each one must have a
    // text of its own.
    for (int e = KVX_OK; e <= KVX_ERR_TOO_LARGE; ++e) {
        texts.insert(kvx_strerror(static_cast<kvx_error>(e)));
    }
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(KVX_ERR_TOO_LARGE) + 1);  // each its own
}

// A value out of range is refused when it is set, and the setting stays
// as it was.
TEST(CApi, SettingsOutOfRangeAreRefusedAtOnce) {
    struct Case {
        kvx_setting setting;
        int value;
        kvx_error expected;
    };
    // Chunk length may be 4 to 256, or 0. Resync range may be 1 to 32, and the two flags only 0 or
    // 1.
    const Case cases[] = {
        {KVX_CHUNK_LENGTH, 3, KVX_ERR_INVALID_ARGUMENT},  {KVX_CHUNK_LENGTH, 257, KVX_ERR_INVALID_ARGUMENT},
        {KVX_CHUNK_LENGTH, -16, KVX_ERR_INVALID_ARGUMENT}, {KVX_CHUNK_LENGTH, 4, KVX_OK},
        {KVX_CHUNK_LENGTH, 256, KVX_OK},                   {KVX_CHUNK_LENGTH, 0, KVX_OK},
        {KVX_RESYNC_RANGE, 0, KVX_ERR_INVALID_ARGUMENT},   {KVX_RESYNC_RANGE, 33, KVX_ERR_INVALID_ARGUMENT},
        {KVX_RESYNC_RANGE, 1, KVX_OK},                     {KVX_RESYNC_RANGE, 32, KVX_OK},
        {KVX_FORCE_RESYNC, 2, KVX_ERR_INVALID_ARGUMENT},   {KVX_FORCE_RESYNC, -1, KVX_ERR_INVALID_ARGUMENT},
        {KVX_FORCE_RESYNC, 0, KVX_OK},                     {KVX_OPTIMIZE, 2, KVX_ERR_INVALID_ARGUMENT},
        {KVX_OPTIMIZE, -1, KVX_ERR_INVALID_ARGUMENT},      {KVX_OPTIMIZE, 1, KVX_OK},
    };
    const Pair pair = editedPair(3000, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.setting) + " = " + std::to_string(c.value));
        // A fresh generator for each case, so a value one case accepted cannot affect the next.
        kvx_generator* generator = kvx_generator_new();
        ASSERT_NE(generator, nullptr);
        EXPECT_EQ(kvx_generator_set(generator, c.setting, c.value), c.expected);
        if (c.setting == KVX_CHUNK_LENGTH && c.value == 0) {
            // Chosen for the pair: only with KVX_OPTIMIZE.
            ASSERT_EQ(kvx_generator_set(generator, KVX_OPTIMIZE, 1), KVX_OK);
        }
        // A refused value left the default: generating still works.
        kvx_buffer* delta = nullptr;
        EXPECT_EQ(kvx_generate_memory(generator, pair.old.data(), pair.old.size(), pair.neu.data(), pair.neu.size(),
                                      &delta),
                  KVX_OK);
        kvx_buffer_free(delta);
        kvx_generator_free(generator);
    }
}

// Names for a delta made in memory are stored as korvex2 stores them, or
// refused where korply2 would refuse the delta; C's inspect reads them
// back with the producer and NEW's date.
TEST(CApi, StoredNamesAndDateGoInAndInspectReadsThemBack) {
    const Pair pair = editedPair(3000, 4);
    kvx_generator* generator = kvx_generator_new();
    ASSERT_NE(generator, nullptr);
    // 256 characters, one more than the 255 a stored name may have.
    const std::string longName(256, 'a');
    // Three bytes with a NUL in the middle; a C string would stop at the NUL, so only the C++ call
    // can be given this name.
    const std::string nul("a\0b", 3);
    struct Case {
        const char* what;
        const char* oldName;
        const char* newName;
        kvx_error expected;
    };
    // A parent step, a line feed, an empty name, a lone dot, a backslash, a drive, or an escape
    // sequence is refused as an invalid argument. Only the long name gets a code of its own.
    const Case refused[] = {
        {"parent", "../x", "new.bin", KVX_ERR_INVALID_ARGUMENT},
        {"line feed", "old.bin", "x\n", KVX_ERR_INVALID_ARGUMENT},
        {"empty", "", "new.bin", KVX_ERR_INVALID_ARGUMENT},
        {"dot", "old.bin", ".", KVX_ERR_INVALID_ARGUMENT},
        {"backslash", "a\\b", "new.bin", KVX_ERR_INVALID_ARGUMENT},
        {"drive", "C:x", "new.bin", KVX_ERR_INVALID_ARGUMENT},
        {"escape", "\x1b[2J", "new.bin", KVX_ERR_INVALID_ARGUMENT},
        {"too long", longName.c_str(), "new.bin", KVX_ERR_NAME_TOO_LONG},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kvx_generator_set_names(generator, c.oldName, c.newName), c.expected);
    }
    EXPECT_EQ(kvx_generator_set_names(generator, nullptr, "x"), KVX_ERR_INVALID_ARGUMENT);
    // The C++ call refuses what the C one does, an embedded NUL too.
    EXPECT_EQ(kvx::checkStoredNames({nul, "NEW", 0}), kvx::GenerateCode::kBadSetting);
    Bytes delta;
    EXPECT_EQ(kvx::generate(pair.old, pair.neu, delta, {}, {}, {"../x", "NEW", 0}).code,
              kvx::GenerateCode::kBadSetting);
    // A refused generation writes nothing into the output buffer.
    EXPECT_TRUE(delta.empty());

    // Mixed-case names; inspect reads them back upper-cased below.
    ASSERT_EQ(kvx_generator_set_names(generator, "Setup-1.exe", "setup-2.EXE"), KVX_OK);
    const std::int64_t noon = 1700000000;  // 2023-11-14 22:13:20 UTC
    // Set before generating, so the memory delta stores a non-zero time, which new_timestamp
    // confirms below.
    kvx_generator_set_new_time(generator, noon);
    kvx_buffer* made = nullptr;
    ASSERT_EQ(kvx_generate_memory(generator, pair.old.data(), pair.old.size(), pair.neu.data(), pair.neu.size(),
                                  &made),
              KVX_OK);
    kvx_delta_info info{};
    ASSERT_EQ(kvx_inspect_memory(kvx_buffer_data(made), kvx_buffer_size(made), &info), KVX_OK);
    EXPECT_EQ(info.problem, 0);
    EXPECT_EQ(info.complete, 1);
    EXPECT_STREQ(info.old_name, "SETUP-1.EXE");
    EXPECT_STREQ(info.new_name, "SETUP-2.EXE");
    // SETUP-2.EXE has 11 characters.
    EXPECT_EQ(info.new_name_length, 11u);
    EXPECT_NE(std::string(info.producer, info.producer_length).find("korvex2"), std::string::npos) << info.producer;
    EXPECT_NE(info.new_timestamp, 0u);
    EXPECT_EQ(info.new_size, pair.neu.size());

    // The same from a file, and a file that is not there.
    TempDir dir;
    writeFile(dir.file("d.kvx"), Bytes(kvx_buffer_data(made), kvx_buffer_data(made) + kvx_buffer_size(made)));
    kvx_delta_info fromFile{};
    ASSERT_EQ(kvx_inspect_file(dir.file("d.kvx").c_str(), &fromFile), KVX_OK);
    EXPECT_STREQ(fromFile.old_name, info.old_name);
    EXPECT_STREQ(fromFile.new_name, info.new_name);
    EXPECT_STREQ(fromFile.producer, info.producer);
    EXPECT_EQ(fromFile.new_crc, info.new_crc);
    EXPECT_EQ(fromFile.new_timestamp, info.new_timestamp);
    EXPECT_EQ(fromFile.chunk_count, info.chunk_count);
    // A missing file gives KVX_ERR_CANT_OPEN_DELTA, not a header problem.
    EXPECT_EQ(kvx_inspect_file(dir.file("none").c_str(), &fromFile), KVX_ERR_CANT_OPEN_DELTA);
    // A damaged header: its rule, and no names.
    Bytes damaged(kvx_buffer_data(made), kvx_buffer_data(made) + kvx_buffer_size(made));
    damaged[1] = 'W';
    // A damaged header still returns KVX_OK from inspect. The problem is reported in info.problem,
    // and no names are filled in.
    ASSERT_EQ(kvx_inspect_memory(damaged.data(), damaged.size(), &info), KVX_OK);
    EXPECT_EQ(info.problem, static_cast<int>(kvx::HeaderProblem::kBadMagic));
    EXPECT_EQ(info.old_name_length, 0u);
    kvx_buffer_free(made);
    kvx_generator_free(generator);
}

}  // namespace
