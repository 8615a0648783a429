// The conventions both programs keep beyond their specified output, end to
// end: --help and --version, and after a failure's message one line on
// standard error naming the file and the system's reason, while standard
// output stays byte for byte what it was.
#include <gtest/gtest.h>


#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "applier_cli_support.h"
#include "crc32.h"
#include "generator_cli_support.h"
#include "kvx_header.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::ChildOptions;
using testing_support::DeltaBuilder;
using testing_support::Random;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::toBytes;
using testing_support::writeFile;

// The second line of every --version answer, after the program's name and version.
const std::string kLicence = "Copyright (c) the korvex2 authors; MIT licence, free software with no warranty\n";

// The usage screen, then what is ours.
const std::string kApplierHelp =
    korply2_cli::kUsage +
    "\n"
    " Also:\n"
    "\n"
    " Usage: KORPLY --in-place <KVXFile> [<OldFile>]\n"
    "           NEW replaces OLD, once it is complete and its CRC-32 checked\n"
    " Usage: KORPLY --test <KVXFile> [<OldFile>]\n"
    "           Every check of a run; NEW is rebuilt but written nowhere\n"
    " Usage: KORPLY --stdout <KVXFile> [<OldFile>]\n"
    "           NEW to standard output, everything else to standard error\n"
    " Usage: KORPLY --info [--json] <KVXFile>\n"
    "           What the KVX file says, one item a line or as JSON\n"
    " Usage: KORPLY --quiet ...\n"
    "           Nothing on standard output unless the run fails\n"
    " Usage: KORPLY --help | --version\n"
    "           This screen, or the version and the licence\n"
    "\n"
    " KVX files compressed by KORVEX -Z are taken as they are.\n"
    "\n"
    " Exit codes: 0 done, 1 out of memory, 2 can't open KVX file,\n"
    " 3 invalid KVX file, 4 version mismatch, 6 bad or incorrect OLD file,\n"
    " 7 can't open OLD file, 8 can't create NEW file, 9 NEW corrupted,\n"
    " 10 OLD and NEW the same file, 11 switches or names that don't go\n"
    " together\n"
    "\n"
    " Failures: the last line on standard output; the file and the reason\n"
    " on standard error\n";

// The usage screen, then what is ours.
const std::string kGeneratorHelp =
    korvex2_cli::kUsage +
    "\n"
    "        Also:\n"
    "         -O        = Smallest delta it can find (slower)\n"
    "         -Z[<z>]   = Compressed KVX file, zstd level (1-19)\n"
    "                     Default: 9; korply2 takes it as it is\n"
    "         --quiet   = Nothing on standard output unless the run fails\n"
    "         --help    = Shows this screen\n"
    "         --version = Shows the version and the licence\n"
    "\n"
    "        Exit codes: 0 done, 1 can't open OLD file, 2 can't open NEW file,\n"
    "         3 can't create KVX file, 4 file name too long, 5 switch value out\n"
    "         of range, 6 incorrect switch, 7 read or write error, 8 KVX file is\n"
    "         OLD or NEW, 9 file too large (4 GiB or more), 10 out of memory\n"
    "\n"
    "        Failures: the last line on standard output; the file and the reason on standard error\n";

// Picks korvex2 or korply2 by the generator flag. options can make the child run as another user
// and group or under a resource limit.
RunResult run(bool generator, const std::vector<std::string>& args, const fs::path& directory,
              const ChildOptions& options = {}) {
    return testing_support::runProgramWith(
        generator ? testing_support::korvex2Path() : testing_support::korply2Path(), args, directory.string(), options);
}

// Wherever they stand, --help and --version answer on standard output
// alone, exit 0 and touch no file.
TEST(ConventionalSwitches, HelpAndVersionOnStandardOutputWithStatus0) {
    struct Case {
        bool generator;
        std::vector<std::string> args;
        std::string output;
    };
    // --help and --version win wherever they stand: after a delta name, after file names, after a
    // valid switch and even after an unknown switch like -X. No apply or generate happens.
    const std::vector<Case> cases = {
        {false, {"--help"}, kApplierHelp},
        {false, {"--version"}, "korply2 1.21\n" + kLicence},
        {false, {"delta.kvx", "--version"}, "korply2 1.21\n" + kLicence},
        {false, {"delta.kvx", "OLD.BIN", "NEW.BIN", "--help"}, kApplierHelp},
        {false, {"--in-place", "delta.kvx", "--help"}, kApplierHelp},
        {true, {"--help"}, kGeneratorHelp},
        {true, {"--version"}, "korvex2 1.21\n" + kLicence},
        {true, {"-C8", "old.bin", "new.bin", "--version"}, "korvex2 1.21\n" + kLicence},
        {true, {"-X", "old.bin", "new.bin", "--help"}, kGeneratorHelp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.generator ? "korvex2 " : "korply2 ") + testing::PrintToString(c.args));
        // A fresh directory per case holding a valid delta and two files, so any work done by the
        // program would add an entry.
        TempDir dir;
        writeFile(dir.file("old.bin"), Random(1).bytes(100));
        writeFile(dir.file("new.bin"), Random(2).bytes(100));
        writeFile(dir.file("delta.kvx"), DeltaBuilder().follow().build());
        // Entries are counted before the run and compared after it.
        const std::size_t entries = static_cast<std::size_t>(
            std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));

        const RunResult r = run(c.generator, c.args, dir.path());
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(r.errors, "");
        EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator())),
                  entries);
    }
}

// The last line of standard output, the failure's message.
using testing_support::lastLine;

// A failure that the system explains gets one more line on standard error:
// the program, the file as named and the system's reason. A delta file's
// own faults (a CRC-32 mismatch, a damaged header) get the delta file and
// what is wrong with it; a switch out of range gets none. Standard output
// ends in the failure's message, as it always did.
TEST(ReasonLine, NamesTheFileAndTheSystemsReasonOnStandardError) {
    struct Case {
        const char* what;
        bool generator;
        std::vector<std::string> args;
        std::function<void(const TempDir&)> setup;
        int exitCode;
        std::string lastLine;
        std::string errors;
        // Marks a case that must run as the unprivileged user, because permission bits do not stop
        // root.
        bool unprivileged = false;
        // -1 means no limit; otherwise the child's file size limit in bytes.
        int fileSizeLimit = -1;
    };
    // Sets a file's permission bits to exactly these bits, replacing the ones it had.
    const auto mode = [](const TempDir& d, const char* name, unsigned bits) {
        fs::permissions(d.file(name), static_cast<fs::perms>(bits));
    };
    // Replaces delta.kvx with one whose header describes an empty OLD. A missing or directory OLD
    // then ends with exit 7 instead of 6.
    const auto emptyOld = [](const TempDir& d) {
        DeltaBuilder b;
        testing_support::describe(b.header, {}, {}, 16);
        writeFile(d.file("delta.kvx"), b.follow().build());
    };
    const auto nothing = [](const TempDir&) {};
    const Bytes old = Random(3).bytes(3000);
    Bytes neu = Random(4).bytes(3000);
    // CRC-32 of NEW with initial value 0. It builds the expected mismatch line for the case that
    // flips the lowest bit of the header's newCrc.
    const std::uint32_t neuCrc = kvx::crc32Block(neu.data(), neu.size(), 0);
    // When the fault lies with a directory, as with NEW or the delta in a missing or unwritable
    // directory, the reason line names that directory with a trailing slash, such as "nowhere/".
    // Cases whose only argument is delta.kvx fall back to OLD.BIN for OLD.
    const std::vector<Case> cases = {
        {"korply2: no delta file", false, {"missing.kvx"}, nothing, 2, "Can't open KVX file !",
         "korply2: missing.kvx: No such file or directory\n"},
        {"korply2: a damaged header", false, {"delta.kvx"},
         [](const TempDir& d) { writeFile(d.file("delta.kvx"), toBytes("KVX")); }, 4, "KVX file version mismatch !",
         "korply2: delta.kvx: another format version\n"},
        {"korply2: no OLD", false, {"delta.kvx", "gone.bin"}, nothing, 6, "Bad or incorrect OLD file !",
         "korply2: gone.bin: No such file or directory\n"},
        {"korply2: OLD a directory", false, {"delta.kvx", "sub"}, nothing, 6, "Bad or incorrect OLD file !",
         "korply2: sub: Is a directory\n"},
        {"korply2: OLD of other contents", false, {"delta.kvx"},
         [](const TempDir& d) { writeFile(d.file("OLD.BIN"), toBytes("other")); }, 6, "Bad or incorrect OLD file !", ""},
        {"korply2: no OLD where OLD was empty", false, {"delta.kvx", "gone.bin"}, emptyOld, 7,
         "Can't open OLD file !", "korply2: gone.bin: No such file or directory\n"},
        {"korply2: OLD a directory where OLD was empty", false, {"delta.kvx", "sub"}, emptyOld, 7,
         "Can't open OLD file !", "korply2: sub: Is a directory\n"},
        {"korply2: NEW in a missing directory", false, {"delta.kvx", "OLD.BIN", "nowhere/NEW.BIN"}, nothing, 8,
         "Can't create NEW file !", "korply2: nowhere/: No such file or directory\n"},
        {"korply2: NEW a directory", false, {"delta.kvx", "OLD.BIN", "sub"}, nothing, 8, "Can't create NEW file !",
         "korply2: sub: Is a directory\n"},
        {"korply2: NEW read-only", false, {"delta.kvx"},
         [&](const TempDir& d) {
             writeFile(d.file("NEW.BIN"), toBytes("before"));
             mode(d, "NEW.BIN", 0444);
         },
         8, "Can't create NEW file !", "korply2: NEW.BIN: Permission denied\n", true},
        {"korply2: NEW's directory not writable", false, {"delta.kvx", "OLD.BIN", "sub/NEW.BIN"},
         [&](const TempDir& d) { mode(d, "sub", 0555); }, 8, "Can't create NEW file !",
         "korply2: sub/: Permission denied\n", true},
        {"korply2: a write fails", false, {"delta.kvx"}, nothing, 9, "General failure: NEW file corrupted !",
         "korply2: new.bin: File too large\n", false, 100},
        {"korply2: NEW's CRC-32 differs", false, {"delta.kvx"},
         [](const TempDir& d) {
             Bytes bytes = testing_support::readFile(d.file("delta.kvx"));
             testing_support::patchHeader(bytes, [](kvx::KvxHeader& h) { h.newCrc ^= 1; });
             writeFile(d.file("delta.kvx"), bytes);
         },
         9, "General failure: NEW file corrupted !", testing_support::crcDiffersLine("delta.kvx", neu, neuCrc ^ 1)},
        {"korply2: OLD and NEW one file", false, {"delta.kvx", "OLD.BIN", "old.bin"}, nothing, 10,
         "OLD and NEW can't be the same file !", ""},
        {"korvex2: no OLD", true, {"gone.bin", "new.bin"}, nothing, 1, "Can't open OLD file !",
         "korvex2: gone.bin: No such file or directory\n"},
        {"korvex2: OLD a directory", true, {"sub", "new.bin"}, nothing, 1, "Can't open OLD file !",
         "korvex2: sub: Is a directory\n"},
        {"korvex2: OLD unreadable", true, {"old.bin", "new.bin"}, [&](const TempDir& d) { mode(d, "old.bin", 0); }, 1,
         "Can't open OLD file !", "korvex2: old.bin: Permission denied\n", true},
        {"korvex2: no NEW", true, {"old.bin", "gone.bin"}, nothing, 2, "Can't open NEW file !",
         "korvex2: gone.bin: No such file or directory\n"},
        {"korvex2: the delta's directory missing", true, {"old.bin", "new.bin", "nowhere/d.kvx"}, nothing, 3,
         "Can't create KVX file !", "korvex2: nowhere/: No such file or directory\n"},
        {"korvex2: the delta a directory", true, {"old.bin", "new.bin", "sub"}, nothing, 3,
         "Can't create KVX file !", "korvex2: sub: Is a directory\n"},
        {"korvex2: the delta read-only", true, {"old.bin", "new.bin", "d.kvx"},
         [&](const TempDir& d) {
             writeFile(d.file("d.kvx"), toBytes("before"));
             mode(d, "d.kvx", 0444);
         },
         3, "Can't create KVX file !", "korvex2: d.kvx: Permission denied\n", true},
        {"korvex2: a write fails", true, {"old.bin", "new.bin", "d.kvx"}, nothing, 7, "Can't write KVX file !",
         "korvex2: d.kvx: File too large\n", false, 100},
        {"korvex2: a switch out of range", true, {"-C3", "old.bin", "new.bin"}, nothing, 5,
         "Error: -C3 out of range !", ""},
        {"korvex2: the delta is OLD", true, {"old.bin", "new.bin", "old.bin"}, nothing, 8,
         "KVX file can't be the OLD or NEW file !", ""},
    };
    // A pair and its delta: OLD.BIN and old.bin are OLD (one file on a
    // system that ignores case is two here), new.bin NEW.
    Bytes delta;
    {
        TempDir work;
        writeFile(work.file("old.bin"), old);
        writeFile(work.file("new.bin"), neu);
        ASSERT_EQ(run(true, {"old.bin", "new.bin", "d.kvx"}, work.path()).exitCode, 0);
        delta = testing_support::readFile(work.file("d.kvx"));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Permission bits bind only an unprivileged user, whom a test run
        // as root can become; a write that fails needs a file size limit.
        if ((c.unprivileged && !testing_support::runningAsRoot()) ||
            (c.fileSizeLimit >= 0 && !testing_support::posixSystem())) {
            continue;
        }
        // Every case starts from the same files: the delta, OLD.BIN and old.bin with the same
        // bytes, new.bin and an empty sub. setup then changes one thing.
        TempDir dir;
        writeFile(dir.file("delta.kvx"), delta);
        writeFile(dir.file("OLD.BIN"), old);
        writeFile(dir.file("old.bin"), old);
        writeFile(dir.file("new.bin"), neu);
        fs::create_directory(dir.file("sub"));
        c.setup(dir);
        ChildOptions options;
        if (c.unprivileged) {
            // The directory is handed over after setup; the child then runs as kNobody in
            // kNoGroup.
            testing_support::giveToNobody(dir.path());
            options.user = testing_support::kNobody;
            options.group = testing_support::kNoGroup;
        }
        if (c.fileSizeLimit >= 0) {
            options.resource = testing_support::Limit::kFileSize;
            // 100 bytes is far below the 3000-byte NEW and its delta, so the program's large write
            // fails with the system's "File too large".
            options.limit = static_cast<std::uint64_t>(c.fileSizeLimit);
        }

        const RunResult r = run(c.generator, c.args, dir.path(), options);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.output << r.errors;
        EXPECT_EQ(lastLine(r.output), c.lastLine);
        // Standard error is compared whole, so a case expecting "" fails on any extra line.
        EXPECT_EQ(r.errors, c.errors);
    }
}

}  // namespace
