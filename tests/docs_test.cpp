// The worked example in docs/FORMAT.md is what korvex2 writes today: its
// input files, its commands and its annotated hex dump are read from the
// document, korvex2 is run on them in a temporary directory, and the delta
// file it writes is compared with the dump byte for byte.
//
// The document marks each part with an HTML comment on the line before a
// fenced block:
//   <!-- example:NAME -->   + ```text     an input file, each line ending in \n
//   <!-- example:commands --> + ```sh     "touch -d 'Y-M-D h:m:s' FILE" and
//                                         "korvex2 ARGS"
//   <!-- example:NAME -->   + ```hexdump  the file korvex2 writes: lines of
//                                         "OFFSET  HH HH ... | note"
// The touch date is taken as local time, as touch takes it, so the header's
// date and time bytes (20-23) are compared too, in any time zone.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "test_support.h"

#ifndef KVX_FORMAT_DOC
#error "KVX_FORMAT_DOC (the path of docs/FORMAT.md) is set by cmake/install.cmake"
#endif

namespace {

using testing_support::Bytes;
using testing_support::TempDir;

// One line of the hex dump. The offset is read as hex from the first column. The note is the text
// after the bar, trimmed, or empty when the line has no bar. noteFor uses these to label a byte
// that differs.
struct DumpLine {
    std::size_t offset = 0;
    std::string note;
};

// Everything readExample gathers from the document. The test runs korvex2 only if problems is
// empty. touchedTime stays empty until a touch line parses. expected is the bytes of every dump
// line, joined in order.
struct Example {
    std::map<std::string, std::string> inputs;  // file name -> content
    std::string touchedFile;
    std::optional<std::time_t> touchedTime;
    std::vector<std::string> korvexArgs;
    std::string outputName;
    Bytes expected;
    std::vector<DumpLine> dumpLines;
    std::vector<std::string> problems;  // the document's own inconsistencies
};

// Strips only spaces and tabs, so a trailing \r is kept. A blank or all-space line gives "". For
// example, "  ab \t" gives "ab".
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Splitting by stream extraction treats any run of whitespace as one gap, so no empty words are
// produced.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;) {
        out.push_back(word);
    }
    return out;
}

// Accepts exactly two hex digits in either case, for example "0a" gives 10. Checking first means
// stoul gets only valid input.
bool parseHexByte(const std::string& text, std::uint8_t& value) {
    if (text.size() != 2 || !std::isxdigit(static_cast<unsigned char>(text[0])) ||
        !std::isxdigit(static_cast<unsigned char>(text[1]))) {
        return false;
    }
    value = static_cast<std::uint8_t>(std::stoul(text, nullptr, 16));
    return true;
}

// The first word of each line picks how it is read. A later touch or korvex2 line replaces what an
// earlier one set.
void readCommands(const std::vector<std::string>& lines, Example& example) {
    for (const std::string& line : lines) {
        const std::vector<std::string> parts = words(line);
        if (parts.empty()) {
            continue;
        }
        if (parts[0] == "touch") {
            int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
            char file[256] = {};
            // All seven fields must convert. The leading space skips any indentation. %255s leaves
            // room for the terminator in file[256] and stops at the first whitespace, so the file
            // name cannot contain spaces.
            if (std::sscanf(line.c_str(), " touch -d '%d-%d-%d %d:%d:%d' %255s", &year, &month,
                            &day, &hour, &minute, &second, file) != 7) {
                example.problems.push_back("unreadable touch line: " + line);
                continue;
            }
            example.touchedFile = file;
            example.touchedTime =
                testing_support::makeLocalTime(year, month, day, hour, minute, second);
        } else if (parts[0] == "korvex2") {
            // Keeps the words after the program name; for example "korvex2 A B" gives {"A", "B"}.
            example.korvexArgs.assign(parts.begin() + 1, parts.end());
        } else {
            example.problems.push_back("unknown command: " + line);
        }
    }
}

// Each dump line must start where the previous one ended. With 16 bytes already read, the next
// line must be at offset 0010; a gap or overlap becomes a problem, and reading goes on.
void readDump(const std::vector<std::string>& lines, Example& example) {
    for (const std::string& line : lines) {
        const auto bar = line.find('|');
        const std::vector<std::string> parts = words(line.substr(0, bar));
        if (parts.empty()) {
            continue;
        }
        // The offset column is hex, so "0010" means 16.
        const std::size_t offset = std::stoul(parts[0], nullptr, 16);
        if (offset != example.expected.size()) {
            example.problems.push_back("dump line at offset " + parts[0] + " follows " +
                                       std::to_string(example.expected.size()) + " bytes");
        }
        // The line is recorded even if some of its bytes fail to parse, so noteFor can still name
        // it.
        example.dumpLines.push_back({offset, bar == std::string::npos ? "" : trim(line.substr(bar + 1))});
        for (std::size_t i = 1; i < parts.size(); ++i) {
            std::uint8_t value = 0;
            if (!parseHexByte(parts[i], value)) {
                example.problems.push_back("not a hex byte: '" + parts[i] + "' in: " + line);
                // The bad word is skipped, so the byte count falls behind and the next line's
                // offset is reported as well.
                continue;
            }
            example.expected.push_back(value);
        }
    }
}

// Reads the document one line at a time. A marker sets the pending name, and the next fence opens
// a block that runs to the closing fence. Clearing pending after each block means fences without a
// marker are ignored. If the document cannot be read, the result has one problem and no parts.
Example readExample(const std::string& path) {
    Example example;
    std::ifstream in(path);
    if (!in) {
        example.problems.push_back("cannot read " + path);
        return example;
    }
    const std::string marker = "<!-- example:";
    std::string pending;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(marker, 0) == 0) {
            const auto end = line.find(" -->");
            // Takes the name up to " -->", or the rest of the line if there is no closer.
            pending = line.substr(marker.size(), end == std::string::npos ? std::string::npos
                                                                          : end - marker.size());
            continue;
        }
        // Lines between a marker and its fence are skipped, but pending is kept.
        if (pending.empty() || line.rfind("```", 0) != 0) {
            continue;
        }
        // The info string after the backticks, so "```hexdump" gives "hexdump". The commands block
        // is chosen by its name; the dump is chosen by its info string. Every other block is an
        // input file.
        const std::string info = trim(line.substr(3));
        std::vector<std::string> block;
        // Stops at the closing fence or at the end of the file.
        while (std::getline(in, line) && line.rfind("```", 0) != 0) {
            block.push_back(line);
        }
        if (pending == "commands") {
            readCommands(block, example);
        } else if (info == "hexdump") {
            // The dump's name is the file korvex2 should write. A second dump would replace the
            // name and add its bytes to expected.
            example.outputName = pending;
            readDump(block, example);
        } else {
            std::string content;
            for (const std::string& text : block) {
                // Every line gets its \n, the last one too, as the format requires.
                content += text + "\n";
            }
            example.inputs[pending] = content;
        }
        pending.clear();
    }
    return example;
}

// Sixteen bytes per line, each line headed by its offset in four hex digits. For example, 20 bytes
// give a line at 0000 and a line at 0010 holding 4 bytes.
std::string hexDump(const Bytes& bytes) {
    std::string out;
    char text[24];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0) {
            std::snprintf(text, sizeof text, "%s%04zX ", i == 0 ? "" : "\n", i);
            out += text;
        }
        std::snprintf(text, sizeof text, " %02X", bytes[i]);
        out += text;
    }
    return out;
}

// The note of the dump line that holds the byte at this offset.
std::string noteFor(const Example& example, std::size_t offset) {
    // Keeps the last line at or below the offset, which is right because readDump has checked that
    // offsets ascend. With lines at 0 and 16, byte 20 gets the note of the line at 16.
    std::string note;
    for (const DumpLine& line : example.dumpLines) {
        if (line.offset <= offset) {
            note = line.note;
        }
    }
    return note;
}

TEST(FormatDocument, WorkedExampleIsWhatKorvex2Writes) {
    const Example example = readExample(KVX_FORMAT_DOC);
    for (const std::string& problem : example.problems) {
        ADD_FAILURE() << "docs/FORMAT.md: " << problem;
    }
    // Every document problem is reported before the test stops.
    ASSERT_TRUE(example.problems.empty());
    ASSERT_FALSE(example.inputs.empty()) << "no input files in the example";
    ASSERT_FALSE(example.korvexArgs.empty()) << "no korvex2 command in the example";
    ASSERT_TRUE(example.touchedTime.has_value()) << "no touch line giving NEW's date";
    // The touch line must name an input file, so that setFileTime has a file that exists.
    ASSERT_EQ(example.inputs.count(example.touchedFile), 1u)
        << "the touch line names " << example.touchedFile << ", not an input file";
    ASSERT_FALSE(example.outputName.empty()) << "no hex dump in the example";

    TempDir dir;
    for (const auto& [name, content] : example.inputs) {
        testing_support::writeFile(dir.file(name), testing_support::toBytes(content));
    }
    // The time is set after all files are written, so that no later write changes it.
    testing_support::setFileTime(dir.file(example.touchedFile), *example.touchedTime);

    const auto run = testing_support::runProgram(testing_support::korvex2Path(),
                                                 example.korvexArgs, dir.path().string());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_TRUE(std::filesystem::exists(dir.file(example.outputName)))
        << "korvex2 wrote no " << example.outputName << ":\n" << run.output;
    const Bytes written = testing_support::readFile(dir.file(example.outputName));

    // Reports only the first differing byte, with its note. The length check and the two full
    // dumps below show the rest.
    for (std::size_t i = 0; i < std::min(written.size(), example.expected.size()); ++i) {
        if (written[i] != example.expected[i]) {
            char text[64];
            std::snprintf(text, sizeof text, "byte 0x%04zX: the document has %02X, korvex2 wrote %02X",
                          i, example.expected[i], written[i]);
            ADD_FAILURE() << text << " (" << noteFor(example, i) << ")";
            break;
        }
    }
    EXPECT_EQ(written.size(), example.expected.size()) << "length of " << example.outputName;
    EXPECT_TRUE(written == example.expected)
        << "korvex2 wrote:\n" << hexDump(written) << "\nthe document shows:\n" << hexDump(example.expected);
}

// The bit-order example in the prose ("`Partial` with the flags 1 1 0 1 at
// the start of a byte gives the bits 0 1 1 1 0 1, and with two zero bits
// behind them the byte 0x..") is what BitWriter packs.
TEST(FormatDocument, BitOrderExampleIsWhatTheBitWriterPacks) {
    std::ifstream in(KVX_FORMAT_DOC);
    ASSERT_TRUE(in) << "cannot read " << KVX_FORMAT_DOC;
    std::stringstream whole;
    whole << in.rdbuf();
    // One line of text, whatever the line breaks.
    const std::string text = std::regex_replace(whole.str(), std::regex("\\s+"), " ");
    // The captures are: 1 the flags, 2 the bits, 3 the padding count as a word, 4 the byte in
    // uppercase hex. "bits?" also accepts "one zero bit".
    const std::regex example(
        "`Partial` with the flags ([01](?: [01])*) at the start of a byte gives the bits ([01](?: [01])*), "
        "and with (one|two|three|four|five|six) zero bits? behind them the byte 0x([0-9A-F]{2})");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match, example)) << "no bit-order example in the document";

    const std::string flags = match[1];
    const std::string bits = match[2];
    EXPECT_EQ(bits, "0 1 " + flags) << "Partial is the code bits 0 1, then its flags";
    const std::map<std::string, int> counts = {{"one", 1}, {"two", 2}, {"three", 3},
                                               {"four", 4}, {"five", 5}, {"six", 6}};
    // at() always finds the word, because the regex allows only these six.
    const int padding = counts.at(match[3]);

    testing_support::MemoryStream stream;
    {
        kvx::BitWriter writer(stream.file());
        std::istringstream each(bits);
        int count = 0;
        // count ends as the number of bits written before the padding.
        for (int bit = 0; each >> bit; ++count) {
            writer.putBit(static_cast<std::uint8_t>(bit));
        }
        // The flags, two code bits and the padding must make exactly eight bits.
        EXPECT_EQ(count + padding, 8) << "the example should fill one byte";
        for (int i = 0; i < padding; ++i) {
            writer.putBit(0);
        }
    }
    const Bytes packed = stream.bytes();
    // Exactly one byte is expected from eight bits.
    ASSERT_EQ(packed.size(), 1u);
    EXPECT_EQ(packed[0], static_cast<std::uint8_t>(std::stoul(match[4].str(), nullptr, 16)))
        << "the document says 0x" << match[4] << "; BitWriter packs " << static_cast<int>(packed[0]);
}

}  // namespace
