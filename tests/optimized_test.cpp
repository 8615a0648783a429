// korvex2 -O: the planner's decisions rebuild NEW under the format's own
// rules and cost what it says; the program's deltas are rebuilt exactly by
// both of korply2's decoders and are never larger than the rule-by-rule
// encoder's for the same chunk length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "apply_job.h"
#include "console_job.h"
#include "chunk_finder.h"
#include "chunk_planner.h"
#include "kvx_header.h"
#include "match_finder.h"
#include "test_support.h"

namespace {

using kvx::ChunkCode;
using testing_support::Bytes;
using testing_support::cut;
using testing_support::join;
using testing_support::Random;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::toBytes;

// Text that repeats itself, with the same lines in many places.
Bytes lines(Random& random, std::size_t size) {
    static const std::string words[] = {"return x;\n", "  if (a) {\n", "  }\n", "call(a, b);\n",
                                        "    value = 0;\n", "// note\n"};
    Bytes out;
    while (out.size() < size) {
        const std::string& w = words[random.below(6)];
        out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(size);
    return out;
}

struct Shape {
    std::string name;
    Bytes old;
    Bytes neu;
};

std::vector<Shape> shapes() {
    Random random(777);
    const Bytes base = random.bytes(6000);
    const Bytes text = lines(random, 6000);
    std::vector<Shape> out;
    out.push_back({"both empty", {}, {}});
    out.push_back({"empty OLD", {}, random.bytes(300)});
    out.push_back({"empty NEW", random.bytes(300), {}});
    out.push_back({"tiny", random.bytes(3), random.bytes(5)});
    {
        // OLD shorter than most chunk lengths, its bytes repeated in NEW.
        const Bytes small = random.bytes(55);
        out.push_back({"OLD shorter than a chunk", small, join({small, small, random.bytes(9), small})});
    }
    out.push_back({"identical", base, base});
    out.push_back({"blocks moved", base, join({cut(base, 4000, 6000), cut(base, 1000, 4000), cut(base, 0, 1000)})});
    for (std::size_t extra = 1; extra <= 17; ++extra) {
        out.push_back({"insertion of " + std::to_string(extra),
                       base, join({cut(base, 0, 2500), random.bytes(extra), cut(base, 2500, 6000)})});
    }
    out.push_back({"deletion", base, join({cut(base, 0, 1000), cut(base, 1333, 6000)})});
    {
        Bytes changed = base;
        for (int i = 0; i < 60; ++i) {
            changed[random.below(changed.size())] ^= 0x41;
        }
        out.push_back({"scattered replacements", base, changed});
    }
    out.push_back({"repeated text, edited", text,
                   join({cut(text, 0, 3000), lines(random, 200), cut(text, 2900, 6000)})});
    out.push_back({"runs of one byte", Bytes(5000, 0), join({Bytes(100, 1), Bytes(6000, 0)})});
    out.push_back({"unrelated", random.bytes(4000), random.bytes(4000)});
    return out;
}

// Applies the decisions by the format's rules; false when one reads OLD
// outside it or a Found offset that can't be coded.
bool rebuild(const Bytes& old, const Bytes& neu, std::size_t length,
             const std::vector<std::pair<ChunkCode, std::uint32_t>>& plan, Bytes& out, std::uint64_t& bits) {
    std::uint64_t cursor = 0;
    std::uint64_t pos = 0;
    bits = 0;
    for (const auto& [code, offset] : plan) {
        const std::size_t n = std::min<std::uint64_t>(length, neu.size() - pos);
        if (code == ChunkCode::kFound) {
            if (offset > kvx::kMaxFoundOffset) {
                return false;
            }
            cursor = offset;
            bits += 26;
        }
        if (code == ChunkCode::kNotFound) {
            out.insert(out.end(), neu.begin() + static_cast<std::ptrdiff_t>(pos),
                       neu.begin() + static_cast<std::ptrdiff_t>(pos + n));
            bits += 2 + 8 * n;
        } else {
            if (cursor + n > old.size()) {
                return false;
            }
            std::size_t differing = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const bool equal = old[cursor + i] == neu[pos + i];
                differing += equal ? 0 : 1;
                // Only a Partial chunk may carry bytes of its own.
                out.push_back(code == ChunkCode::kPartial && !equal ? neu[pos + i] : old[cursor + i]);
            }
            if (code == ChunkCode::kFollow) {
                bits += 2;
            } else if (code == ChunkCode::kPartial) {
                bits += 2 + n + 8 * differing;
            }
            cursor += n;
        }
        pos += n;
    }
    return pos == neu.size();
}

TEST(Planner, DecisionsRebuildNewAndCostWhatThePlannerCounts) {
    for (const Shape& s : shapes()) {
        korvex::SeedIndex index(s.old);
        const std::vector<korvex::MatchSegment> segments = korvex::findMatches(s.old, s.neu, index);
        for (const std::size_t length : {4u, 5u, 7u, 8u, 11u, 16u, 17u, 64u, 255u, 256u}) {
            SCOPED_TRACE(s.name + ", chunk length " + std::to_string(length));
            std::vector<std::pair<ChunkCode, std::uint32_t>> plan;
            const korvex::PlanEmitter emit = [&](ChunkCode code, std::uint32_t offset) {
                plan.emplace_back(code, offset);
            };
            const korvex::PlanInput input{s.old, s.neu, segments, &index};
            const std::uint64_t planned = korvex::planChunks(input, length, &emit, 0, s.neu.size(), 0);
            EXPECT_EQ(plan.size(), (s.neu.size() + length - 1) / length);
            Bytes rebuilt;
            std::uint64_t bits = 0;
            ASSERT_TRUE(rebuild(s.old, s.neu, length, plan, rebuilt, bits));
            EXPECT_EQ(rebuilt, s.neu);
            EXPECT_EQ(bits, planned);
            // Never dearer than storing every chunk.
            EXPECT_LE(planned, 2 * plan.size() + 8 * s.neu.size());
        }
    }
}

// A rule-by-rule search for the planner: the window search around the
// chunk's own offset, one finder for each thread.
struct Rules {
    Rules(const Bytes& old, std::size_t newSize, std::size_t length) : finder(old, newSize, length) {}
    korvex::ChunkFinder finder;
    korvex::RuleSearch search = [this](const std::uint8_t* chunk, std::size_t n, std::uint64_t at,
                                       std::uint64_t& offset) {
        std::uint64_t position = at;
        const auto length = static_cast<std::int16_t>(n);
        const bool found = finder.search(chunk, length, position, 4096) == length;
        offset = position;
        return found;
    };
};

// A large NEW is planned from its middle on a second thread too; the plan
// is the one a single thread makes, and it rebuilds NEW at the cost it
// states. Identical files cost about two bits a chunk.
TEST(Planner, PlanInTwoPartsIsThePlanOfOne) {
    Random random(31);
    constexpr std::size_t kSize = 5 * (1 << 19);
    const Bytes old = random.bytes(kSize);
    Bytes edited = join({cut(old, 0, 700000), random.bytes(33), cut(old, 700000, 1300000), cut(old, 1300100, kSize)});
    for (std::size_t i = 0; i < 300; ++i) {
        edited[random.below(edited.size())] ^= 0x24;
    }
    // Dense edits across the middle, so that the plans from both sides
    // meet only after it.
    Bytes middle = old;
    for (std::size_t at = kSize / 2 - 3000; at < kSize / 2 + 3000; at += 5 + random.below(9)) {
        middle[at] ^= 0x3C;
    }
    const std::vector<std::pair<std::string, Bytes>> news = {
        {"identical", old}, {"edited", edited}, {"edited across the middle", middle}, {"unrelated", random.bytes(kSize / 2 + 1)}};
    for (const auto& [name, neu] : news) {
        korvex::SeedIndex index(old);
        const std::vector<korvex::MatchSegment> segments = korvex::findMatches(old, neu, index);
        for (const std::size_t length : {7u, 16u, 200u}) {
            SCOPED_TRACE(name + ", chunk length " + std::to_string(length));
            Rules first(old, neu.size(), length);
            Rules second(old, neu.size(), length);
            Rules alone(old, neu.size(), length);
            korvex::PlanInput input{old, neu, segments, &index, &first.search};
            const korvex::Plan split = korvex::planAll(input, length, &second.search);
            input.ruleSearch = &alone.search;
            const korvex::Plan single = korvex::planAll(input, length, nullptr);
            ASSERT_EQ(split.decisions, single.decisions);
            EXPECT_EQ(split.bits, single.bits);
            std::vector<std::pair<ChunkCode, std::uint32_t>> plan;
            for (const std::uint32_t d : split.decisions) {
                plan.emplace_back(korvex::codeOf(d), korvex::offsetOf(d));
            }
            Bytes rebuilt;
            std::uint64_t bits = 0;
            ASSERT_TRUE(rebuild(old, neu, length, plan, rebuilt, bits));
            EXPECT_EQ(rebuilt, neu);
            EXPECT_EQ(bits, split.bits);
            // Never dearer than the rule-by-rule encoder at the same length.
            Rules walker(old, neu.size(), length);
            input.ruleSearch = &walker.search;
            EXPECT_LE(split.bits, korvex::walkRules(input, length, walker.search, neu.size()).bits);
            if (name == "identical") {
                EXPECT_EQ(split.bits, 2 * plan.size());
            }
        }
    }
}

// The bucket walk starts where a binary search would: at the first entry
// at or above the centre, for buckets small and large, even and skewed.
TEST(SeedIndex, NearestCopiesAreTheOnesABinarySearchFinds) {
    Random random(4);
    for (const std::size_t copies : {1u, 3u, 40u, 5000u}) {
        // OLD holds the key at `copies` places: for the largest count all
        // but one bunched at the start and one near the end, so that a
        // guess by proportion is far off.
        Bytes old = random.bytes(200000);
        const Bytes key = toBytes("KEYBYTES");
        std::vector<std::uint64_t> at;
        for (std::size_t c = 0; c < copies; ++c) {
            const std::uint64_t p = copies < 1000 ? 4 * random.below(old.size() / 4 - 2)
                                    : c + 1 < copies ? 8 * (c + 1)
                                                     : 199000;
            std::copy(key.begin(), key.end(), old.begin() + static_cast<std::ptrdiff_t>(p));
            at.push_back(p);
        }
        korvex::SeedIndex index(old);
        std::vector<std::uint64_t> holding;
        for (std::uint64_t p = 0; p + 8 <= old.size(); p += 4) {
            if (std::equal(key.begin(), key.end(), old.begin() + static_cast<std::ptrdiff_t>(p))) {
                holding.push_back(p);
            }
        }
        for (const std::uint64_t centre : {0ul, 17ul, 5000ul, 100001ul, 199999ul, 400000ul}) {
            std::vector<std::uint64_t> seen;
            index.visitNear(korvex::SeedIndex::key(key.data()), centre, 1, 0, [&](std::uint64_t p) {
                if (std::equal(key.begin(), key.end(), old.begin() + static_cast<std::ptrdiff_t>(p))) {
                    seen.push_back(p);
                }
                return true;
            });
            const auto first = std::lower_bound(holding.begin(), holding.end(), centre);
            if (first != holding.end()) {
                ASSERT_FALSE(seen.empty()) << copies << " copies, centre " << centre;
                EXPECT_EQ(seen.front(), *first) << copies << " copies, centre " << centre;
            } else if (!seen.empty()) {
                EXPECT_EQ(seen.front(), holding.back()) << copies << " copies, centre " << centre;
            }
        }
    }
}

TEST(Planner, MatchSegmentsHoldWhatTheySay) {
    Random random(31);
    const Bytes old = lines(random, 20000);
    Bytes neu = join({cut(old, 5000, 9000), random.bytes(33), cut(old, 0, 5000), cut(old, 12000, 20000)});
    korvex::SeedIndex index(old);
    const auto segments = korvex::findMatches(old, neu, index);
    ASSERT_FALSE(segments.empty());
    std::uint64_t covered = 0;
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const korvex::MatchSegment& s = segments[k];
        ASSERT_LT(s.newStart, s.newEnd);
        ASSERT_LE(s.newEnd, neu.size());
        ASSERT_LE(s.oldStart + (s.newEnd - s.newStart), old.size());
        EXPECT_TRUE(std::equal(neu.begin() + static_cast<std::ptrdiff_t>(s.newStart),
                               neu.begin() + static_cast<std::ptrdiff_t>(s.newEnd),
                               old.begin() + static_cast<std::ptrdiff_t>(s.oldStart)));
        if (k > 0) {
            EXPECT_LE(segments[k - 1].newStart, s.newStart);
            EXPECT_LT(segments[k - 1].newEnd, s.newEnd);
        }
        covered += s.newEnd - s.newStart;
    }
    // Everything but the inserted bytes is a copy.
    EXPECT_GE(covered, neu.size() - 33);
}

RunResult korvex(const TempDir& dir, std::vector<std::string> args) {
    return testing_support::runProgram(testing_support::korvex2Path(), args, dir.path().string());
}

Bytes applyInProcess(const TempDir& dir, const std::string& delta, bool reference) {
    std::string oldName = dir.file("old.bin");
    std::string newName = dir.file(reference ? "ref.bin" : "fast.bin");
    std::remove(newName.c_str());
    std::FILE* console = std::tmpfile();
    std::int16_t code = -1;
    {
        korply::ConsoleJob job(console);
        job.useReferenceDecoder(reference);
        code = job.run(dir.file(delta), oldName, newName);
    }
    std::fclose(console);
    EXPECT_EQ(code, 0);
    return code == 0 ? testing_support::readFile(newName) : Bytes{};
}

TEST(OptimizedProgram, BothDecodersRebuildNewAndTheDeltaIsNeverLarger) {
    for (const Shape& s : shapes()) {
        TempDir dir;
        testing_support::writeFile(dir.file("old.bin"), s.old);
        testing_support::writeFile(dir.file("new.bin"), s.neu);
        for (const std::string chunk : {"", "-C4", "-C9", "-C16", "-C100", "-C256"}) {
            SCOPED_TRACE(s.name + " " + chunk);
            std::vector<std::string> plain = {"old.bin", "new.bin", "plain.kvx"};
            std::vector<std::string> optimized = {"-O", "old.bin", "new.bin", "o.kvx"};
            if (!chunk.empty()) {
                plain.insert(plain.begin(), chunk);
                optimized.insert(optimized.begin(), chunk);
            }
            RunResult r = korvex(dir, optimized);
            ASSERT_EQ(r.exitCode, 0) << r.output;
            const Bytes delta = testing_support::readFile(dir.file("o.kvx"));
            const auto decoded = testing_support::decodeDelta(delta);
            EXPECT_EQ(decoded.header.chunkCount, kvx::expectedChunkCount(s.neu.size(), decoded.header.chunkLength));
            EXPECT_EQ(applyInProcess(dir, "o.kvx", false), s.neu);
            EXPECT_EQ(applyInProcess(dir, "o.kvx", true), s.neu);
            // With a length chosen too: never larger than the default delta.
            r = korvex(dir, plain);
            ASSERT_EQ(r.exitCode, 0) << r.output;
            EXPECT_LE(delta.size(), testing_support::readFile(dir.file("plain.kvx")).size());
        }
    }
}

TEST(OptimizedProgram, SettingsLineShowsTheChunkLengthUsed) {
    TempDir dir;
    Random random(5);
    const Bytes old = random.bytes(20000);
    testing_support::writeFile(dir.file("old.bin"), old);
    testing_support::writeFile(dir.file("new.bin"), join({cut(old, 0, 9000), random.bytes(7), cut(old, 9000, 20000)}));
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-O", "-C32", "old.bin", "new.bin", "d.kvx"}, {"/o", "old.bin", "new.bin", "d.kvx"}}) {
        const RunResult r = korvex(dir, args);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const std::uint16_t length = testing_support::decodeDelta(testing_support::readFile(dir.file("d.kvx"))).header.chunkLength;
        if (args[1] == "-C32") {
            EXPECT_EQ(length, 32);
        }
        const std::string expected = "OLD.BIN,NEW.BIN => D.KVX\nReading old file...\nChunk lenght: " +
                                     std::to_string(length) + "  -  Resync range: 8\nWorking...";
        EXPECT_NE(r.output.find(expected), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("<Done!>\n"), std::string::npos);
    }
}

// Past 16 MiB only Follow and Partial reach OLD: an edit there must not
// cost the aligned cursor, and matches below the limit are still found.
TEST(OptimizedProgram, OldLargerThanTheFoundReach) {
    TempDir dir;
    Random random(99);
    constexpr std::size_t kMiB = 1 << 20;
    const Bytes old = random.bytes(17 * kMiB + 12345);
    Bytes neu = old;
    for (std::size_t at : {kMiB, 16 * kMiB - 5, 16 * kMiB + 700, 16 * kMiB + 300000, 17 * kMiB}) {
        for (std::size_t i = 0; i < 5; ++i) {
            neu[at + 3 * i] ^= 0x5A;
        }
    }
    // An insertion of whole chunks far past the limit, a block from below
    // it copied to the end.
    neu.insert(neu.begin() + static_cast<std::ptrdiff_t>(16 * kMiB + 600000), 64, 0x33);
    neu.insert(neu.end(), old.begin() + 4096, old.begin() + 4096 + 50000);
    testing_support::writeFile(dir.file("old.bin"), old);
    testing_support::writeFile(dir.file("new.bin"), neu);
    const RunResult r = korvex(dir, {"-O", "-C16", "old.bin", "new.bin", "d.kvx"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::uint64_t size = testing_support::readFile(dir.file("d.kvx")).size();
    // About 2 bits per 16 bytes plus the edits: far below storing the tail.
    EXPECT_LT(size, neu.size() / 50);
    EXPECT_EQ(applyInProcess(dir, "d.kvx", false), neu);
}

// Large files, planned in two parts where there are two processors: the
// delta is never larger than the default one for the same switches, and
// identical files cost a few bits a chunk however large they are.
TEST(OptimizedProgram, LargeFilesAreNeverLargerThanTheDefault) {
    constexpr std::size_t kMiB = 1 << 20;
    Random random(2024);
    const Bytes base = random.bytes(34 * kMiB);
    Bytes edited = join({cut(base, 0, 9 * kMiB), random.bytes(1000), cut(base, 9 * kMiB, 20 * kMiB),
                         cut(base, 20 * kMiB + 77, 34 * kMiB)});
    for (std::size_t i = 0; i < 2000; ++i) {
        edited[random.below(edited.size())] ^= 0x11;
    }
    struct Pair {
        std::string name;
        Bytes old;
        Bytes neu;
    };
    const std::vector<Pair> pairs = {{"identical, 17 MiB", cut(base, 0, 17 * kMiB + 5), cut(base, 0, 17 * kMiB + 5)},
                                     {"identical, 34 MiB", base, base},
                                     {"edited, 34 MiB", base, edited}};
    for (const Pair& pair : pairs) {
        TempDir dir;
        testing_support::writeFile(dir.file("old.bin"), pair.old);
        testing_support::writeFile(dir.file("new.bin"), pair.neu);
        for (const std::string chunk : {"", "-C16", "-C64"}) {
            SCOPED_TRACE(pair.name + " " + chunk);
            std::vector<std::string> plain = {"old.bin", "new.bin", "plain.kvx"};
            std::vector<std::string> optimized = {"-O", "old.bin", "new.bin", "o.kvx"};
            if (!chunk.empty()) {
                plain.insert(plain.begin(), chunk);
                optimized.insert(optimized.begin(), chunk);
            }
            RunResult r = korvex(dir, optimized);
            ASSERT_EQ(r.exitCode, 0) << r.output;
            r = korvex(dir, plain);
            ASSERT_EQ(r.exitCode, 0) << r.output;
            const Bytes delta = testing_support::readFile(dir.file("o.kvx"));
            EXPECT_LE(delta.size(), testing_support::readFile(dir.file("plain.kvx")).size());
            if (pair.old == pair.neu) {
                const std::uint16_t length = testing_support::decodeDelta(delta).header.chunkLength;
                EXPECT_LE(delta.size(), 100 + pair.neu.size() / length / 4 + 1);
            }
            EXPECT_EQ(applyInProcess(dir, "o.kvx", false), pair.neu);
        }
    }
}

}  // namespace
