// korply2's own switches for scripts and checks (--info, --json, --test,
// --stdout, --quiet, and korvex2's --quiet), its reason lines and the
// masking of names taken from a delta file, through the built programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "applier_cli_support.h"
#include "kvx/kvx.hpp"
#include "terminal_text.h"

namespace {

using namespace korply2_cli;

// ---------------------------------------------------------------- JSON, read back

// Just enough JSON for what --json writes: objects, strings with their
// escapes, numbers, true, false and null. Every value comes back flat under
// its path ("new.crc32"); strings as their UTF-8 bytes.
class JsonReader {
public:
    // Reading starts at the first character, and at_ only moves forward; each JsonReader is meant
    // for one read() call.
    explicit JsonReader(std::string text) : text_(std::move(text)) {}

    // Succeeds only when a single value parses and nothing but white space follows it. Empty text
    // fails inside value() already, because no token is found. For "{}\n" the final skipSpace
    // passes the newline, so at_ equals the size. The second test also accepts stopping just
    // before a final '\n'.
    bool read(std::map<std::string, std::string>& out) {
        skipSpace();
        if (!value("", out)) {
            return false;
        }
        skipSpace();
        return at_ == text_.size() - (text_.back() == '\n' ? 1 : 0) || at_ == text_.size();
    }

private:
    // The cast to unsigned char keeps std::isspace defined for bytes above 0x7F, which a plain
    // char may hold as negative values.
    void skipSpace() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_])) != 0) {
            ++at_;
        }
    }
    // Skips white space first, so callers never skip it themselves. On a mismatch only that white
    // space is consumed and the character stays for the next check.
    bool take(char c) {
        skipSpace();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    static void putUtf8(std::string& out, unsigned codePoint) {
        if (codePoint < 0x80) {
            out += static_cast<char>(codePoint);
        } else if (codePoint < 0x800) {
            out += static_cast<char>(0xC0 | (codePoint >> 6));
            out += static_cast<char>(0x80 | (codePoint & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (codePoint >> 12));
            out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (codePoint & 0x3F));
        }
    }
    bool string(std::string& out) {
        if (!take('"')) {
            return false;
        }
        while (at_ < text_.size() && text_[at_] != '"') {
            const char c = text_[at_++];
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;  // raw control characters are not JSON
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            // at() throws std::out_of_range when a backslash is the last character, so the loop
            // never reads past the text; gtest reports the throw as a failure.
            const char e = text_.at(at_++);
            if (e == 'u') {
                // The four hex digits go through std::stoul; "001b" gives 0x1B, which is stored as
                // the single byte ESC.
                putUtf8(out, static_cast<unsigned>(std::stoul(text_.substr(at_, 4), nullptr, 16)));
                at_ += 4;
            } else if (e == '"' || e == '\\' || e == '/') {
                out += e;
            } else {
                return false;
            }
        }
        // If the text ends inside the string, the closing quote is missing and the read fails.
        return take('"');
    }
    // Flattens the JSON into out under dotted paths: a key inside an object is joined to its
    // parent's path with '.', so {"error":{"code":3}} stores "3" under "error.code". An empty
    // object stores nothing.
    bool value(const std::string& path, std::map<std::string, std::string>& out) {
        skipSpace();
        if (take('{')) {
            if (take('}')) {
                return true;
            }
            do {
                std::string key;
                if (!string(key) || !take(':') || !value(path.empty() ? key : path + "." + key, out)) {
                    return false;
                }
            } while (take(','));
            return take('}');
        }
        // A string is written straight into out[path]. The entry is created here even if the
        // string then fails to read.
        if (at_ < text_.size() && text_[at_] == '"') {
            return string(out[path]);
        }
        // Any other value is taken as one run of letters, digits and '-', kept as its raw text:
        // 40000, -1, true and null come back unchanged. A '.' or '+' ends the run, so "1.5" leaves
        // ".5" and the enclosing object then fails to close.
        const std::size_t start = at_;
        while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) != 0 || text_[at_] == '-')) {
            ++at_;
        }
        out[path] = text_.substr(start, at_ - start);
        // The token is stored even when it is empty, but an empty token counts as a failure.
        return at_ > start;
    }

    std::string text_;
    std::size_t at_ = 0;
};

// A JSON text that does not read records a failure that shows the whole text. The fields read so
// far are still returned, and a later at() on a missing key throws.
std::map<std::string, std::string> parsed(const std::string& json) {
    std::map<std::string, std::string> out;
    EXPECT_TRUE(JsonReader(json).read(out)) << json;
    return out;
}

// ---------------------------------------------------------------- fixtures

RunResult korvex2(const std::vector<std::string>& args, const fs::path& directory) {
    // Runs the built korvex2 with the given arguments, using that directory as its working
    // directory.
    return testing_support::runProgram(testing_support::korvex2Path(), args, directory.string());
}

// A build without libzstd has no compressed deltas to test.
const bool kCompression = kvx::compressionAvailable();

// Lists packed.kvx only when compression is built in. back() is therefore the compressed delta
// when there is one, and plain.kvx otherwise.
std::vector<std::string> deltaNames() {
    return kCompression ? std::vector<std::string>{"plain.kvx", "packed.kvx"} : std::vector<std::string>{"plain.kvx"};
}

// OLD, NEW and their deltas, plain and compressed, made by korvex2.
struct Pair {
    // Seed 71 gives the same 40000 bytes of OLD on every run.
    Bytes old = Random(71).bytes(40000);
    Bytes neu;
    // NEW is OLD with every 997th byte from offset 100 flipped by XOR 0x5A: offsets 100, 1097, …
    // up to 39980, so 41 bytes differ and the size stays 40000.
    Pair() {
        neu = old;
        for (std::size_t i = 100; i < neu.size(); i += 997) {
            neu[i] ^= 0x5A;
        }
    }
    // Builds the deltas with korvex2 and then deletes new.bin, so any NEW found later was written
    // by korply2. An ASSERT failing here returns from lay() only; the calling test carries on.
    void lay(const TempDir& dir) const {
        writeFile(dir.file("old.bin"), old);
        writeFile(dir.file("new.bin"), neu);
        ASSERT_EQ(korvex2({"old.bin", "new.bin", "plain.kvx"}, dir.path()).exitCode, 0);
        if (kCompression) {
            ASSERT_EQ(korvex2({"-Z", "old.bin", "new.bin", "packed.kvx"}, dir.path()).exitCode, 0);
        }
        fs::remove(dir.file("new.bin"));
    }
};

// ---------------------------------------------------------------- --info

TEST(Info, SaysWhatTheDeltaHoldsForPeopleAndAsJson) {
    TempDir dir;
    const Pair pair;
    pair.lay(dir);
    // Both deltas are checked against the plain file's size as content_size, so for the compressed
    // file it is the size once unpacked.
    const std::uint64_t plainSize = fs::file_size(dir.file("plain.kvx"));
    for (const std::string& name : deltaNames()) {
        SCOPED_TRACE(name);
        const bool packed = name == "packed.kvx";
        const RunResult text = korply2({"--info", name}, dir.path());
        EXPECT_EQ(text.exitCode, 0);
        EXPECT_EQ(text.errors, "");
        EXPECT_NE(text.output.find("Format version:  1.20\n"), std::string::npos) << text.output;
        EXPECT_NE(text.output.find("Producer:        korvex2 1.21\n"), std::string::npos);
        EXPECT_NE(text.output.find("OLD:             OLD.BIN, CRC-32 "), std::string::npos);
        EXPECT_NE(text.output.find("NEW:             NEW.BIN, 40000 bytes, CRC-32 "), std::string::npos);
        // 40000 bytes make 2500 whole chunks of 16, and the header counts one more.
        EXPECT_NE(text.output.find("Chunks:          2501 of 16 bytes\n"), std::string::npos);
        EXPECT_NE(text.output.find(packed ? "Compressed:      zstd, " : "Compressed:      no, "), std::string::npos);

        // The switches may come in any order, here --json before the name and --info after it.
        const RunResult json = korply2({"--json", name, "--info"}, dir.path());
        EXPECT_EQ(json.exitCode, 0);
        const auto fields = parsed(json.output);
        EXPECT_EQ(fields.at("file"), name);
        EXPECT_EQ(fields.at("compressed"), packed ? "true" : "false");
        EXPECT_EQ(fields.at("content_size"), std::to_string(plainSize));
        EXPECT_EQ(fields.at("file_size"), std::to_string(fs::file_size(dir.file(name))));
        EXPECT_EQ(fields.at("old.name"), "OLD.BIN");
        EXPECT_EQ(fields.at("new.name"), "NEW.BIN");
        EXPECT_EQ(fields.at("new.size"), "40000");
        EXPECT_EQ(fields.at("chunk_length"), "16");
        EXPECT_EQ(fields.at("producer"), "korvex2 1.21");
        // The plain file's size is made up of the control bytes, the literal bytes, 55 further
        // bytes and the 26 bytes of the three stored strings (12 + 7 + 7).
        EXPECT_EQ(std::stoull(fields.at("control_bytes")) + std::stoull(fields.at("literal_bytes")) + 55 +
                      std::string("korvex2 1.21OLD.BINNEW.BIN").size(),
                  plainSize);
    }
}

TEST(Info, DamagedCutAndMissingDeltasGiveTheirCodeAndReason) {
    TempDir dir;
    const Pair pair;
    pair.lay(dir);
    const Bytes plain = readFile(dir.file("plain.kvx"));
    // Without libzstd the plain bytes stand in here, and the compressed case is skipped below.
    const Bytes packed = kCompression ? readFile(dir.file("packed.kvx")) : plain;
    Bytes badLength = plain;
    // 300 lies outside the 4 to 256 that the reason line names.
    patchHeader(badLength, [](kvx::KvxHeader& h) { h.chunkLength = 300; });
    struct Case {
        const char* what;
        Bytes bytes;  // empty: no file
        int exitCode;
        std::string reason;
    };
    const Case cases[] = {
        {"chunk length out of range", badLength, 3, "chunk length outside 4 to 256"},
        {"plain cut to half", testing_support::cut(plain, 0, plain.size() / 2), 3,
         "control stream ends beyond the file"},
        {"compressed cut", testing_support::cut(packed, 0, packed.size() - 2), 3, "compressed delta file is cut short"},
        {"no such file", {}, 2, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!kCompression && std::string(c.what) == "compressed cut") {
            continue;
        }
        // The file left by the previous case is removed, so an empty case really has no file to
        // open.
        fs::remove(dir.file("d.kvx"));
        if (!c.bytes.empty()) {
            writeFile(dir.file("d.kvx"), c.bytes);
        }
        const RunResult text = korply2({"--info", "d.kvx"}, dir.path());
        EXPECT_EQ(text.exitCode, c.exitCode);
        // The closing line for the code goes to standard output. The reason line goes to standard
        // error with the program and file name in front.
        EXPECT_EQ(text.output, kClosingLine.at(c.exitCode));
        EXPECT_EQ(text.errors, "korply2: d.kvx: " + c.reason + "\n");
        const RunResult json = korply2({"--info", "--json", "d.kvx"}, dir.path());
        EXPECT_EQ(json.exitCode, c.exitCode);
        const auto fields = parsed(json.output);
        EXPECT_EQ(fields.at("error.code"), std::to_string(c.exitCode));
        EXPECT_EQ(fields.at("error.reason"), c.reason);
    }
}

// Names from a delta file are shown with their control characters and
// stray bytes masked, and in JSON escaped, with their bytes in hex beside.
TEST(Info, NamesFromTheDeltaAreMaskedAndEscaped) {
    TempDir dir;
    DeltaBuilder b;
    b.oldName = "a\x9b" "b\xc5\x9b";  // a stray 0x9B, then a valid "ś"
    b.newName = "new\x1b[2J";
    // An empty OLD and NEW with 16-byte chunks need just the one Follow chunk built below.
    testing_support::describe(b.header, {}, {}, 16);
    writeFile(dir.file("d.kvx"), b.follow().build());
    const RunResult text = korply2({"--info", "d.kvx"}, dir.path());
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_NE(text.output.find("OLD:             a?b\xc5\x9b, CRC-32"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("NEW:             new?[2J, 0 bytes"), std::string::npos);
    const auto fields = parsed(korply2({"--info", "--json", "d.kvx"}, dir.path()).output);
    EXPECT_EQ(fields.at("old.name"), "a\xef\xbf\xbd" "b\xc5\x9b");
    EXPECT_EQ(fields.at("old.name_hex"), "619b62c59b");
    EXPECT_EQ(fields.at("new.name"), "new\x1b[2J");

    // In a reason line too: OLD by its stored name, not there.
    const RunResult run = korply2({"d.kvx"}, dir.path());
    // Without an OLD argument korply2 looks for OLD by its stored name. No such file exists, so it
    // ends with 7, and the reason line shows the masked name.
    EXPECT_EQ(run.exitCode, 7);
    EXPECT_EQ(run.errors, "korply2: a?b\xc5\x9b: No such file or directory\n");
}

TEST(TerminalText, PrintableNameKeepsUtf8AndMasksControlsAndStrayBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain.bin", "plain.bin"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},                 // é: kept
        {"\xc5\x9b", "\xc5\x9b"},                                     // ś, whose second byte is 0x9B: kept
        {"\x9b" "31m", "?31m"},                                       // a lone CSI byte
        {"\xc2\x9b" "x", "?x"},                                       // U+009B, a C1 control
        {"a\tb\x7f", "a?b?"},                                         // C0 controls and DEL
        {"\xe0\x80\xaf", "???"},                                      // an overlong form
        {"\xed\xa0\x80", "???"},                                      // a surrogate
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                     // four bytes: kept
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(korply::printableName(in), out) << in;
    }
}

// ---------------------------------------------------------------- --test

// --test gives the exit code and transcript a real run gives, and writes
// nothing: the directory is as it was.
TEST(TestSwitch, EveryOutcomeOfARealRunWithNothingWritten) {
    // Pair is built once, but each case lays it in a fresh directory, because the setups damage
    // files.
    const Pair pair;
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after --test
        std::function<void(const TempDir&)> setup;
        int exitCode;
    };
    const auto nothing = [](const TempDir&) {};
    // The codes expected: 2 for a missing delta, 3 for a chunk length of 2 (below 4), 6 for a
    // wrong OLD and 9 for a NEW whose CRC-32 differs.
    const Case cases[] = {
        {"plain", {"plain.kvx", "old.bin"}, nothing, 0},
        {"compressed", {"packed.kvx", "old.bin"}, nothing, 0},
        {"OLD by its stored name", {"plain.kvx"},
         [&](const TempDir& d) { writeFile(d.file("OLD.BIN"), pair.old); }, 0},
        {"no delta", {"none.kvx", "old.bin"}, nothing, 2},
        {"damaged header", {"plain.kvx", "old.bin"},
         [](const TempDir& d) {
             Bytes b = readFile(d.file("plain.kvx"));
             patchHeader(b, [](kvx::KvxHeader& h) { h.chunkLength = 2; });
             writeFile(d.file("plain.kvx"), b);
         },
         3},
        {"wrong OLD", {"plain.kvx", "old.bin"}, [](const TempDir& d) { writeFile(d.file("old.bin"), toBytes("x")); },
         6},
        {"NEW's CRC-32 differs", {"plain.kvx", "old.bin"},
         [](const TempDir& d) {
             Bytes b = readFile(d.file("plain.kvx"));
             patchHeader(b, [](kvx::KvxHeader& h) { h.newCrc ^= 1; });
             writeFile(d.file("plain.kvx"), b);
         },
         9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!kCompression && std::string(c.what) == "compressed") {
            continue;
        }
        TempDir dir;
        pair.lay(dir);
        c.setup(dir);
        // The snapshot is taken after setup, so NEW.BIN or any other file that --test creates
        // shows up as a difference.
        const Snapshot before = snapshot(dir.path());
        std::vector<std::string> args = {"--test"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult checked = korply2(args, dir.path());
        EXPECT_EQ(checked.exitCode, c.exitCode) << checked.output << checked.errors;
        EXPECT_EQ(snapshot(dir.path()), before);

        // The real run, NEW by its stored name.
        const RunResult run = korply2(c.args, dir.path());
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(checked.output, run.output);
        EXPECT_EQ(checked.errors, run.errors);
    }
}

// ---------------------------------------------------------------- --stdout

TEST(StdoutSwitch, NewGoesDownThePipeAndEverythingElseToStandardError) {
    TempDir dir;
    const Pair pair;
    pair.lay(dir);
    for (const std::string& name : deltaNames()) {
        SCOPED_TRACE(name);
        const Snapshot before = snapshot(dir.path());
        // Standard output must carry exactly NEW's 40000 bytes. The banner, producer line,
        // progress bar and closing line all go to standard error.
        const RunResult run = korply2({"--stdout", name, "old.bin"}, dir.path());
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, std::string(pair.neu.begin(), pair.neu.end()));
        EXPECT_EQ(run.errors, kBanner + producerLine("korvex2 1.21") + progressBar(11) + kClosingLine.at(0));
        EXPECT_EQ(snapshot(dir.path()), before);
    }
    // A NEW that fails its CRC-32 test has gone out all the same: status 9.
    Bytes bad = readFile(dir.file("plain.kvx"));
    // Flipping the lowest bit makes the recorded CRC-32 differ from NEW's real one, while NEW's
    // bytes themselves stay right.
    patchHeader(bad, [](kvx::KvxHeader& h) { h.newCrc ^= 1; });
    writeFile(dir.file("bad.kvx"), bad);
    const RunResult run = korply2({"--stdout", "--quiet", "bad.kvx", "old.bin"}, dir.path());
    EXPECT_EQ(run.exitCode, 9);
    EXPECT_EQ(run.output, std::string(pair.neu.begin(), pair.neu.end()));
    // The recorded value is read back from the damaged header, because crcDiffersLine needs the
    // exact number now in the file.
    const std::uint32_t recorded = kvx::parseHeader([&] {
                                       kvx::HeaderBytes h{};
                                       std::copy_n(bad.begin(), h.size(), h.begin());
                                       return h;
                                   }()).newCrc;
    EXPECT_EQ(run.errors, kClosingLine.at(9) + testing_support::crcDiffersLine("bad.kvx", pair.neu, recorded));
}

// ---------------------------------------------------------------- --quiet

TEST(QuietSwitch, NothingOnStandardOutputUnlessTheRunFails) {
    TempDir dir;
    const Pair pair;
    pair.lay(dir);
    // korvex2's cases read new.bin, which lay() removed, so it is written again.
    writeFile(dir.file("new.bin"), pair.neu);
    struct Case {
        const char* what;
        bool generator;
        std::vector<std::string> args;
        int exitCode;
        std::string output;
        std::string errors;
    };
    const Case cases[] = {
        {"korply2 done", false, {"--quiet", deltaNames().back(), "old.bin", "out.bin"}, 0, "", ""},
        {"korply2 failing", false, {"plain.kvx", "--quiet", "missing.bin", "out2.bin"}, 6, kClosingLine.at(6),
         "korply2: missing.bin: No such file or directory\n"},
        {"korvex2 done", true, {"--quiet", "-O", "old.bin", "new.bin", "q.kvx"}, 0, "", ""},
        {"korvex2 failing", true, {"old.bin", "missing.bin", "--quiet"}, 2, "Can't open NEW file !\n",
         "korvex2: missing.bin: No such file or directory\n"},
        {"korvex2 out of range", true, {"--quiet", "-C300", "old.bin", "new.bin"}, 5, "Error: -C300 out of range !\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult run = c.generator ? korvex2(c.args, dir.path()) : korply2(c.args, dir.path());
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.errors, c.errors);
    }
    // The first case wrote out.bin, so a quiet run still applies the delta in full; q.kvx shows
    // the same for korvex2.
    EXPECT_EQ(readFile(dir.file("out.bin")), pair.neu);
    EXPECT_TRUE(fs::exists(dir.file("q.kvx")));
}

// ---------------------------------------------------------------- misuse and hints

TEST(Switches, ThoseThatDoNotGoTogetherEndWithStatus11AndTheirLine) {
    TempDir dir;
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--json", "d.kvx"}, "korply2: --json goes with --info\n"},
        {{"--info", "d.kvx", "old.bin"}, "korply2: --info takes the KVX file's name only\n"},
        {{"--test", "d.kvx", "old.bin", "new.bin"}, "korply2: --test and --stdout take no NEW name\n"},
        {{"--test", "--stdout", "d.kvx"}, "korply2: --info, --test, --stdout and --in-place don't go together\n"},
        {{"--in-place", "--info", "d.kvx"}, "korply2: --info, --test, --stdout and --in-place don't go together\n"},
    };
    // Joining both streams keeps the check the same whichever stream the usage goes to; the exit
    // code is 11 in every case.
    for (const auto& [args, line] : cases) {
        const RunResult run = korply2(args, dir.path());
        EXPECT_EQ(run.exitCode, 11);
        // With --stdout, standard output is NEW's alone.
        EXPECT_EQ(run.output + run.errors, kBanner + kUsage + line);
    }
}

// Cutting 10 bytes off the end leaves the header and control stream whole, so decoding runs until
// the literal bytes run out.
TEST(ReasonLines, ACutDeltaIsNamedAndNotBlamedOnNew) {
    TempDir dir;
    const Pair pair;
    pair.lay(dir);
    const Bytes plain = readFile(dir.file("plain.kvx"));
    // The literal area cut short: decoding stops where its bytes run out.
    writeFile(dir.file("cut.kvx"), testing_support::cut(plain, 0, plain.size() - 10));
    const RunResult run = korply2({"cut.kvx", "old.bin", "out.bin"}, dir.path());
    // The run ends with 9. The reason line names cut.kvx and a delta file cut short rather than a
    // CRC-32 of NEW, and no out.bin is left behind.
    EXPECT_EQ(run.exitCode, 9);
    EXPECT_EQ(run.errors, "korply2: cut.kvx: the delta file ends before the literal bytes its chunks need (cut short?)\n");
    EXPECT_FALSE(fs::exists(dir.file("out.bin")));
}

}  // namespace
