// korvex2 then korply2: NEW rebuilt byte for byte with its date and time,
// over a seeded table of pairs; and the exact bytes of a few tiny deltas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "kvx_header.h"
#include "test_support.h"

namespace {

using testing_support::Bytes;
using testing_support::cut;
using testing_support::join;
using testing_support::Random;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::toBytes;

// Every character that is not a hex digit is skipped, so spaces and the joins between string
// pieces carry no meaning. The digits are then read two at a time, as "0a 1F" gives 0x0A, 0x1F,
// and an unpaired last digit is dropped.
Bytes fromHex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
            digits += c;
        }
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The time stamp (bytes 20 to 23) depends on when NEW was written.
Bytes withoutTimestamp(Bytes delta) {
    // The loop stops at the end of a delta shorter than the stamp, so the comparison with the
    // fixture still runs and reports the difference.
    for (std::size_t i = kvx::header_offset::kNewTimestamp; i < kvx::header_offset::kNewTimestamp + 4 && i < delta.size(); ++i) {
        delta[i] = 0;
    }
    return delta;
}

// Bare file names in args stand for files inside dir, which is why dir's path is passed along with
// the program's.
RunResult korvex(const TempDir& dir, std::vector<std::string> args) {
    return testing_support::runProgram(testing_support::korvex2Path(), args, dir.path().string());
}

RunResult korply(const TempDir& dir, std::vector<std::string> args) {
    return testing_support::runProgram(testing_support::korply2Path(), args, dir.path().string());
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// ---------------------------------------------------------------------------
// Exact deltas of tiny pairs.

struct TinyPair {
    const char* name;
    std::string oldName;
    std::string newName;
    Bytes old;
    Bytes neu;
    std::vector<std::string> switches;
    const char* hex;  // time stamp bytes written as 00
};

// Each pair gets its own temporary directory. The generator runs twice and its two outputs must
// agree, then the applier runs on the first delta.
TEST(Delta, ExactBytesOfTinyPairs) {
    const TinyPair pairs[] = {
        {"both empty", "a.bin", "b.bin", {}, {}, {},
         "4B 56 58 00 31 2E 32 30 00 00 0C 00 00 00 00 00"
         "00 00 00 05 00 00 00 00 00 00 00 00 00 00 00 00"
         "05 10 00 00 00 00 00 4E 00 00 00 01 00 00 00 4E"
         "00 00 00 00 00 00 00 6B 6F 72 76 65 78 32 20 31"
         "2E 32 31 41 2E 42 49 4E 42 2E 42 49 4E 00"},
        // Follow, Partial 1101 with 'X', NotFound ZZZZ, Found at 12, a short
        // Follow and the closing one.
        {"all four codes", "old.txt", "new.txt", toBytes("0123456789abcdefghij"), toBytes("012345X7ZZZZcdefgh"),
         {"-C4"},
         "4B 56 58 00 31 2E 32 30 00 00 0C 29 0D 8C 63 00"
         "00 00 00 07 00 00 00 00 39 8B 6E 53 00 00 00 00"
         "07 04 00 12 00 00 00 56 00 00 00 06 00 00 00 56"
         "00 00 00 00 00 00 00 6B 6F 72 76 65 78 32 20 31"
         "2E 32 31 4F 4C 44 2E 54 58 54 4E 45 57 2E 54 58"
         "54 B8 C7 00 00 00 58 5A 5A 5A 5A"},
        // A chunk ending at OLD's end is not compared: found at 0.
        {"identical, shorter than a chunk", "a.bin", "b.bin", toBytes("ABCDEFGH"), toBytes("ABCDEFGH"), {},
         "4B 56 58 00 31 2E 32 30 00 00 0C 1C B6 DC 68 00"
         "00 00 00 05 00 00 00 00 1C B6 DC 68 00 00 00 00"
         "05 10 00 08 00 00 00 51 00 00 00 02 00 00 00 51"
         "00 00 00 00 00 00 00 6B 6F 72 76 65 78 32 20 31"
         "2E 32 31 41 2E 42 49 4E 42 2E 42 49 4E 01 00 00"
         "00"},
        {"unrelated", "a.bin", "b.bin", toBytes("abcd"), toBytes("wxyz1"), {"-C4"},
         "4B 56 58 00 31 2E 32 30 00 00 0C 11 CD 82 ED 00"
         "00 00 00 05 00 00 00 00 28 81 75 FC 00 00 00 00"
         "05 04 00 05 00 00 00 4E 00 00 00 03 00 00 00 4E"
         "00 00 00 00 00 00 00 6B 6F 72 76 65 78 32 20 31"
         "2E 32 31 41 2E 42 49 4E 42 2E 42 49 4E 0F 77 78"
         "79 7A 31"},
    };
    for (const TinyPair& p : pairs) {
        SCOPED_TRACE(p.name);
        TempDir dir;
        testing_support::writeFile(dir.file(p.oldName), p.old);
        testing_support::writeFile(dir.file(p.newName), p.neu);
        std::vector<std::string> args = p.switches;
        // The file names follow the switches in the order OLD, NEW, delta.
        args.insert(args.end(), {p.oldName, p.newName, "first.kvx"});
        RunResult r = korvex(dir, args);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const Bytes first = testing_support::readFile(dir.file("first.kvx"));
        // Only the first delta is compared with the fixture, and its stamp is zeroed first.
        EXPECT_EQ(withoutTimestamp(first), fromHex(p.hex));

        // A second run gives the same bytes, time stamp included.
        args.back() = "second.kvx";
        // Only the output name changes and NEW's time has not moved, so any difference between the
        // two deltas, stamp included, comes from the generator itself.
        r = korvex(dir, args);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(testing_support::readFile(dir.file("second.kvx")), first);

        // The exit code is not asserted here. Success is judged by the output's ending and by the
        // rebuilt bytes equalling NEW.
        r = korply(dir, {"first.kvx", p.oldName, "rebuilt"});
        EXPECT_TRUE(endsWith(r.output, "<Done!>\n")) << r.output;
        EXPECT_EQ(testing_support::readFile(dir.file("rebuilt")), p.neu);
    }
}

// ---------------------------------------------------------------------------
// Round trips over a seeded table.

struct Pair {
    std::string name;
    Bytes old;
    Bytes neu;
    // These switches go to korvex2 only; the applier is run without switches.
    std::vector<std::string> switches;
};

// Bytes with repetitions, as in text or executables: words drawn from a
// small vocabulary.
Bytes wordy(Random& random, std::size_t size) {
    static const std::string words[] = {"alpha ", "beta ", "gamma\n", "delta ", std::string(4, '\0'), "epsilon ",
                                        "zeta "};
    Bytes out;
    while (out.size() < size) {
        const std::string& w = words[random.below(7)];
        out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(size);
    return out;
}

// One random edit: insert, delete, replace, move or duplicate a stretch.
Bytes mutate(Random& random, const Bytes& in) {
    // Works on a copy and applies between one and six edits in turn. Each edit draws a position, a
    // span of 1 to 300 bytes and one of five kinds, and later edits act on the result of earlier
    // ones.
    Bytes b = in;
    const std::size_t edits = 1 + random.below(6);
    for (std::size_t e = 0; e < edits; ++e) {
        // When at is the buffer's end, end equals at, and delete, replace, move and duplicate then
        // touch nothing.
        const std::size_t at = b.empty() ? 0 : random.below(b.size() + 1);
        const std::size_t span = 1 + random.below(300);
        const std::size_t end = std::min(b.size(), at + span);
        switch (random.below(5)) {
            case 0: {
                // Insertion always adds span random bytes, even at the end of the buffer.
                const Bytes extra = random.bytes(span);
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
                break;
            }
            case 1:
                b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(end));
                break;
            case 2:
                // Overwrites one byte in every one to eight with a random value, which may equal
                // the old one.
                for (std::size_t i = at; i < end; i += 1 + random.below(8)) {
                    b[i] = static_cast<std::uint8_t>(random.next());
                }
                break;
            case 3: {
                // The stretch is taken out and put back at a position drawn within the shortened
                // buffer, which may be its old place.
                const Bytes block = cut(b, at, end);
                b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(end));
                const std::size_t to = b.empty() ? 0 : random.below(b.size() + 1);
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(to), block.begin(), block.end());
                break;
            }
            default: {
                // The stretch stays where it is and a copy goes elsewhere, so the buffer grows by
                // end minus at bytes.
                const Bytes block = cut(b, at, end);
                const std::size_t to = b.empty() ? 0 : random.below(b.size() + 1);
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(to), block.begin(), block.end());
                break;
            }
        }
    }
    return b;
}

std::vector<Pair> pairTable() {
    // The fixed seed makes the table the same on every run. Draws are consumed in order, so adding
    // or reordering a pair changes the data of every pair after it.
    Random random(20240601);
    std::vector<Pair> pairs;
    const Bytes base = random.bytes(3000);
    const Bytes text = wordy(random, 4000);

    pairs.push_back({"both empty", {}, {}, {}});
    pairs.push_back({"empty OLD", {}, random.bytes(100), {}});
    pairs.push_back({"empty NEW", random.bytes(100), {}, {}});
    pairs.push_back({"identical", base, base, {}});
    pairs.push_back({"identical, 3200 bytes", random.bytes(3200), {}, {}});
    // The bytes are drawn once for OLD and then copied, because a second draw would give different
    // bytes.
    pairs.back().neu = pairs.back().old;
    pairs.push_back({"insertion inside a chunk", base, join({cut(base, 0, 1234), random.bytes(37), cut(base, 1234, 3000)}), {}});
    pairs.push_back({"insertion of whole chunks", base, join({cut(base, 0, 1600), random.bytes(64), cut(base, 1600, 3000)}), {}});
    pairs.push_back({"deletion", base, join({cut(base, 0, 500), cut(base, 600, 3000)}), {}});
    pairs.push_back({"leading bytes deleted", base, cut(base, 7, 3000), {}});
    pairs.push_back({"trailing bytes added", base, join({base, random.bytes(21)}), {}});
    {
        Bytes changed = base;
        for (int i = 0; i < 30; ++i) {
            // Each draw flips the top bit of one byte. The same byte can be drawn twice and flip
            // back, so at most 30 bytes differ.
            std::uint8_t& byte = changed[random.below(changed.size())];
            byte = static_cast<std::uint8_t>(byte ^ 0x80);
        }
        pairs.push_back({"scattered replacements", base, changed, {}});
    }
    pairs.push_back({"halves swapped", base, join({cut(base, 1500, 3000), cut(base, 0, 1500)}), {}});
    pairs.push_back({"block moved to the end", base, join({cut(base, 500, 3000), cut(base, 0, 500)}), {}});
    pairs.push_back({"unrelated", random.bytes(2000), random.bytes(2500), {}});
    pairs.push_back({"text with edits", text, mutate(random, text), {}});
    pairs.push_back({"all zeros", Bytes(2048, 0), Bytes(3000, 0), {}});
    // OLD is always base's first 1024 bytes. The NEW sizes sit at, just under and past that
    // length, and NEW's bytes past 1024 come from base, where OLD ends.
    for (std::size_t size : {1024u, 1023u, 1025u, 1040u}) {
        Bytes neu = cut(base, 0, size);
        // A middle byte is changed, e.g. byte 511 when size is 1023, so no NEW equals OLD.
        neu[size / 2] = static_cast<std::uint8_t>(neu[size / 2] ^ 1);
        pairs.push_back({"NEW of " + std::to_string(size) + " bytes", cut(base, 0, 1024), neu, {}});
    }
    const Bytes edited = mutate(random, base);
    // All six sizes use the same OLD and edited NEW, so these pairs differ only in the switch.
    for (const char* c : {"-C4", "-C5", "-C7", "-C64", "-C255", "-C256"}) {
        pairs.push_back({std::string("chunk ") + c, base, edited, {c}});
    }
    {
        // A block moved far: found only with a wide enough window.
        const Bytes big = random.bytes(40000);
        // The 1000 bytes found at offset 30000 in OLD move to the front, and the rest keeps its
        // order but shifts by 1000.
        const Bytes moved = join({cut(big, 30000, 31000), cut(big, 0, 30000), cut(big, 31000, 40000)});
        // Each window is run with and without -F, which gives six pairs.
        for (const char* r : {"-R1", "-R4", "-R32"}) {
            pairs.push_back({std::string("block moved far, ") + r, big, moved, {r}});
            pairs.push_back({std::string("block moved far, -F ") + r, big, moved, {r, "-F"}});
        }
    }
    // Random edits with random settings.
    for (int i = 0; i < 24; ++i) {
        // One draw in four gives wordy content and the others give random bytes. The size may be
        // 0, which gives an empty OLD.
        const Bytes old = random.below(4) == 0 ? wordy(random, random.below(5000)) : random.bytes(random.below(5000));
        // The chunk switch is 4 plus the draw, so a draw of 252 gives -C256.
        std::vector<std::string> switches = {"-C" + std::to_string(4 + random.below(253)),
                                             "-R" + std::to_string(1 + random.below(32))};
        if (random.below(2) == 0) {
            switches.push_back("-F");
        }
        pairs.push_back({"random " + std::to_string(i), old, mutate(random, old), switches});
    }
    return pairs;
}

TEST(RoundTrip, RebuildsNewWithItsDateAndTime) {
    // Pairs are counted from 1, and the count feeds every field of the time so that pairs get
    // different times.
    int index = 0;
    for (const Pair& p : pairTable()) {
        ++index;
        std::string label = p.name;
        for (const std::string& s : p.switches) {
            label += " " + s;
        }
        SCOPED_TRACE(label);
        TempDir dir;
        testing_support::writeFile(dir.file("old.bin"), p.old);
        testing_support::writeFile(dir.file("new.bin"), p.neu);
        // An odd second: the delta keeps time to two seconds.
        const int second = 1 + 2 * (index % 29);
        const std::time_t when = testing_support::makeLocalTime(2000 + index % 30, 1 + index % 12, 1 + index % 28,
                                                                9 + index % 10, index % 60, second);
        // The time is set after the bytes are written, since writing changes it.
        testing_support::setFileTime(dir.file("new.bin"), when);

        std::vector<std::string> args = p.switches;
        args.insert(args.end(), {"old.bin", "new.bin", "d.kvx"});
        RunResult r = korvex(dir, args);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        ASSERT_TRUE(endsWith(r.output, "<Done!>\n")) << r.output;

        const Bytes delta = testing_support::readFile(dir.file("d.kvx"));
        const testing_support::DecodedDelta d = testing_support::decodeDelta(delta);
        // The count must match NEW's length at the chunk length the header records, so this also
        // covers pairs run with -C.
        EXPECT_EQ(d.header.chunkCount, kvx::expectedChunkCount(p.neu.size(), d.header.chunkLength));
        // The literals begin where the control block ends, which is the layout DeltaBuilder::build
        // writes too.
        EXPECT_EQ(d.header.literalOffset, d.header.controlLength);

        r = korply(dir, {"d.kvx", "old.bin", "rebuilt.bin"});
        ASSERT_TRUE(endsWith(r.output, "<Done!>\n")) << r.output;
        EXPECT_EQ(testing_support::readFile(dir.file("rebuilt.bin")), p.neu);
        // An odd second comes back one lower, so second 3 is restored as 2.
        EXPECT_EQ(testing_support::fileTime(dir.file("rebuilt.bin")), when - 1);
    }
}

// Without names the applier takes the stored ones: the names as typed on
// the generator's side, upper-cased.
TEST(RoundTrip, StoredNamesRebuildInTheApplierDirectory) {
    TempDir dir;
    Random random(99);
    const Bytes old = random.bytes(1500);
    const Bytes neu = mutate(random, old);
    testing_support::writeFile(dir.file("OLD.DAT"), old);
    testing_support::writeFile(dir.file("NEW.DAT"), neu);
    // No delta name is given. The applier is later run on NEW.KVX, the name this test expects
    // korvex2 to have used.
    ASSERT_EQ(korvex(dir, {"OLD.DAT", "NEW.DAT"}).exitCode, 0);
    // With NEW removed first, the later read can only see the file the applier wrote.
    std::filesystem::remove(dir.file("NEW.DAT"));
    const RunResult r = korply(dir, {"NEW.KVX"});
    EXPECT_TRUE(endsWith(r.output, "<Done!>\n")) << r.output;
    EXPECT_EQ(testing_support::readFile(dir.file("NEW.DAT")), neu);
}

}  // namespace
