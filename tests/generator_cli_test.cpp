// korvex2 end to end: the built program run in a temporary directory, with
// its exact output, exit code and the files it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "crc32.h"
#include "kvx_header.h"
#include "generator_cli_support.h"
#include "test_support.h"

namespace {

using namespace korvex2_cli;

// ---------------------------------------------------------------------------
// Banner and usage screen.

TEST_F(Korvex2Cli, UsageScreenForTooFewOrTooManyArguments) {
    // Each list falls outside the accepted count: none or one argument is too few, and seven or
    // eight are too many, while six arguments run normally in AcceptedSwitches. The last list
    // holds invalid switches too, yet still gets the usage screen, so the count is checked before
    // any switch is read.
    const std::vector<std::vector<std::string>> argLists = {
        {},
        {"old.bin"},
        {"-C4"},
        {"old.bin", "new.bin", "a", "b", "c", "d", "e"},
        {"-X", "-C999", "old.bin", "new.bin", "a", "b", "c", "d"},
    };
    for (const auto& args : argLists) {
        SCOPED_TRACE(std::to_string(args.size()) + " arguments");
        const RunResult r = run(args);
        // The usage screen is a normal exit with code 0, unlike the refusals and failures below,
        // which use codes 1 to 8.
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.output, kBanner + kUsage);
        // Only the fixture's two inputs remain, so the usage path creates no file.
        EXPECT_EQ(listing(), (std::set<std::string>{"old.bin", "new.bin"}));
    }
}

// A whole successful run: every line, and a delta file whose header
// describes the pair.
TEST_F(Korvex2Cli, SuccessfulRunTranscriptAndHeader) {
    // With -C4, NEW's 18 bytes make four full chunks and a 2-byte tail. "0123" follows OLD. "45X7"
    // matches 3 of 4 bytes and becomes Partial with literal X. "ZZZZ" is NotFound. "cdef" is Found
    // at OLD offset 12. "gh" follows, and a closing F makes six chunks.
    put("old.bin", toBytes("0123456789abcdefghij"));
    put("new.bin", toBytes("012345X7ZZZZcdefgh"));
    const std::time_t when = testing_support::makeLocalTime(2021, 6, 15, 13, 45, 27);
    testing_support::setFileTime(path("new.bin"), when);

    const RunResult r = run({"-C4", "-S", "old.bin", "new.bin"});
    EXPECT_EQ(r.exitCode, 0);
    // Each progress line shows the bytes of NEW done, as a share of 18, and the delta size so far.
    // Rate is that size over the NEW bytes done: 81/4 is 2025%, 86/12 is 716%, and 91/18 is 505%.
    // With no NEW bytes done yet, the rate shows 0%.
    EXPECT_EQ(r.output, kBanner + opening("OLD.BIN,NEW.BIN => NEW.KVX", 4) +
                            "Working..."
                            "\rWorking...(0%)   KVX size: 80 bytes   Rate: 0%  "
                            "\rWorking...(22%)   KVX size: 81 bytes   Rate: 2025%  "
                            "\rWorking...(44%)   KVX size: 81 bytes   Rate: 1012%  "
                            "\rWorking...(66%)   KVX size: 86 bytes   Rate: 716%  "
                            "\rWorking...(88%)   KVX size: 89 bytes   Rate: 556%  "
                            "\rWorking...(100%)   KVX size: 89 bytes   Rate: 494%  "
                            "\rWorking...(100%)   KVX size: 91 bytes   Rate: 505%  \n\n" +
                            statistics(1, 1, 3, 1) + "<Done!>\n");
    // The default delta name is NEW's base name with ".KVX", upper-cased, and it is the only file
    // added.
    EXPECT_EQ(listing(), (std::set<std::string>{"old.bin", "new.bin", "NEW.KVX"}));

    const Bytes file = get("NEW.KVX");
    // The 91 bytes are 86 bytes of header, names and control codes (controlLength), plus the 5
    // literal bytes "XZZZZ".
    ASSERT_EQ(file.size(), 91u);
    // The leading 11 bytes are compared raw, apart from decodeDelta, so a fault shared by the
    // writer and the decoder cannot pass unseen here.
    const Bytes fixed(file.begin(), file.begin() + 11);
    EXPECT_EQ(fixed, (Bytes{'K', 'V', 'X', 0, '1', '.', '2', '0', 0, 0, 12}));
    const DecodedDelta d = testing_support::decodeDelta(file);
    const kvx::KvxHeader& h = d.header;
    EXPECT_EQ(d.producer, "korvex2 1.21");
    EXPECT_EQ(d.oldName, "OLD.BIN");
    EXPECT_EQ(d.newName, "NEW.BIN");
    EXPECT_EQ(h.oldCrc, kvx::crc32String("0123456789abcdefghij"));
    EXPECT_EQ(h.newCrc, kvx::crc32String("012345X7ZZZZcdefgh"));
    EXPECT_EQ(h.auxWord1, 0u);
    EXPECT_EQ(h.auxWord2, 0u);
    EXPECT_EQ(h.auxWord3, 0u);
    EXPECT_EQ(h.chunkLength, 4);
    EXPECT_EQ(h.newSize, 18u);
    EXPECT_EQ(h.chunkCount, 6u);
    // controlLength and literalOffset are equal because the literal area begins where the control
    // stream ends, 86 bytes into the file.
    EXPECT_EQ(h.controlLength, 86u);
    EXPECT_EQ(h.literalOffset, 86u);
    // This is the packed DOS time: seconds halved in bits 0 to 4 (27 becomes 13), minutes from bit
    // 5, hours from bit 11, giving 13 + 1440 + 26624 = 28077.
    const std::uint32_t timeWord = 27 / 2 | 45 << 5 | 13 << 11;
    // The packed DOS date holds the day, the month from bit 5, and the years since 1980 from bit
    // 9: 15 + 192 + 20992 = 21199. It sits in the high half of newTimestamp.
    const std::uint32_t dateWord = 15 | 6 << 5 | (2021 - 1980) << 9;
    EXPECT_EQ(h.newTimestamp, timeWord | dateWord << 16);
    EXPECT_EQ(chunkCodes(d), "F P:1101 N @12 F*2");
    EXPECT_EQ(d.literals, toBytes("XZZZZ"));
}

// ---------------------------------------------------------------------------
// Switches.

struct RefusedSwitch {
    // The arguments given, the one line expected after the banner, and the exit code: 5 for a
    // value out of range, 6 for an unknown switch.
    std::vector<std::string> args;
    std::string message;
    int exitCode;
};

// A switch in error ends the run with one message before any file is
// touched; the switches after it are not looked at.
TEST_F(Korvex2Cli, RefusedSwitches) {
    // -C accepts 4 to 256 and -R accepts 1 to 32. A missing or non-numeric value reads as 0.
    // Values beyond int saturate to 2147483647 or -2147483648, so 2^32+16 cannot wrap into range
    // as 16. "/" and lower case are accepted, and the echo is normalised to "-C" and "-R". The
    // first bad switch by position decides the message, even after the names.
    const RefusedSwitch cases[] = {
        {{"-C", "old.bin", "new.bin"}, "Error: -C0 out of range !\n", 5},
        {{"-R", "old.bin", "new.bin"}, "Error: -R0 out of range !\n", 5},
        {{"-C3", "old.bin", "new.bin"}, "Error: -C3 out of range !\n", 5},
        {{"-C257", "old.bin", "new.bin"}, "Error: -C257 out of range !\n", 5},
        {{"-R0", "old.bin", "new.bin"}, "Error: -R0 out of range !\n", 5},
        {{"-R33", "old.bin", "new.bin"}, "Error: -R33 out of range !\n", 5},
        {{"/c300", "old.bin", "new.bin"}, "Error: -C300 out of range !\n", 5},
        {{"-r99", "old.bin", "new.bin"}, "Error: -R99 out of range !\n", 5},
        {{"-C-8", "old.bin", "new.bin"}, "Error: -C-8 out of range !\n", 5},
        {{"-Cabc", "old.bin", "new.bin"}, "Error: -C0 out of range !\n", 5},
        {{"-C99999999999", "old.bin", "new.bin"}, "Error: -C2147483647 out of range !\n", 5},
        {{"-C-99999999999", "old.bin", "new.bin"}, "Error: -C-2147483648 out of range !\n", 5},
        {{"-C4294967312", "old.bin", "new.bin"}, "Error: -C2147483647 out of range !\n", 5},  // 2^32 + 16
        {{"-R4294967297", "old.bin", "new.bin"}, "Error: -R2147483647 out of range !\n", 5},  // 2^32 + 1
        {{"-", "old.bin", "new.bin"}, "Incorrect switch '-' !\n", 6},
        {{"/", "old.bin", "new.bin"}, "Incorrect switch '/' !\n", 6},
        {{"-X", "old.bin", "new.bin"}, "Incorrect switch '-X' !\n", 6},
        {{"/xyz", "old.bin", "new.bin"}, "Incorrect switch '/xyz' !\n", 6},
        {{"-X", "-C999", "old.bin", "new.bin"}, "Incorrect switch '-X' !\n", 6},
        {{"-C999", "-X", "old.bin", "new.bin"}, "Error: -C999 out of range !\n", 5},
        {{"old.bin", "new.bin", "-Q"}, "Incorrect switch '-Q' !\n", 6},
        {{"old.bin", "new.bin", "out.kvx", "-R40"}, "Error: -R40 out of range !\n", 5},
    };
    for (const RefusedSwitch& c : cases) {
        // The first two arguments are enough to tell the cases apart in a failure trace.
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        const RunResult r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.output, kBanner + c.message);
        // A refused switch leaves no file behind.
        EXPECT_EQ(listing(), (std::set<std::string>{"old.bin", "new.bin"}));
    }
}

// One accepted switch list and the settings it should produce.
struct AcceptedSwitch {
    std::vector<std::string> switches;
    // The chunk length expected both in the opening echo and in the delta header.
    int chunk;
    // The -R value expected in the opening echo; it does not appear in the header.
    int range;
    // Whether the statistics block, recognised by its "Total:" line, should be printed.
    bool statistics;
};

TEST_F(Korvex2Cli, AcceptedSwitches) {
    // The defaults are chunk 16, range 8 and no statistics. Numbers may start with '+', spaces or
    // tabs, and text after the digits is ignored: "32k" reads as 32 and "+3x" as 3. -S turns
    // statistics on even as "-S0", and a later -C replaces an earlier one.
    const AcceptedSwitch cases[] = {
        {{}, 16, 8, false},
        {{"-C4"}, 4, 8, false},
        {{"-C256"}, 256, 8, false},
        {{"-C+32"}, 32, 8, false},
        {{"-C 32"}, 32, 8, false},
        {{"-C32k"}, 32, 8, false},
        {{"-C\t 17"}, 17, 8, false},
        {{"/c32"}, 32, 8, false},
        {{"-c5"}, 5, 8, false},
        {{"-C8", "-C12"}, 12, 8, false},  // the later one wins
        {{"-R1"}, 16, 1, false},
        {{"-R32"}, 16, 32, false},
        {{"/r+3x"}, 16, 3, false},
        {{"-F"}, 16, 8, false},
        {{"-Fx"}, 16, 8, false},
        {{"-S"}, 16, 8, true},
        {{"-S0"}, 16, 8, true},
        {{"/S"}, 16, 8, true},
        {{"-s", "-c64", "-r2"}, 64, 2, true},
    };
    for (const AcceptedSwitch& c : cases) {
        std::vector<std::string> args = c.switches;
        // The names go after the switches; SwitchPositionDoesNotMatter shows the order is free.
        args.insert(args.end(), {"old.bin", "new.bin", "out.kvx"});
        SCOPED_TRACE(c.switches.empty() ? std::string("no switch") : c.switches.front());
        const RunResult r = run(args);
        EXPECT_EQ(r.exitCode, 0) << r.errors;
        // rfind(prefix, 0) == 0 tests that the output starts with the banner and this exact
        // opening.
        EXPECT_EQ(r.output.rfind(kBanner + opening("OLD.BIN,NEW.BIN => OUT.KVX", c.chunk, c.range), 0), 0u)
            << r.output;
        EXPECT_EQ(r.output.find("    Total: ") != std::string::npos, c.statistics) << r.output;
        EXPECT_EQ(r.output.substr(r.output.size() - 8), "<Done!>\n");
        EXPECT_EQ(delta("out.kvx").header.chunkLength, c.chunk);
    }
}

// -R sets the near window to R x 512 bytes on either side of the chunk's own
// offset; -F (whatever follows the letter) turns the wide search off.
TEST_F(Korvex2Cli, ResyncRangeAndForcedResyncDecideWhatIsFound) {
    Random random(40);
    // The wide half-width is one sixteenth of OLD: 40000 / 16 = 2500, too narrow to reach the -R32
    // cases.
    const Bytes old40k = random.bytes(40000);  // wide half-width 2500
    const Bytes old64k = random.bytes(65536);  // wide half-width 4096
    // NEW is exactly one default 16-byte chunk of OLD, so the result is either one Found code or
    // one NotFound.
    auto chunkOf = [](const Bytes& b, std::size_t at) {
        return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + 16));
    };
    struct Case {
        const char* name;
        const Bytes* old;
        std::size_t chunkAt;  // NEW is this one chunk of OLD
        std::vector<std::string> switches;
        bool found;
    };
    // At NEW offset 0, -R1 lets the whole chunk lie in bytes 0 to 1023. A chunk at 1008 ends at
    // 1023 and is found; one at 1009 ends at 1024 and is missed. -R32 reaches byte 32767 the same
    // way. With 64 KiB, the wide region covers 5000, but only without -F.
    const Case cases[] = {
        {"-R1 reaches byte 1023", &old40k, 1008, {"-R1", "-F"}, true},
        {"-R1 stops before byte 1024", &old40k, 1009, {"-R1", "-F"}, false},
        {"-R2 reaches further", &old40k, 1009, {"-R2", "-F"}, true},
        {"-R32 reaches byte 32767", &old40k, 32752, {"-R32", "-F"}, true},
        {"-R32 stops before byte 32768", &old40k, 32753, {"-R32", "-F"}, false},
        {"wide search finds it", &old64k, 5000, {"-R1"}, true},
        {"-F turns the wide search off", &old64k, 5000, {"-R1", "-F"}, false},
        {"-Fx acts as -F", &old64k, 5000, {"-R1", "-Fx"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put("o.bin", *c.old);
        put("n.bin", chunkOf(*c.old, c.chunkAt));
        std::vector<std::string> args = c.switches;
        args.insert(args.end(), {"-S0", "o.bin", "n.bin", "d.kvx"});
        const RunResult r = run(args);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        // Found-plus-closing-Follow versus NotFound-plus-closing-Follow. The closing F is counted
        // as a Follow chunk.
        const std::string expected = c.found ? statistics(0, 1, 1, 0) : statistics(1, 0, 1, 0);
        EXPECT_NE(r.output.find(expected), std::string::npos) << r.output;
        // The delta's codes: "N F" when missed, or "@offset F" when found at the chunk's OLD
        // offset.
        std::string codes = "N F";
        if (c.found) {
            codes = "@";
            codes += std::to_string(c.chunkAt);
            codes += " F";
        }
        EXPECT_EQ(chunkCodes(delta("d.kvx")), codes);
    }
}

TEST_F(Korvex2Cli, SwitchPositionDoesNotMatter) {
    // The same -C32 switch before, between and after the names, each with its own delta name.
    const std::pair<std::vector<std::string>, std::string> runs[] = {
        {{"-C32", "old.bin", "new.bin", "a.kvx"}, "a.kvx"},
        {{"old.bin", "-C32", "new.bin", "b.kvx"}, "b.kvx"},
        {{"old.bin", "new.bin", "c.kvx", "-C32"}, "c.kvx"},
    };
    for (const auto& [args, deltaName] : runs) {
        const RunResult r = run(args);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output.rfind(kBanner + opening("OLD.BIN,NEW.BIN => " + upper(deltaName), 32), 0), 0u)
            << r.output;
    }
    // Byte-equal deltas show the switch position has no effect, and that the delta's own name is
    // not stored in it.
    EXPECT_EQ(get("a.kvx"), get("b.kvx"));
    EXPECT_EQ(get("a.kvx"), get("c.kvx"));
    EXPECT_EQ(delta("a.kvx").header.chunkLength, 32);
}

// ---------------------------------------------------------------------------
// File names.

TEST_F(Korvex2Cli, ThirdAndLaterNamesNameTheDelta) {
    put("one", oldBytes_);
    put("two", newBytes_);
    // With four names, the last one names the delta and "three" is never created.
    RunResult r = run({"one", "two", "three", "four"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.rfind(kBanner + opening("ONE,TWO => FOUR"), 0), 0u) << r.output;
    EXPECT_EQ(listing(), (std::set<std::string>{"old.bin", "new.bin", "one", "two", "four"}));

    r = run({"one", "two", "three"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.rfind(kBanner + opening("ONE,TWO => THREE"), 0), 0u) << r.output;
    EXPECT_TRUE(exists("three"));
    // Identical deltas from the three-name and four-name runs show the extra name only changes
    // where the delta goes.
    EXPECT_EQ(get("three"), get("four"));
}

// Without a third name the delta is NEW's base name with ".KVX", upper-cased,
// in the current directory; the stored names are name and extension only.
TEST_F(Korvex2Cli, DefaultDeltaNameAndStoredNames) {
    fs::create_directory(path("sub"));
    struct Case {
        std::string oldName;
        std::string newName;
        std::string echo;
        std::string deltaFile;
        std::string storedOld;
        std::string storedNew;
    };
    // The base name ends at the last dot, so archive.tar.gz gives ARCHIVE.TAR.KVX and README gives
    // README.KVX. Both '\\' and '/' end a directory part. The echo upper-cases the full paths,
    // while the stored names keep only the last component.
    const Case cases[] = {
        {"old.bin", "c:\\work\\new.exe", "OLD.BIN,C:\\WORK\\NEW.EXE => NEW.KVX", "NEW.KVX", "OLD.BIN", "NEW.EXE"},
        {"old.bin", "archive.tar.gz", "OLD.BIN,ARCHIVE.TAR.GZ => ARCHIVE.TAR.KVX", "ARCHIVE.TAR.KVX", "OLD.BIN",
         "ARCHIVE.TAR.GZ"},
        {"old.bin", "README", "OLD.BIN,README => README.KVX", "README.KVX", "OLD.BIN", "README"},
        {"C:\\DATA\\old.dat", "sub/Mixed.Case.bin", "C:\\DATA\\OLD.DAT,SUB/MIXED.CASE.BIN => MIXED.CASE.KVX",
         "MIXED.CASE.KVX", "OLD.DAT", "MIXED.CASE.BIN"},
    };
    std::set<std::string> inSub;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.newName);
        // put throws for a name it cannot create here, and such a case is skipped rather than
        // failed.
        try {
            put(c.oldName, oldBytes_);
            put(c.newName, newBytes_);
        } catch (const std::runtime_error&) {
            continue;  // on Windows a name like c:\work\new.exe is on another drive
        }
        const RunResult r = run({c.oldName, c.newName});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output.rfind(kBanner + opening(c.echo), 0), 0u) << r.output;
        ASSERT_TRUE(exists(c.deltaFile));
        const DecodedDelta d = delta(c.deltaFile);
        EXPECT_EQ(d.oldName, c.storedOld);
        EXPECT_EQ(d.newName, c.storedNew);
        EXPECT_EQ(d.header.oldNameLength, c.storedOld.size());
        // The delta is removed so that the next case starts clean and the final listing of sub is
        // exact.
        fs::remove(path(c.deltaFile));
        if (c.newName.rfind("sub/", 0) == 0) {
            inSub.insert(c.newName.substr(4));
        }
    }
    EXPECT_EQ(listing("sub"), inSub);
}

// Names given on the command line are used as typed, so lower-case files
// are found and a lower-case delta name is kept; the echo shows them
// upper-cased.
TEST_F(Korvex2Cli, NamesAreOpenedAsTyped) {
    const RunResult r = run({"old.bin", "new.bin", "Out.Kvx"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.rfind(kBanner + opening("OLD.BIN,NEW.BIN => OUT.KVX"), 0), 0u) << r.output;
    // The delta keeps the case it was typed in, Out.Kvx, even though the echo shows OUT.KVX.
    EXPECT_EQ(listing(), (std::set<std::string>{"old.bin", "new.bin", "Out.Kvx"}));
}

// Absolute paths are names, not switches, and a path longer than 255
// characters works as long as its last component fits.
TEST_F(Korvex2Cli, LongAndAbsolutePaths) {
    // Six components of 50 letters each add 306 characters after the temporary directory, past the
    // 255-character limit.
    std::string deep = path("");
    for (int i = 0; i < 6; ++i) {
        deep += std::string(50, static_cast<char>('a' + i)) + "/";
    }
    fs::create_directories(deep);
    ASSERT_GT(deep.size(), 300u);
    testing_support::writeFile(deep + "old.bin", oldBytes_);
    testing_support::writeFile(deep + "new.bin", newBytes_);

    RunResult r = run({deep + "old.bin", deep + "new.bin", deep + "d.kvx"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(fs::exists(deep + "d.kvx"));
    // Only the last component, upper-cased, is stored, so a long directory path has no effect on
    // the stored name.
    EXPECT_EQ(testing_support::decodeDelta(testing_support::readFile(deep + "d.kvx")).oldName, "OLD.BIN");

    r = run({deep + "old.bin", deep + "new.bin"});  // default delta: in the current directory
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(exists("NEW.KVX"));
    // A default delta lands in the current directory and matches the one written beside the inputs
    // byte for byte.
    EXPECT_EQ(get("NEW.KVX"), testing_support::readFile(deep + "d.kvx"));

    // A last component of 255 characters is stored whole.
    const std::string longName(255, 'q');
    // 255 'q's is the longest last component accepted; StoredNameLongerThan255IsRefused rejects
    // 256.
    put(longName, oldBytes_);
    r = run({longName, "new.bin", "long.kvx"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const DecodedDelta d = delta("long.kvx");
    EXPECT_EQ(d.header.oldNameLength, 255);
    EXPECT_EQ(d.oldName, std::string(255, 'Q'));
}

// Names beyond ASCII, given as absolute paths (from a drive letter on
// Windows): both programs take them as typed in UTF-8, and the delta stores
// the name's bytes with ASCII letters in upper case.
TEST_F(Korvex2Cli, NamesBeyondAsciiInAbsolutePathsRoundTrip) {
    // The path's UTF-8 text is copied into a plain std::string so it can be passed as an ordinary
    // argument.
    const auto utf8 = [](const fs::path& p) {
        const std::u8string text = p.u8string();
        return std::string(text.begin(), text.end());
    };
    const auto at = [&](const char8_t* name) { return dir_.path() / fs::path(std::u8string(name)); };
    const fs::path oldPath = at(u8"\u00dcbersicht-\u00e4lter.bin");
    const fs::path newPath = at(u8"\u65b0\u3057\u3044.bin");
    const fs::path deltaPath = at(u8"\u03b4\u03ad\u03bb\u03c4\u03b1.kvx");
    const fs::path rebuiltPath = at(u8"\u041d\u043e\u0432\u044b\u0439.bin");
    // Writing through fs::path creates the non-ASCII names from their UTF-8 form, independent of
    // the narrow code page.
    for (const auto& [where, bytes] : {std::pair{oldPath, &oldBytes_}, std::pair{newPath, &newBytes_}}) {
        std::ofstream out(where, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        ASSERT_TRUE(out.good()) << utf8(where);
    }

    RunResult r = run({utf8(oldPath), utf8(newPath), utf8(deltaPath)});
    EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
    ASSERT_TRUE(fs::exists(deltaPath));
    std::ifstream in(deltaPath, std::ios::binary);
    const Bytes written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const DecodedDelta d = testing_support::decodeDelta(written);
    // Only the final component is stored, with ASCII letters upper-cased and the other bytes left
    // as they were.
    EXPECT_EQ(d.oldName, testing_support::upperCase(utf8(oldPath.filename())));
    EXPECT_EQ(d.newName, testing_support::upperCase(utf8(newPath.filename())));

    // korply2 takes the delta, OLD and an output name. Rebuilding NEW from non-ASCII paths shows
    // that both programs agree on these names.
    r = testing_support::runProgram(testing_support::korply2Path(), {utf8(deltaPath), utf8(oldPath), utf8(rebuiltPath)},
                                    dir_.path().string());
    EXPECT_EQ(r.exitCode, 0) << r.output << r.errors;
    std::ifstream rebuilt(rebuiltPath, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(rebuilt), std::istreambuf_iterator<char>()), newBytes_);
}

TEST_F(Korvex2Cli, StoredNameLongerThan255IsRefused) {
    const std::string longName(256, 'n');
    // 256 characters, one more than the stored name length allows.
    const std::string upper(256, 'N');
    struct Case {
        std::vector<std::string> args;
        std::string echo;
    };
    // Neither n...n nor dir/ exists, yet both cases end with code 4 rather than 1 or 2. So the
    // stored-length check runs after the echo and before either input is opened.
    const Case cases[] = {
        {{longName, "new.bin", "out.kvx"}, upper + ",NEW.BIN => OUT.KVX"},
        {{"old.bin", "dir/" + longName, "out.kvx"}, "OLD.BIN,DIR/" + upper + " => OUT.KVX"},
    };
    for (const Case& c : cases) {
        const RunResult r = run(c.args);
        EXPECT_EQ(r.exitCode, 4);
        EXPECT_EQ(r.output, kBanner + opening(c.echo) + "File name too long to store (255 characters at most) !\n");
        EXPECT_EQ(listing(), (std::set<std::string>{"old.bin", "new.bin"}));
    }
}

// "-S OLD.BIN": one name and one switch pass the count test; NEW's name is
// empty, so is the default delta's base name.
TEST_F(Korvex2Cli, MissingNamesFailToOpen) {
    // A switch and one name pass the count test. NEW's name is empty, so NEW fails to open with
    // code 2.
    RunResult r = run({"-S", "old.bin"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.output, kBanner + opening("OLD.BIN, => .KVX") + "Can't open NEW file !\n");

    // With both names empty, OLD is reported with code 1, because OLD is opened before NEW.
    r = run({"-S", "-F"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, kBanner + opening(", => .KVX") + "Can't open OLD file !\n");

    // The empty argument takes no place: old.bin and new.bin still fill the OLD and NEW slots.
    r = run({"", "old.bin", "new.bin"});  // an empty argument leaves its name empty
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.rfind(kBanner + opening("OLD.BIN,NEW.BIN => NEW.KVX"), 0), 0u) << r.output;

    // Of the three runs, only the last one leaves a delta.
    EXPECT_EQ(listing(), (std::set<std::string>{"old.bin", "new.bin", "NEW.KVX"}));
}

// ---------------------------------------------------------------------------
// Failures: one message, its exit code, and no delta file left.

struct Failure {
    const char* name;
    // The arguments given, the expected echo, the one message after it, and the exit code.
    std::vector<std::string> args;
    std::string echo;
    std::string message;
    int exitCode;
};

TEST_F(Korvex2Cli, FailuresBeforeTheDeltaIsWritten) {
    fs::create_directory(path("adir"));
    // NEW.KVX holds NEW's bytes, so the last case uses it as NEW while it is also the default
    // delta name.
    put("NEW.KVX", newBytes_);
    fs::create_hard_link(path("new.bin"), path("link.bin"));
    std::error_code noLinks;
    // Passing an error_code keeps create_symlink from throwing where links are not supported;
    // noLinks then skips the symlink case.
    fs::create_symlink("old.bin", path("sym.kvx"), noLinks);
    const std::set<std::string> before = listing();

    const std::string same = "KVX file can't be the OLD or NEW file !\n";
    // Codes are 1 when OLD can't be opened (a directory or a device counts), 2 for NEW, 3 when the
    // delta can't be created, and 8 when the delta is an input. Exit 8 is decided by file
    // identity, so ./new.bin, a hard link and a symlink are all caught.
    const Failure cases[] = {
        {"OLD missing", {"missing.bin", "new.bin"}, "MISSING.BIN,NEW.BIN => NEW.KVX", "Can't open OLD file !\n", 1},
        {"OLD a directory", {"adir", "new.bin", "o.kvx"}, "ADIR,NEW.BIN => O.KVX", "Can't open OLD file !\n", 1},
        {"OLD a device", {"/dev/null", "new.bin", "o.kvx"}, "/DEV/NULL,NEW.BIN => O.KVX", "Can't open OLD file !\n", 1},
        {"NEW missing", {"old.bin", "missing.bin"}, "OLD.BIN,MISSING.BIN => MISSING.KVX", "Can't open NEW file !\n", 2},
        {"NEW a directory", {"old.bin", "adir"}, "OLD.BIN,ADIR => ADIR.KVX", "Can't open NEW file !\n", 2},
        {"delta directory missing", {"old.bin", "new.bin", "nodir/x.kvx"}, "OLD.BIN,NEW.BIN => NODIR/X.KVX",
         "Can't create KVX file !\n", 3},
        {"delta is a directory", {"old.bin", "new.bin", "adir"}, "OLD.BIN,NEW.BIN => ADIR", "Can't create KVX file !\n", 3},
        {"delta is OLD", {"old.bin", "new.bin", "old.bin"}, "OLD.BIN,NEW.BIN => OLD.BIN", same, 8},
        {"delta is NEW", {"old.bin", "new.bin", "new.bin"}, "OLD.BIN,NEW.BIN => NEW.BIN", same, 8},
        {"delta is NEW by another path", {"old.bin", "new.bin", "./new.bin"}, "OLD.BIN,NEW.BIN => ./NEW.BIN", same, 8},
        {"delta is a hard link to NEW", {"old.bin", "new.bin", "link.bin"}, "OLD.BIN,NEW.BIN => LINK.BIN", same, 8},
        {"delta is a symlink to OLD", {"old.bin", "new.bin", "sym.kvx"}, "OLD.BIN,NEW.BIN => SYM.KVX", same, 8},
        {"default delta is NEW", {"old.bin", "NEW.KVX"}, "OLD.BIN,NEW.KVX => NEW.KVX", same, 8},
    };
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.name);
        if (noLinks && c.args.back() == "sym.kvx") {
            continue;  // no symbolic links on this system
        }
        const RunResult r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.output, kBanner + opening(c.echo) + c.message);
        // Every file, including NEW.KVX, keeps its content. So a refused delta is never truncated
        // before the check.
        EXPECT_EQ(listing(), before);
        EXPECT_EQ(get("old.bin"), oldBytes_);
        EXPECT_EQ(get("new.bin"), newBytes_);
        EXPECT_EQ(get("NEW.KVX"), newBytes_);
    }
}

// A delta under another name in another directory is no input: NEW.KVX in a
// subdirectory gives a default delta NEW.KVX in the current one.
TEST_F(Korvex2Cli, DeltaNamedLikeNewElsewhereIsAllowed) {
    fs::create_directory(path("sub"));
    put("sub/NEW.KVX", newBytes_);
    // NEW is sub/NEW.KVX, but the default delta is NEW.KVX in the current directory, a different
    // file, so code 8 does not apply.
    const RunResult r = run({"old.bin", "sub/NEW.KVX"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(get("sub/NEW.KVX"), newBytes_);
    EXPECT_EQ(delta("NEW.KVX").header.newSize, newBytes_.size());
}

TEST_F(Korvex2Cli, ExistingDeltaIsReplaced) {
    ASSERT_EQ(run({"old.bin", "new.bin"}).exitCode, 0);
    const Bytes fresh = get("NEW.KVX");
    // A stale delta three times longer, filled with 0xEE. Getting exactly fresh back shows the
    // file is truncated, not overwritten in place.
    put("NEW.KVX", Bytes(fresh.size() * 3, 0xEE));
    const RunResult r = run({"old.bin", "new.bin"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(get("NEW.KVX"), fresh);
}

// Literal bytes are staged out of sight: a KVXTMP.$$$ already present is
// left alone, and no file other than the delta remains.
TEST_F(Korvex2Cli, LiteralStagingLeavesNothingBehind) {
    // A staging-named file already present, with foreign content that must survive both runs.
    put("KVXTMP.$$$", toBytes("not ours"));
    Random random(3);
    // NEW is replaced with bytes unrelated to OLD, so every byte goes through literal staging.
    put("new.bin", random.bytes(3000));  // unrelated: all literal
    fs::create_directory(path("out"));

    RunResult r = run({"old.bin", "new.bin"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // The second delta goes to another directory, so staging is also tested away from the current
    // one.
    r = run({"old.bin", "new.bin", "out/d.kvx"});
    EXPECT_EQ(r.exitCode, 0) << r.output;

    EXPECT_EQ(get("KVXTMP.$$$"), toBytes("not ours"));
    EXPECT_EQ(listing(), (std::set<std::string>{"old.bin", "new.bin", "NEW.KVX", "KVXTMP.$$$", "out"}));
    EXPECT_EQ(listing("out"), (std::set<std::string>{"d.kvx"}));
    EXPECT_EQ(get("out/d.kvx"), get("NEW.KVX"));
    // The literal area holds all of NEW, in order.
    EXPECT_EQ(delta("NEW.KVX").literals, get("new.bin"));
}

}  // namespace
