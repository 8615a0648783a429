// korply2 end to end: the built program run in a temporary directory, with
// its exact output, exit status and the files it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crc32.h"
#include "kvx_header.h"
#include "applier_cli_support.h"
#include "test_support.h"

namespace {

using namespace korply2_cli;

// ---------------------------------------------------------------- command line

TEST(Korply2Cli, WrongArgumentCountsShowTheUsageScreen) {
    // Zero and four arguments both fall outside the one to three names of the usage line; either
    // way the program prints the usage screen, exits with 0 and creates nothing.
    for (const auto& args :
         {std::vector<std::string>{}, std::vector<std::string>{"a.kvx", "b", "c", "d"}}) {
        SCOPED_TRACE(std::to_string(args.size()) + " arguments");
        TempDir dir;
        const RunResult result = korply2(args, dir.path());
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, kBanner + kUsage);
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

// The one place the whole transcript is spelt out literally; the other cases build the same text
// from kBanner, producerLine, progressBar and kClosingLine.
TEST(Korply2Cli, RebuildsNewFromStoredNamesWithTheFullTranscript) {
    TempDir dir;
    Standard s;
    writeFile(dir.file("delta.kvx"), s.delta());
    writeFile(dir.file("OLD.BIN"), s.old);

    const RunResult result = korply2({"delta.kvx"}, dir.path());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output,
              "\n"
              "KORPLY2 V1.21 --- KVX file applier\n"
              "Rebuilds a newer file from an older one and a KVX delta file\n"
              "Free software; it comes with no warranty\n"
              "\n"
              "KVX file produced by: test\n"
              "\n"
              "Working: 0% |     +     | 100%\rWorking: 0% |#####\n"
              "<Done!>\n");
    // With only the delta named, OLD.BIN and NEW.BIN come from the names stored in the delta.
    EXPECT_EQ(readFile(dir.file("NEW.BIN")), s.newBytes);
    // Exactly delta.kvx, OLD.BIN and NEW.BIN, so no other file is left behind.
    EXPECT_EQ(snapshot(dir.path()).size(), 3u);
}

// Each case starts from the standard delta and OLD, lets setup alter them, then checks the status,
// the transcript after the banner, and that the directory is unchanged apart from an expected
// NEW.BIN.
TEST(Korply2Cli, EveryErrorHasItsMessageAndExitStatus) {
    enum class NewFile {
        kNone,       // nothing appears
        kAsBuilt,    // NEW.BIN appears with the bytes the delta describes
    };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::function<void(const TempDir&)> setup;  // after delta.kvx and OLD.BIN are written
        int code;
        std::string transcript;  // behind the banner
        NewFile newFile;
    };
    Standard standard;
    const std::string producer = producerLine("test");
    // Overwrites one byte of a file in place; the offset must lie inside the file, as operator[]
    // on the vector does no bounds check.
    const auto patchFile = [](const std::string& path, std::size_t at, std::uint8_t value) {
        Bytes bytes = readFile(path);
        bytes[at] = value;
        writeFile(path, bytes);
    };
    // Cases whose transcript is the closing line alone fail before the producer line is printed:
    // the delta cannot be opened, or its magic, version or control length is refused; all the
    // others fail later.
    const std::vector<Case> cases = {
        {"no delta file",
         {"missing.kvx"},
         [](const TempDir&) {},
         2,
         kClosingLine.at(2),
         NewFile::kNone},
        {"an empty delta file",
         {"delta.kvx"},
         [](const TempDir& d) { writeFile(d.file("delta.kvx"), {}); },
         3,
         kClosingLine.at(3),
         NewFile::kNone},
        {"a delta file of a magic alone",
         {"delta.kvx"},
         [](const TempDir& d) {
             // An empty file gives 3 but these four bytes give 4, and the lower-case magic below
             // gives 3 again.
             writeFile(d.file("delta.kvx"), {'K', 'V', 'X', 0});
         },
         4,
         kClosingLine.at(4),
         NewFile::kNone},
        {"a lower-case magic",
         {"delta.kvx"},
         [&](const TempDir& d) { patchFile(d.file("delta.kvx"), 0, 'k'); },
         3,
         kClosingLine.at(3),
         NewFile::kNone},
        {"version 1.21",
         {"delta.kvx"},
         [&](const TempDir& d) { patchFile(d.file("delta.kvx"), 7, '1'); },
         4,
         kClosingLine.at(4),
         NewFile::kNone},
        {"a sixth version byte that is not 0",
         {"delta.kvx"},
         [&](const TempDir& d) { patchFile(d.file("delta.kvx"), 9, 0x7F); },
         0,
         producer + progressBar(5) + kClosingLine.at(0),
         NewFile::kAsBuilt},
        {"a different OLD",
         {"delta.kvx"},
         [&](const TempDir& d) { patchFile(d.file("OLD.BIN"), 63, 0); },
         6,
         producer + kClosingLine.at(6),
         NewFile::kNone},
        {"no OLD",
         {"delta.kvx"},
         [](const TempDir& d) { fs::remove(d.file("OLD.BIN")); },
         6,
         producer + kClosingLine.at(6),
         NewFile::kNone},
        {"no OLD where OLD was empty",
         {"delta.kvx"},
         [](const TempDir& d) {
             // The header now describes an empty OLD, and removing OLD.BIN then gives 7 instead of
             // the 6 the "no OLD" case gets with the standard header.
             Standard s(Bytes{});
             writeFile(d.file("delta.kvx"), s.delta());
             fs::remove(d.file("OLD.BIN"));
         },
         7,
         producer + kClosingLine.at(7),
         NewFile::kNone},
        {"OLD a directory where OLD was empty",
         {"delta.kvx", "folder"},
         [](const TempDir& d) {
             // The same empty-OLD header with OLD named as a directory also gives 7.
             Standard s(Bytes{});
             writeFile(d.file("delta.kvx"), s.delta());
             fs::create_directory(d.file("folder"));
         },
         7,
         producer + kClosingLine.at(7),
         NewFile::kNone},
        {"OLD missing under NEW's name in other case",
         {"delta.kvx", "gone.bin", "GONE.BIN"},
         [](const TempDir&) {},
         6,
         producer + kClosingLine.at(6),
         NewFile::kNone},
        {"NEW in a missing directory",
         {"delta.kvx", "OLD.BIN", "nowhere/NEW.BIN"},
         [](const TempDir&) {},
         8,
         producer + kClosingLine.at(8),
         NewFile::kNone},
        {"NEW a directory",
         {"delta.kvx"},
         [](const TempDir& d) { fs::create_directory(d.file("NEW.BIN")); },
         8,
         producer + kClosingLine.at(8),
         NewFile::kNone},
        {"NEW's CRC-32 differs: no NEW is left",
         {"delta.kvx"},
         [&](const TempDir& d) { patchFile(d.file("delta.kvx"), kvx::header_offset::kNewCrc, 0); },
         9,
         producer + progressBar(5) + kClosingLine.at(9),
         NewFile::kNone},
        {"the delta file a directory",
         {"folder"},
         [](const TempDir& d) { fs::create_directory(d.file("folder")); },
         2,
         kClosingLine.at(2),
         NewFile::kNone},
        {"a control stream too short for its chunks",
         {"delta.kvx"},
         [&](const TempDir& d) {
             // Setting the control length to where the name block ends leaves no room for any
             // chunk code, and this is refused with 3 before the producer line.
             Bytes bytes = standard.delta();
             patchHeader(bytes, [](kvx::KvxHeader& h) { h.controlLength = kvx::nameBlockEnd(h); });
             writeFile(d.file("delta.kvx"), bytes);
         },
         3,
         kClosingLine.at(3),
         NewFile::kNone},
        {"a delta file cut in the NotFound chunk's literal bytes",
         {"delta.kvx"},
         [&](const TempDir& d) {
             Bytes bytes = standard.delta();
             // Dropping the last byte lets three marks print before status 9; the case name places
             // that byte among the NotFound chunk's literal bytes.
             bytes.pop_back();
             writeFile(d.file("delta.kvx"), bytes);
         },
         9,
         producer + progressBar(3) + kClosingLine.at(9),
         NewFile::kNone},
        {"a delta file cut in the Partial chunk's literal bytes",
         {"delta.kvx"},
         [&](const TempDir& d) {
             Bytes bytes = standard.delta();
             // By the case names the delta ends with 2 Partial literal bytes then 8 NotFound ones,
             // so cutting 9 leaves one Partial byte and only two marks print.
             bytes.resize(bytes.size() - 9);
             writeFile(d.file("delta.kvx"), bytes);
         },
         9,
         producer + progressBar(2) + kClosingLine.at(9),
         NewFile::kNone},
        {"OLD shorter than the delta expects",
         {"delta.kvx"},
         [](const TempDir& d) {
             // The Found chunk at 40 finds nothing in a 40-byte OLD.
             Standard s(Random(51).bytes(40));
             // The header and the OLD written both use seed 51 and 40 bytes, so the OLD check
             // passes; the failure is 9 after all five marks, not the 6 of a mismatched OLD.
             writeFile(d.file("delta.kvx"), s.delta());
             writeFile(d.file("OLD.BIN"), Random(51).bytes(40));
         },
         9,
         producer + progressBar(5) + kClosingLine.at(9),
         NewFile::kNone},
    };
    // Every case gets a fresh directory with the standard delta and OLD written before setup runs,
    // so setup only needs to describe its difference.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir.file("delta.kvx"), standard.delta());
        writeFile(dir.file("OLD.BIN"), standard.old);
        c.setup(dir);
        // Taken after setup, so the comparison below catches any file the program creates, changes
        // or removes.
        const Snapshot before = snapshot(dir.path());

        const RunResult result = korply2(c.args, dir.path());
        EXPECT_EQ(result.exitCode, c.code);
        EXPECT_EQ(result.output, kBanner + c.transcript);
        Snapshot after = snapshot(dir.path());
        if (c.newFile != NewFile::kNone) {
            // ASSERT returns from the whole test function, so the remaining cases are skipped once
            // one leaves no NEW.BIN.
            ASSERT_TRUE(after.count("NEW.BIN"));
            EXPECT_EQ(readFile(dir.file("NEW.BIN")), standard.newBytes);
            // Dropping NEW.BIN lets the rest be compared with before, which also shows the inputs
            // were left untouched.
            after.erase("NEW.BIN");
        }
        EXPECT_EQ(after, before);
    }
}

// ---------------------------------------------------------------- names

TEST(Korply2Cli, MissingNamesComeFromTheDeltaAndResolveLetterCase) {
    // One delta with the standard stored names is applied under different layouts, and each case
    // names the file that should receive the new bytes.
    Standard s;
    // Another seed and another size, so a decoy or a file to be replaced can never pass for OLD or
    // the expected NEW.
    const Bytes junk = Random(52).bytes(1000);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, Bytes> files;  // besides delta.kvx
        std::string writtenNew;
    };
    // Read together: the exact stored name wins over case variants; when OLD is found only in
    // lower case, NEW follows in lower case unless one variant of it exists, which is then
    // replaced; two variants, a mixed-case OLD or a named OLD leave NEW as stored.
    const std::vector<Case> cases = {
        {"stored names as they are", {"delta.kvx"}, {{"OLD.BIN", s.old}}, "NEW.BIN"},
        {"stored names found in lower case; an existing NEW replaced",
         {"delta.kvx"},
         {{"old.bin", s.old}, {"new.bin", junk}},
         "new.bin"},
        {"the exact name before a case variant",
         {"delta.kvx"},
         {{"OLD.BIN", s.old}, {"old.bin", junk}, {"NEW.BIN", junk}, {"new.bin", junk}},
         "NEW.BIN"},
        {"two case variants of NEW: created as stored",
         {"delta.kvx"},
         {{"old.bin", s.old}, {"new.bin", junk}, {"New.Bin", junk}},
         "NEW.BIN"},
        {"OLD found in lower case, no NEW in any case: NEW created in lower case",
         {"delta.kvx"},
         {{"old.bin", s.old}},
         "new.bin"},
        {"OLD found in lower case, NEW in other case: that one replaced",
         {"delta.kvx"},
         {{"old.bin", s.old}, {"New.Bin", junk}},
         "New.Bin"},
        {"OLD found in mixed case: NEW created as stored",
         {"delta.kvx"},
         {{"Old.Bin", s.old}},
         "NEW.BIN"},
        {"OLD named in lower case: NEW created as stored",
         {"delta.kvx", "old.bin"},
         {{"old.bin", s.old}},
         "NEW.BIN"},
        {"OLD found as stored, a lower-case file beside it: NEW created as stored",
         {"delta.kvx"},
         {{"OLD.BIN", s.old}, {"old.bin", junk}},
         "NEW.BIN"},
        {"OLD named, NEW stored", {"delta.kvx", "mine.old"}, {{"mine.old", s.old}}, "NEW.BIN"},
        {"an empty argument takes no place",
         {"delta.kvx", "", "mine.old"},
         {{"mine.old", s.old}},
         "NEW.BIN"},
        {"both named",
         {"delta.kvx", "mine.old", "mine.new"},
         {{"mine.old", s.old}, {"NEW.BIN", junk}},
         "mine.new"},
    };
    // Where the file system ignores letter case, it finds the file whatever
    // case is asked for: names are compared in upper case, and cases with
    // two names that differ only in case cannot be laid out.
    const bool caseSensitive = testing_support::namesAreCaseSensitive(TempDir().path());
    // On a case-insensitive system both sides are keyed in upper case, so a name created in
    // another case still matches; on a case-sensitive one names are kept as they are.
    const auto fold = [&](const Snapshot& snap) {
        Snapshot out;
        for (const auto& [name, text] : snap) {
            out[caseSensitive ? name : testing_support::upperCase(name)] = text;
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::set<std::string> folded;
        for (const auto& file : c.files) {
            folded.insert(testing_support::upperCase(file.first));
        }
        // Fewer upper-cased names than files means two differ only in case, as old.bin and OLD.BIN
        // both fold to OLD.BIN.
        if (!caseSensitive && folded.size() < c.files.size()) {
            continue;
        }
        TempDir dir;
        writeFile(dir.file("delta.kvx"), s.delta());
        for (const auto& [name, bytes] : c.files) {
            writeFile(dir.file(name), bytes);
        }
        const Snapshot before = snapshot(dir.path());

        const RunResult result = korply2(c.args, dir.path());
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, kBanner + producerLine("test") + progressBar(5) + "<Done!>\n");
        // The result must be the earlier state with exactly writtenNew set to the new bytes:
        // decoys and OLD unchanged and no other name created.
        EXPECT_EQ(fold(snapshot(dir.path())), fold(with(before, c.writtenNew, s.newBytes)));
    }
}

// Every name here is stored in the delta, and each must be refused with 3 after the producer line,
// in the OLD position and in the NEW position.
TEST(Korply2Cli, StoredNamesMustBePlainFileNames) {
    // Each bad name has a file it could reach, so only the check stops it.
    const std::vector<std::string> badNames = {"",          ".",          "..",          "../X.BIN",
                                               "sub/X.BIN", "sub\\X.BIN", "C:X.BIN",     "z:X.BIN",
                                               "X\nBIN",    "X.BIN\x7F",  "\x1B]0;X\x07"};
    for (const bool oldNameBad : {true, false}) {
        for (const std::string& bad : badNames) {
            SCOPED_TRACE((oldNameBad ? "stored old name " : "stored new name ") +
                         testing::PrintToString(bad));
            TempDir root;
            // Running in root/work lets ../X.BIN reach root, and snapshotting root catches any
            // write above the working directory.
            const fs::path work = root.path() / "work";
            fs::create_directories(work / "sub");
            Standard s;
            s.builder.oldName = oldNameBad ? bad : "OLD.BIN";
            s.builder.newName = oldNameBad ? "NEW.BIN" : bad;
            writeFile((work / "delta.kvx").string(), s.delta());
            writeFile((work / "OLD.BIN").string(), s.old);
            // lexically_normal turns a name such as sub/X.BIN into a path under work; the empty
            // name, . and .. are skipped as no file can be written under them.
            if (oldNameBad && !bad.empty() && bad != "." && bad != "..") {
                try {
                    writeFile((work / bad).lexically_normal().string(), s.old);
                } catch (const std::runtime_error&) {
                    // A name this system refuses (a line feed on Windows):
                    // nothing for the check to stop.
                }
            }
            const Snapshot before = snapshot(root.path());

            const RunResult result = korply2({"delta.kvx"}, work);
            EXPECT_EQ(result.exitCode, 3);
            EXPECT_EQ(result.output, kBanner + producerLine("test") + kClosingLine.at(3));
            // Nothing anywhere under root may change, including any file a bad NEW name could
            // reach.
            EXPECT_EQ(snapshot(root.path()), before);
        }
    }

    // A name given on the command line makes the stored one irrelevant.
    TempDir dir;
    Standard s;
    // Both stored names would fail the check above, yet status 0 is expected because neither is
    // used when both names are given.
    s.builder.oldName = "../OLD.BIN";
    s.builder.newName = "sub/NEW.BIN";
    writeFile(dir.file("delta.kvx"), s.delta());
    writeFile(dir.file("OLD.BIN"), s.old);
    const RunResult result = korply2({"delta.kvx", "OLD.BIN", "NEW.BIN"}, dir.path());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(readFile(dir.file("NEW.BIN")), s.newBytes);
}

TEST(Korply2Cli, ProducerTextIsPrintedWithControlCharactersAsQuestionMarks) {
    struct Case {
        std::string stored;
        std::string printed;
    };
    const Case cases[] = {
        {"", ""},
        {"A\x01\x1B[31mB\x7F\xC3\xA9\t!", "A??[31mB?\xC3\xA9?!"},
        {"C1:\x9B" "2J\x80\x9F\xA0", "C1:?2J??\xA0"},  // 8-bit controls too
        {std::string(255, 'p'), std::string(255, 'p')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.stored));
        TempDir dir;
        Standard s;
        s.builder.producer = c.stored;
        writeFile(dir.file("delta.kvx"), s.delta());
        writeFile(dir.file("OLD.BIN"), s.old);

        const RunResult result = korply2({"delta.kvx"}, dir.path());
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, kBanner + producerLine(c.printed) + progressBar(5) + "<Done!>\n");
    }
}

// Each case reaches OLD by another route as NEW, and status 10 must come after the producer line
// with nothing written.
TEST(Korply2Cli, OneFileUnderTwoNamesIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string storedNewName = "NEW.BIN";
    };
    // The first case expects 10 even on a case-sensitive system, where old.bin does not exist.
    const std::vector<Case> cases = {
        {"names equal but for letter case", {"delta.kvx", "OLD.BIN", "old.bin"}},
        {"a ./ in front", {"delta.kvx", "./OLD.BIN", "OLD.BIN"}},
        {"through a directory and back", {"delta.kvx", "OLD.BIN", "sub/../OLD.BIN"}},
        {"a hard link as NEW", {"delta.kvx", "OLD.BIN", "hard.bin"}},
        {"a symbolic link as NEW", {"delta.kvx", "OLD.BIN", "soft.bin"}},
        {"a symbolic link as OLD", {"delta.kvx", "soft.bin", "OLD.BIN"}},
        {"a stored NEW name that resolves to OLD", {"delta.kvx"}, "old.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Standard s;
        s.builder.newName = c.storedNewName;
        writeFile(dir.file("delta.kvx"), s.delta());
        writeFile(dir.file("OLD.BIN"), s.old);
        fs::create_directory(dir.file("sub"));
        // The links are made for every case, even those that name neither, so each case sees the
        // same layout.
        fs::create_hard_link(dir.file("OLD.BIN"), dir.file("hard.bin"));
        std::error_code noLinks;
        // The error_code overload reports failure instead of throwing, and only the cases that
        // name soft.bin are skipped when it fails.
        fs::create_symlink("OLD.BIN", dir.file("soft.bin"), noLinks);
        if (noLinks && std::find(c.args.begin(), c.args.end(), "soft.bin") != c.args.end()) {
            continue;  // no symbolic links on this system
        }
        const Snapshot before = snapshot(dir.path());

        const RunResult result = korply2(c.args, dir.path());
        EXPECT_EQ(result.exitCode, 10);
        EXPECT_EQ(result.output, kBanner + producerLine("test") + kClosingLine.at(10));
        // No NEW, no other new file and no change to OLD or its links.
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

TEST(Korply2Cli, PathsLongerThan255CharactersWork) {
    TempDir root;
    // deep is 302 characters, so oldName is 4 + 302 + 1 + 204 = 511, above the 500 asserted below,
    // while no single component exceeds 204.
    const std::string deep =
        std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(100, 'c');
    fs::create_directories(root.path() / "old" / deep);
    // NEW goes into a separate tree, so the name count below sees only what the run wrote there.
    fs::create_directories(root.path() / "new" / deep);
    const std::string oldName = "old/" + deep + "/" + std::string(200, 'o') + ".bin";
    const std::string newName = "new/" + deep + "/" + std::string(200, 'n') + ".bin";
    const std::string kvxName = "old/" + deep + "/" + std::string(200, 'k') + ".kvx";
    ASSERT_GT(oldName.size(), 500u);

    Standard s;
    writeFile((root.path() / kvxName).string(), s.delta());
    writeFile((root.path() / oldName).string(), s.old);

    const RunResult result = korply2({kvxName, oldName, newName}, root.path());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, kBanner + producerLine("test") + progressBar(5) + "<Done!>\n");
    EXPECT_EQ(readFile((root.path() / newName).string()), s.newBytes);
    // One entry only: the NEW itself, with no other file beside it.
    EXPECT_EQ(testing_support::namesIn(root.path() / "new" / deep).size(), 1u);
}

// ---------------------------------------------------------------- damaged files

TEST(Korply2Cli, EveryDamagedByteEndsInAMessageAndLeavesNoTemporaryFile) {
    TempDir dir;
    Standard s;
    s.builder.producer = "mut";
    const Bytes delta = s.delta();
    writeFile(dir.file("OLD.BIN"), s.old);
    writeFile(dir.file("delta.kvx"), delta);
    // The undamaged delta must apply, so later failures come from the damaged byte; the NEW.BIN it
    // leaves is cleared at the top of the loop.
    ASSERT_EQ(korply2({"delta.kvx"}, dir.path()).exitCode, 0);

    const std::set<std::string> inputs = {"delta.kvx", "OLD.BIN"};
    // Every byte is XORed with 0xFF, 0x01 and 0x80, flipping all bits, the lowest bit and the
    // highest bit: three runs per byte of the delta.
    for (std::size_t at = 0; at < delta.size(); ++at) {
        for (const int change : {0xFF, 0x01, 0x80}) {
            SCOPED_TRACE("byte " + std::to_string(at) + " xor " + std::to_string(change));
            // Clears everything but the two inputs, so whatever is found afterwards was made by
            // this run.
            for (const auto& entry : fs::directory_iterator(dir.path())) {
                if (!inputs.count(entry.path().filename().string())) {
                    fs::remove_all(entry.path());
                }
            }
            Bytes damaged = delta;
            damaged[at] = static_cast<std::uint8_t>(damaged[at] ^ change);
            // Replaces delta.kvx each time, while OLD.BIN is written once and must stay intact
            // throughout.
            writeFile(dir.file("delta.kvx"), damaged);

            const RunResult result = korply2({"delta.kvx"}, dir.path());
            // A status outside the table fails here, and ASSERT ends the whole test at the first
            // such byte.
            ASSERT_TRUE(kClosingLine.count(result.exitCode)) << "exit status " << result.exitCode;
            const std::string& closing = kClosingLine.at(result.exitCode);
            ASSERT_GE(result.output.size(), closing.size());
            // Only the ending is compared, since how far the banner, producer line and progress
            // get before it depends on the damaged byte.
            EXPECT_EQ(result.output.substr(result.output.size() - closing.size()), closing);

            std::vector<fs::path> added;
            for (const auto& entry : fs::directory_iterator(dir.path())) {
                if (!inputs.count(entry.path().filename().string())) {
                    added.push_back(entry.path());
                }
            }
            // A NEW that fails its CRC-32 test is not left behind.
            const bool newWritten = result.exitCode == 0;
            // Exactly one new entry on status 0 and none for every failure status.
            ASSERT_EQ(added.size(), newWritten ? 1u : 0u) << testing::PrintToString(added);
            if (newWritten) {
                EXPECT_TRUE(fs::is_regular_file(added[0]));
                // rfind with position 0 matches only at the start, so this checks that the file's
                // name does not begin with .korply2-.
                EXPECT_NE(added[0].filename().string().rfind(".korply2-", 0), 0u) << added[0];
            }
            // OLD must be unchanged after every run, whether it succeeded or failed.
            EXPECT_EQ(readFile(dir.file("OLD.BIN")), s.old);
        }
    }
}

}  // namespace
