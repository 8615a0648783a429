// How both programs put their output in place, end to end: a rebuilt NEW
// that fails its CRC-32 test replaces nothing; korply2 --in-place; the
// permission bits a NEW gets; replacements that cannot happen, refused
// before any work.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#if KVX_LINUX_CALLS
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "applier_cli_support.h"
#include "kvx_header.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::ChildOptions;
using testing_support::DeltaBuilder;
using testing_support::Random;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::toBytes;
using testing_support::writeFile;

const std::string& kApplierBanner = korply2_cli::kBanner;
const std::string& kApplierUsage = korply2_cli::kUsage;

const std::map<int, std::string>& kApplierLine = korply2_cli::kClosingLine;
using korply2_cli::progressBar;

std::string producerLine(const std::string& producer = "test") { return korply2_cli::producerLine(producer); }

RunResult korply2(const std::vector<std::string>& args, const fs::path& directory,
                  const ChildOptions& options = {}) {
    return testing_support::runProgramWith(testing_support::korply2Path(), args, directory.string(), options);
}

RunResult korvex2(const std::vector<std::string>& args, const fs::path& directory,
                  const ChildOptions& options = {}) {
    return testing_support::runProgramWith(testing_support::korvex2Path(), args, directory.string(), options);
}

ChildOptions asNobody() {
    ChildOptions options;
    options.user = testing_support::kNobody;
    options.group = testing_support::kNoGroup;
    return options;
}

// Every entry under a directory with its permission bits and, for files,
// its bytes.
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const fs::path& root) {
    Snapshot out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).string();
        const auto bits = static_cast<unsigned>(fs::symlink_status(entry.path()).permissions());
        std::string text = std::to_string(bits) + " " + std::to_string(testing_support::ownerOf(entry.path())) + " ";
        if (entry.is_directory()) {
            text += "directory";
        } else {
            const Bytes bytes = readFile(entry.path().string());
            text += "file: " + std::string(bytes.begin(), bytes.end());
        }
        out[name] = text;
    }
    return out;
}

unsigned modeOf(const std::string& path) { return static_cast<unsigned>(fs::status(path).permissions()); }

void setMode(const std::string& path, unsigned mode) { fs::permissions(path, static_cast<fs::perms>(mode)); }

using testing_support::giveToNobody;

// OLD of 64 bytes and a delta for a NEW of 64 bytes in chunks of 16: two
// Follow chunks, new bytes, one more Follow and the closing chunk, so 5
// progress marks. The stored names are OLD.BIN and NEW.BIN unless set.
struct Fixture {
    Bytes old = Random(61).bytes(64);
    Bytes fresh = Random(62).bytes(16);
    Bytes newBytes;
    DeltaBuilder builder;

    Fixture() {
        newBytes.assign(old.begin(), old.begin() + 32);
        newBytes.insert(newBytes.end(), fresh.begin(), fresh.end());
        newBytes.insert(newBytes.end(), old.begin() + 32, old.begin() + 48);
        testing_support::describe(builder.header, old, newBytes, 16);
        builder.follow().follow().notFound().literal(fresh).follow().follow();
    }
    Bytes delta() { return builder.build(); }
    Bytes deltaWithBadNewCrc() {
        Bytes bytes = delta();
        testing_support::patchHeader(bytes, [](kvx::KvxHeader& h) { h.newCrc ^= 1; });
        return bytes;
    }
};

// Temporary files of either program anywhere under root.
std::vector<std::string> temporaryFiles(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".korply2-", 0) == 0 || name.rfind(".korvex2-", 0) == 0) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// ---------------------------------------------------------------- CRC-32 failure

// The CRC-32 of the rebuilt NEW is known before it would be renamed: on a
// mismatch the temporary file goes and what stood under NEW's name stays.
TEST(NewFailingItsCrc, LeavesWhatStoodUnderNewsNameAsItWas) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::function<void(const TempDir&)> setup;
    };
    const std::vector<Case> cases = {
        {"no NEW before", {"delta.kvx"}, [](const TempDir&) {}},
        {"a NEW from before", {"delta.kvx"},
         [](const TempDir& d) { writeFile(d.file("NEW.BIN"), toBytes("the NEW from before")); }},
        {"a NEW from before found in lower case", {"delta.kvx"},
         [](const TempDir& d) { writeFile(d.file("new.bin"), toBytes("the NEW from before")); }},
        {"a named NEW in another directory", {"delta.kvx", "OLD.BIN", "sub/out.bin"},
         [](const TempDir& d) { writeFile(d.file("sub/out.bin"), toBytes("the NEW from before")); }},
        {"a named NEW that is not there", {"delta.kvx", "OLD.BIN", "sub/out.bin"}, [](const TempDir&) {}},
        {"in place: OLD stays", {"--in-place", "delta.kvx"}, [](const TempDir&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Fixture f;
        fs::create_directory(dir.file("sub"));
        writeFile(dir.file("delta.kvx"), f.deltaWithBadNewCrc());
        writeFile(dir.file("OLD.BIN"), f.old);
        c.setup(dir);
        const Snapshot before = snapshot(dir.path());

        const RunResult r = korply2(c.args, dir.path());
        EXPECT_EQ(r.exitCode, 9);
        EXPECT_EQ(r.output, kApplierBanner + producerLine() + progressBar(5) + kApplierLine.at(9));
        EXPECT_EQ(r.errors, testing_support::crcDiffersLine("delta.kvx", f.newBytes, f.builder.header.newCrc ^ 1));
        EXPECT_EQ(snapshot(dir.path()), before);
        EXPECT_EQ(temporaryFiles(dir.path()), std::vector<std::string>{});
    }
}

// ---------------------------------------------------------------- in place

// korvex2 v1/app.bin v2/app.bin stores APP.BIN twice; applied where app.bin
// is the old version, the delta rebuilds it in place with --in-place, and
// is refused without it.
class InPlace : public ::testing::Test {
protected:
    void SetUp() override {
        Random random(71);
        v1_ = random.bytes(20000);
        v2_ = v1_;
        v2_.insert(v2_.begin() + 5000, 300, 0x5A);
        v2_.erase(v2_.begin() + 12000, v2_.begin() + 12100);
        fs::create_directories(sender_.path() / "v1");
        fs::create_directories(sender_.path() / "v2");
        writeFile(sender_.file("v1/app.bin"), v1_);
        writeFile(sender_.file("v2/app.bin"), v2_);
        dated_ = testing_support::makeLocalTime(2024, 3, 1, 12, 34, 56);
        testing_support::setFileTime(sender_.file("v2/app.bin"), dated_);
        ASSERT_EQ(korvex2({"v1/app.bin", "v2/app.bin", "app.kvx"}, sender_.path()).exitCode, 0);
        delta_ = readFile(sender_.file("app.kvx"));
    }

    // The receiving side: app.kvx and app.bin (version 1, mode 0755).
    void lay(const TempDir& dir) const {
        writeFile(dir.file("app.kvx"), delta_);
        writeFile(dir.file("app.bin"), v1_);
        setMode(dir.file("app.bin"), 0755);
    }

    // What korply2 prints when it rebuilds the same NEW under a name of its
    // own: the in-place run must print the same.
    std::string ordinaryTranscript() const {
        TempDir dir;
        lay(dir);
        const RunResult r = korply2({"app.kvx", "app.bin", "other.bin"}, dir.path());
        EXPECT_EQ(r.exitCode, 0);
        return r.output;
    }

    TempDir sender_;
    Bytes v1_;
    Bytes v2_;
    Bytes delta_;
    std::time_t dated_ = 0;
};

TEST_F(InPlace, RebuildsOldInItsPlaceWithTheSwitchAnywhere) {
    const std::string transcript = ordinaryTranscript();
    ASSERT_NE(transcript.find(producerLine("korvex2 1.21")), std::string::npos) << transcript;
    const std::vector<std::vector<std::string>> argLists = {
        {"--in-place", "app.kvx", "app.bin"},
        {"--in-place", "app.kvx"},  // OLD's stored name APP.BIN, found as app.bin
        {"app.kvx", "--in-place", "app.bin"},
        {"app.kvx", "app.bin", "--in-place"},
        {"--in-place", "app.kvx", "", "app.bin"},
    };
    for (const auto& args : argLists) {
        SCOPED_TRACE(testing::PrintToString(args));
        TempDir dir;
        lay(dir);

        const RunResult r = korply2(args, dir.path());
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.output, transcript);
        EXPECT_EQ(r.errors, "");
        EXPECT_EQ(readFile(dir.file("app.bin")), v2_);
        EXPECT_EQ(testing_support::fileTime(dir.file("app.bin")), dated_);
        if (testing_support::posixSystem()) {
            EXPECT_EQ(modeOf(dir.file("app.bin")), 0755u);
        }
        Snapshot after = snapshot(dir.path());
        EXPECT_EQ(after.size(), 2u) << testing::PrintToString(after);
    }
}

TEST_F(InPlace, EveryFailureLeavesOldUntouched) {
    const bool root = testing_support::runningAsRoot();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::function<void(const TempDir&)> setup;  // after app.kvx and app.bin are laid
        bool unprivileged;
        int exitCode;
        std::string transcript;  // behind the banner
        std::string errors;
    };
    const std::string producer = producerLine("korvex2 1.21");
    const std::vector<Case> cases = {
        {"without the switch: one name for OLD and NEW", {"app.kvx"}, [](const TempDir&) {}, false, 10,
         producer + kApplierLine.at(10),
         "korply2: the delta file stores one name for OLD and NEW: --in-place rebuilds OLD in its place\n"},
        {"OLD is not the version the delta was made from", {"--in-place", "app.kvx", "app.bin"},
         [&](const TempDir& d) { writeFile(d.file("app.bin"), v2_); }, false, 6, producer + kApplierLine.at(6), ""},
        {"a NEW name given too", {"--in-place", "app.kvx", "app.bin", "new.bin"}, [](const TempDir&) {}, false, 11,
         kApplierUsage, "korply2: --in-place writes NEW over OLD and takes no NEW name\n"},
        {"OLD's directory is not writable", {"--in-place", "app.kvx", "sub/app.bin"},
         [](const TempDir& d) {
             fs::rename(d.file("app.bin"), d.file("sub/app.bin"));
             giveToNobody(d.path());
             setMode(d.file("sub"), 0555);
         },
         true, 8, producer + kApplierLine.at(8), "korply2: sub/: Permission denied\n"},
        {"OLD is read-only", {"--in-place", "app.kvx", "app.bin"},
         [](const TempDir& d) {
             giveToNobody(d.path());
             setMode(d.file("app.bin"), 0555);
         },
         true, 8, producer + kApplierLine.at(8), "korply2: app.bin: Permission denied\n"},
        {"OLD belongs to another user in a sticky directory", {"--in-place", "app.kvx", "sub/app.bin"},
         [](const TempDir& d) {
             fs::rename(d.file("app.bin"), d.file("sub/app.bin"));
             giveToNobody(d.path());
             testing_support::setOwner(d.file("sub"), 0, 0);
             testing_support::setOwner(d.file("sub/app.bin"), 0, 0);
             setMode(d.file("sub"), 01777);
             setMode(d.file("sub/app.bin"), 0777);
         },
         true, 8, producer + kApplierLine.at(8), "korply2: sub/app.bin: Operation not permitted\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.unprivileged && !root) {
            continue;  // permissions need a user they apply to
        }
        TempDir dir;
        lay(dir);
        fs::create_directory(dir.file("sub"));
        c.setup(dir);
        const Snapshot before = snapshot(dir.path());

        const RunResult r = korply2(c.args, dir.path(), c.unprivileged ? asNobody() : ChildOptions{});
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.output, kApplierBanner + c.transcript);
        EXPECT_EQ(r.errors, c.errors);
        EXPECT_EQ(snapshot(dir.path()), before);
        EXPECT_EQ(temporaryFiles(dir.path()), std::vector<std::string>{});
    }
}

// ---------------------------------------------------------------- permissions

// A NEW that replaces a file keeps that file's permission bits; one created
// fresh gets OLD's, less the umask (never set-user-ID, set-group-ID or
// sticky bits): an executable stays executable.
TEST(NewPermissions, FromTheFileReplacedElseFromOld) {
    if (!testing_support::posixSystem()) {
        GTEST_SKIP() << "umasks and permission bits are POSIX things";
    }
    struct Case {
        const char* what;
        unsigned umask;
        unsigned oldMode;
        std::optional<unsigned> newBefore;
        bool inPlace;
        unsigned expected;
    };
    const Case cases[] = {
        {"fresh, OLD executable", 022, 0755, std::nullopt, false, 0755},
        {"fresh, OLD private, umask 077", 077, 0750, std::nullopt, false, 0700},
        {"fresh, OLD open to all, umask 022", 022, 0777, std::nullopt, false, 0755},
        {"fresh, OLD plain", 022, 0644, std::nullopt, false, 0644},
        {"fresh, OLD set-user-ID", 022, 04755, std::nullopt, false, 0755},
        {"over a NEW of 0600", 022, 0755, 0600, false, 0600},
        {"over a NEW of 0751, umask 077", 077, 0644, 0751, false, 0751},
        {"in place", 077, 0741, std::nullopt, true, 0741},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Fixture f;
        writeFile(dir.file("delta.kvx"), f.delta());
        writeFile(dir.file("OLD.BIN"), f.old);
        setMode(dir.file("OLD.BIN"), c.oldMode);
        if (c.newBefore) {
            writeFile(dir.file("NEW.BIN"), toBytes("before"));
            setMode(dir.file("NEW.BIN"), *c.newBefore);
        }
        ChildOptions options;
        options.umask = c.umask;
        const std::vector<std::string> args =
            c.inPlace ? std::vector<std::string>{"--in-place", "delta.kvx"} : std::vector<std::string>{"delta.kvx"};

        const RunResult r = korply2(args, dir.path(), options);
        ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
        const std::string rebuilt = dir.file(c.inPlace ? "OLD.BIN" : "NEW.BIN");
        EXPECT_EQ(readFile(rebuilt), f.newBytes);
        EXPECT_EQ(modeOf(rebuilt), c.expected);
    }
}

// korvex2's delta file: a replaced one keeps its bits, a fresh one gets
// 0666 less the umask.
TEST(NewPermissions, DeltaFileFromTheFileReplacedElseFromTheUmask) {
    if (!testing_support::posixSystem()) {
        GTEST_SKIP() << "umasks and permission bits are POSIX things";
    }
    struct Case {
        const char* what;
        unsigned umask;
        std::optional<unsigned> before;
        unsigned expected;
    };
    const Case cases[] = {
        {"fresh, umask 022", 022, std::nullopt, 0644},
        {"fresh, umask 027", 027, std::nullopt, 0640},
        {"over a delta of 0600", 022, 0600, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir.file("old.bin"), Random(81).bytes(300));
        writeFile(dir.file("new.bin"), Random(82).bytes(300));
        setMode(dir.file("old.bin"), 0755);
        if (c.before) {
            writeFile(dir.file("d.kvx"), toBytes("before"));
            setMode(dir.file("d.kvx"), *c.before);
        }
        ChildOptions options;
        options.umask = c.umask;
        const RunResult r = korvex2({"old.bin", "new.bin", "d.kvx"}, dir.path(), options);
        ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
        EXPECT_EQ(modeOf(dir.file("d.kvx")), c.expected);
    }
}

// ---------------------------------------------------------------- replacement refused early

const std::string kGeneratorOpening =
    "\nKORVEX2 V1.21 --- KVX file generator\n"
    "Writes a KVX delta file from an older and a newer file\n"
    "Free software; it comes with no warranty\n"
    "\n";

// What korvex2 prints of OLD.BIN and NEW.BIN before it creates the delta.
std::string generatorEcho(const std::string& delta) {
    return "OLD.BIN,NEW.BIN => " + delta + "\nChunk lenght: 16  -  Resync range: 8\nReading old file...\n";
}

// Run as an ordinary user: where the output cannot be put in place (another
// user's file in a sticky directory like /tmp, a directory that is not
// writable), both programs say so before they do any work, with the
// create message, never "corrupted"; nothing changes.
TEST(ReplacementThatCannotHappen, IsRefusedBeforeAnyWork) {
    if (!testing_support::runningAsRoot()) {
        GTEST_SKIP() << "needs root to run the programs as another user";
    }
    const std::string opening = kGeneratorOpening;
    const auto echo = generatorEcho;
    // "sticky": mode 1777 and root's, like /tmp; "ro": nobody's, mode 555.
    struct Case {
        const char* what;
        bool generator;
        std::vector<std::string> args;
        std::string target;           // the file that must stay as it was
        std::optional<unsigned> owner;  // the target's owner; nothing: no target
        int exitCode;
        std::string transcript;  // behind the banner
        std::string errors;
    };
    const std::vector<Case> cases = {
        {"korply2: another user's writable NEW in a sticky directory", false, {"delta.kvx", "OLD.BIN", "sticky/NEW.BIN"},
         "sticky/NEW.BIN", 0, 8, producerLine() + kApplierLine.at(8),
         "korply2: sticky/NEW.BIN: Operation not permitted\n"},
        {"korply2: a writable NEW in a directory that is not writable", false, {"delta.kvx", "OLD.BIN", "ro/NEW.BIN"},
         "ro/NEW.BIN", testing_support::kNobody, 8, producerLine() + kApplierLine.at(8),
         "korply2: ro/: Permission denied\n"},
        {"korply2: its own NEW in a sticky directory is replaced", false, {"delta.kvx", "OLD.BIN", "sticky/NEW.BIN"},
         "", testing_support::kNobody, 0, producerLine() + progressBar(5) + kApplierLine.at(0), ""},
        {"korvex2: another user's writable delta in a sticky directory", true, {"old.bin", "new.bin", "sticky/d.kvx"},
         "sticky/d.kvx", 0, 3, echo("STICKY/D.KVX") + "Can't create KVX file !\n",
         "korvex2: sticky/d.kvx: Operation not permitted\n"},
        {"korvex2: a writable delta in a directory that is not writable", true, {"old.bin", "new.bin", "ro/d.kvx"},
         "ro/d.kvx", testing_support::kNobody, 3, echo("RO/D.KVX") + "Can't create KVX file !\n",
         "korvex2: ro/: Permission denied\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Fixture f;
        writeFile(dir.file("delta.kvx"), f.delta());
        writeFile(dir.file("OLD.BIN"), f.old);
        writeFile(dir.file("old.bin"), f.old);
        writeFile(dir.file("new.bin"), f.newBytes);
        fs::create_directory(dir.file("sticky"));
        fs::create_directory(dir.file("ro"));
        const std::string target = c.target.empty() ? c.args.back() : c.target;
        writeFile(dir.file(target), toBytes("the file from before"));
        giveToNobody(dir.path());
        testing_support::setOwner(dir.file("sticky"), 0, 0);
        setMode(dir.file("sticky"), 01777);
        setMode(dir.file("ro"), 0555);
        testing_support::setOwner(dir.file(target), c.owner.value_or(0), 0);
        setMode(dir.file(target), 0666);
        const Snapshot before = snapshot(dir.path());

        const RunResult r = c.generator ? korvex2(c.args, dir.path(), asNobody())
                                        : korply2(c.args, dir.path(), asNobody());
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.output, (c.generator ? opening : kApplierBanner) + c.transcript);
        EXPECT_EQ(r.errors, c.errors);
        if (c.exitCode == 0) {
            EXPECT_EQ(readFile(dir.file(target)), f.newBytes);
        } else {
            EXPECT_EQ(snapshot(dir.path()), before);
        }
        EXPECT_EQ(temporaryFiles(dir.path()), std::vector<std::string>{});
    }
}

// FS_APPEND_FL or FS_IMMUTABLE_FL of a file or directory on or off; false
// where the file system keeps no such attributes or the user may not set
// them (only root may).
bool setAttribute(const std::string& path, [[maybe_unused]] int flag, [[maybe_unused]] bool on) {
#if KVX_LINUX_CALLS
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? flags | flag : flags & ~flag;
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
#else
    (void)path;
    return false;
#endif
}

#if KVX_LINUX_CALLS
constexpr bool kLinuxCalls = true;
constexpr int kAppendOnly = FS_APPEND_FL;
constexpr int kImmutable = FS_IMMUTABLE_FL;
#else
constexpr bool kLinuxCalls = false;
constexpr int kAppendOnly = 0;
constexpr int kImmutable = 0;
#endif

// Takes an attribute off again when it goes, so that the directory can be
// removed.
struct AttributeSet {
    std::string path;
    int flag;
    ~AttributeSet() { setAttribute(path, flag, false); }
};

// Where both attributes can be set and taken off: under the temporary
// directory, or, where its file system keeps none (tmpfs may not), under
// the working directory (the build tree); nothing where neither can.
std::optional<fs::path> placeForAttributes() {
    for (const fs::path& parent : {fs::temp_directory_path(), fs::current_path()}) {
        TempDir probe(parent);
        fs::create_directory(probe.file("probe"));
        bool held = true;
        for (const int flag : {kAppendOnly, kImmutable}) {
            held = held && setAttribute(probe.file("probe"), flag, true);
            setAttribute(probe.file("probe"), flag, false);
        }
        if (held) {
            return parent;
        }
    }
    return std::nullopt;
}

// An append-only or immutable directory or target cannot be replaced, not
// even by root: the rename fails. Both programs say so before any work
// (no progress, no reading NEW), with the create message and EPERM naming
// what carries the attribute; nothing changes. Linux tells these
// attributes; elsewhere this is not checked up front.
TEST(ReplacementThatCannotHappen, AppendOnlyOrImmutableIsRefusedBeforeAnyWork) {
    if (!kLinuxCalls) {
        GTEST_SKIP() << "only a build with Linux's own calls reads these attributes";
    }
    const std::optional<fs::path> parent = placeForAttributes();
    if (!parent) {
        GTEST_SKIP() << "no file system here keeps append-only and immutable attributes for this user";
    }
    struct Case {
        const char* what;
        bool generator;
        std::vector<std::string> args;
        bool targetBefore;   // the target is there before the run
        std::string marked;  // what gets the attribute
        int flag;
        std::string errors;
    };
    const std::vector<Case> cases = {
        {"korply2: NEW in an append-only directory", false, {"delta.kvx", "OLD.BIN", "sub/NEW.BIN"}, true, "sub",
         kAppendOnly, "korply2: sub/: Operation not permitted\n"},
        {"korply2: a fresh NEW in an append-only directory", false, {"delta.kvx", "OLD.BIN", "sub/NEW.BIN"}, false,
         "sub", kAppendOnly, "korply2: sub/: Operation not permitted\n"},
        {"korply2: a fresh NEW in an immutable directory", false, {"delta.kvx", "OLD.BIN", "sub/NEW.BIN"}, false,
         "sub", kImmutable, "korply2: sub/: Operation not permitted\n"},
        {"korply2: an append-only NEW", false, {"delta.kvx", "OLD.BIN", "sub/NEW.BIN"}, true, "sub/NEW.BIN",
         kAppendOnly, "korply2: sub/NEW.BIN: Operation not permitted\n"},
        {"korply2: an immutable NEW", false, {"delta.kvx", "OLD.BIN", "sub/NEW.BIN"}, true, "sub/NEW.BIN",
         kImmutable, "korply2: sub/NEW.BIN: Operation not permitted\n"},
        {"korply2: NEW in the current directory, append-only", false, {"delta.kvx"}, true, ".", kAppendOnly,
         "korply2: .: Operation not permitted\n"},
        {"korply2 --in-place: an append-only OLD", false, {"--in-place", "delta.kvx", "OLD.BIN"}, true, "OLD.BIN",
         kAppendOnly, "korply2: OLD.BIN: Operation not permitted\n"},
        {"korvex2: the delta in an append-only directory", true, {"old.bin", "new.bin", "sub/d.kvx"}, true, "sub",
         kAppendOnly, "korvex2: sub/: Operation not permitted\n"},
        {"korvex2: a fresh delta in an append-only directory", true, {"old.bin", "new.bin", "sub/d.kvx"}, false,
         "sub", kAppendOnly, "korvex2: sub/: Operation not permitted\n"},
        {"korvex2: a fresh delta in an immutable directory", true, {"old.bin", "new.bin", "sub/d.kvx"}, false, "sub",
         kImmutable, "korvex2: sub/: Operation not permitted\n"},
        {"korvex2: an append-only delta", true, {"old.bin", "new.bin", "sub/d.kvx"}, true, "sub/d.kvx", kAppendOnly,
         "korvex2: sub/d.kvx: Operation not permitted\n"},
        {"korvex2: an immutable delta", true, {"old.bin", "new.bin", "sub/d.kvx"}, true, "sub/d.kvx", kImmutable,
         "korvex2: sub/d.kvx: Operation not permitted\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir(*parent);
        Fixture f;
        writeFile(dir.file("delta.kvx"), f.delta());
        writeFile(dir.file("OLD.BIN"), f.old);
        writeFile(dir.file("old.bin"), f.old);
        writeFile(dir.file("new.bin"), f.newBytes);
        fs::create_directory(dir.file("sub"));
        const std::string target = c.args.size() == 1 ? "NEW.BIN" : c.args.back();
        if (c.targetBefore && target != "OLD.BIN") {
            writeFile(dir.file(target), toBytes("the file from before"));
        }
        const std::string marked = c.marked == "." ? dir.path().string() : dir.file(c.marked);
        ASSERT_TRUE(setAttribute(marked, c.flag, true));
        const AttributeSet unmark{marked, c.flag};
        const Snapshot before = snapshot(dir.path());

        const RunResult r = c.generator ? korvex2(c.args, dir.path()) : korply2(c.args, dir.path());
        EXPECT_EQ(r.exitCode, c.generator ? 3 : 8);
        EXPECT_EQ(r.output, c.generator ? kGeneratorOpening + generatorEcho("SUB/D.KVX") + "Can't create KVX file !\n"
                                        : kApplierBanner + producerLine() + kApplierLine.at(8));
        EXPECT_EQ(r.errors, c.errors);
        EXPECT_EQ(snapshot(dir.path()), before);
        EXPECT_EQ(temporaryFiles(dir.path()), std::vector<std::string>{});
    }
}

}  // namespace
