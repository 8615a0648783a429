// The index-backed search, full or sampled, must give exactly the plain
// scan's answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "chunk_finder.h"
#include "kvx_header.h"
#include "generator_test_support.h"
#include "test_support.h"
#include "window_search.h"

namespace {

using korvex::ChunkFinder;
using korvex::GeneratorState;
using korvex::IndexPolicy;
using testing_support::Bytes;
using testing_support::Random;

// The definition: searchWindow, with a match beyond the 24-bit offset
// counted as none.
std::int16_t plainSearch(const GeneratorState& state, const std::uint8_t* chunk, std::int16_t length,
                         std::uint64_t& position, std::uint64_t halfWidth) {
    const std::uint64_t centre = position;
    const std::int16_t found = korvex::searchWindow(state.oldData(), chunk, length, position, halfWidth);
    if (found == length && position > kvx::kMaxFoundOffset) {
        position = centre;
        return 0;
    }
    return found;
}

// One search by the finder against the plain scan: the same length found,
// at the same position.
::testing::AssertionResult sameAnswer(const GeneratorState& state, ChunkFinder& finder, const Bytes& chunk,
                                      std::uint64_t centre, std::uint64_t halfWidth) {
    std::uint64_t expectedPos = centre;
    std::uint64_t actualPos = centre;
    const auto len = static_cast<std::int16_t>(chunk.size());
    const std::int16_t expected = plainSearch(state, chunk.data(), len, expectedPos, halfWidth);
    const std::int16_t actual = finder.search(chunk.data(), len, actualPos, halfWidth);
    if (actual == expected && actualPos == expectedPos) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "found " << actual << " at " << actualPos << ", the scan " << expected
                                         << " at " << expectedPos << " (chunk of " << chunk.size() << ", centre "
                                         << centre << ", half-width " << halfWidth << ")";
}

struct OldKind {
    const char* name;
    Bytes (*make)(Random&, std::size_t);
};

Bytes randomBytes(Random& r, std::size_t n) { return r.bytes(n); }
Bytes zeros(Random&, std::size_t n) { return Bytes(n, 0); }
Bytes shortPeriod(Random&, std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>("ABCAB"[i % 5]);
    }
    return b;
}
Bytes twoLetters(Random& r, std::size_t n) {
    Bytes b(n);
    for (auto& c : b) {
        c = static_cast<std::uint8_t>('a' + r.below(2));
    }
    return b;
}
Bytes mostlyZerosWithNoise(Random& r, std::size_t n) {
    Bytes b(n, 0);
    for (std::size_t i = 0; i < n / 64; ++i) {
        b[r.below(n)] = static_cast<std::uint8_t>(r.below(4));
    }
    return b;
}

// A chunk to look for: usually cut from OLD (so it occurs), sometimes
// mutated or random (so it may not).
Bytes pickChunk(Random& r, const Bytes& old, std::size_t length) {
    Bytes chunk;
    if (old.size() >= length && r.below(4) != 0) {
        const std::size_t at = r.below(old.size() - length + 1);
        chunk.assign(old.begin() + static_cast<std::ptrdiff_t>(at),
                     old.begin() + static_cast<std::ptrdiff_t>(at + length));
        if (r.below(3) == 0) {
            chunk[r.below(length)] ^= 1;
        }
    } else {
        chunk = r.bytes(length);
    }
    return chunk;
}

// What the encoder does after a search: hands the finder the part of NEW
// it asked for.
void handOver(ChunkFinder& finder, const Bytes& neu) {
    if (finder.aheadBytes() == 0) {
        return;
    }
    const std::uint64_t from = std::min<std::uint64_t>(finder.aheadFrom(), neu.size());
    const std::uint64_t bytes = std::min<std::uint64_t>(finder.aheadBytes(), neu.size() - from);
    finder.takeAhead(std::span<const std::uint8_t>(neu.data() + from, static_cast<std::size_t>(bytes)));
}

// A NEW made of pieces of OLD, changed pieces of OLD and new bytes.
Bytes newFrom(Random& r, const Bytes& old, std::size_t size) {
    Bytes neu;
    while (neu.size() < size) {
        const std::size_t piece = std::min<std::size_t>(size - neu.size(), 1 + r.below(3000));
        if (old.size() >= piece && r.below(3) != 0) {
            const std::size_t at = r.below(old.size() - piece + 1);
            neu.insert(neu.end(), old.begin() + static_cast<std::ptrdiff_t>(at),
                       old.begin() + static_cast<std::ptrdiff_t>(at + piece));
            if (r.below(2) == 0) {
                neu[neu.size() - 1 - r.below(piece)] ^= 0x20;
            }
        } else {
            const Bytes fresh = r.bytes(piece);
            neu.insert(neu.end(), fresh.begin(), fresh.end());
        }
    }
    return neu;
}

// Every kind of index: every offset, every stride-th offset (chunk lengths
// 9 and 12 sample every 2nd and 4th, 16 and more every 8th), and that with
// filters in front.
constexpr IndexPolicy kIndexPolicies[] = {IndexPolicy::kAlways, IndexPolicy::kSampled, IndexPolicy::kFiltered};

const char* kindOf(IndexPolicy policy) {
    switch (policy) {
        case IndexPolicy::kAlways: return "full";
        case IndexPolicy::kSampled: return "sampled";
        case IndexPolicy::kFiltered: return "filtered";
        default: return "other";
    }
}

TEST(ChunkFinder, IndexGivesThePlainScansAnswer) {
    const OldKind kinds[] = {{"random", randomBytes},
                             {"zeros", zeros},
                             {"short period", shortPeriod},
                             {"two letters", twoLetters},
                             {"mostly zeros", mostlyZerosWithNoise}};
    const std::size_t chunkLengths[] = {4, 5, 9, 12, 16, 64, 256};
    const std::uint64_t halfWidths[] = {0, 1, 7, 512, 4096, 16384, 1 << 20};
    Random r(20261212);
    for (const OldKind& kind : kinds) {
        for (std::size_t oldSize : {std::size_t{0}, std::size_t{3}, std::size_t{300}, std::size_t{70000}}) {
            GeneratorState state;
            testing_support::loadOld(state, kind.make(r, oldSize));
            const Bytes old(state.oldImage.get(), state.oldImage.get() + oldSize);
            for (std::size_t chunkLength : chunkLengths) {
              for (IndexPolicy policy : kIndexPolicies) {
                ChunkFinder indexed(state.oldData(), state.newSize, chunkLength, policy);
                for (int query = 0; query < 300; ++query) {
                    // Now and then the short last chunk of NEW.
                    const std::size_t length =
                        r.below(10) == 0 ? 1 + r.below(chunkLength) : chunkLength;
                    const Bytes chunk = pickChunk(r, old, length);
                    const std::uint64_t halfWidth = halfWidths[r.below(std::size(halfWidths))];
                    // Centres across OLD, at both ends and beyond its end.
                    const std::uint64_t centre = r.below(oldSize + 2 * halfWidth + 2);
                    ASSERT_TRUE(sameAnswer(state, indexed, chunk, centre, halfWidth))
                        << kindOf(policy) << ", " << kind.name << " old " << oldSize << " chunk length " << chunkLength;
                }
              }
            }
        }
    }
}

// Every index is cut into segments of 2^20 offsets, each with its own
// filter: regions that straddle segment boundaries must still report the
// leftmost match.
TEST(ChunkFinder, RegionsAcrossIndexSegments) {
    constexpr std::uint64_t kSegment = 1 << 20;
    Random r(31337);
    for (auto make : {randomBytes, twoLetters}) {
        GeneratorState state;
        // Four segments, the last one short: the helper thread builds them
        // ahead while the queries below reach them in random order.
        testing_support::loadOld(state, make(r, 3 * kSegment + 5000));
        const Bytes old(state.oldImage.get(), state.oldImage.get() + state.oldSize);
        for (std::size_t chunkLength : {std::size_t{4}, std::size_t{16}}) {
          for (IndexPolicy policy : kIndexPolicies) {
            ChunkFinder indexed(state.oldData(), state.newSize, chunkLength, policy);
            for (int query = 0; query < 200; ++query) {
                // A chunk that occurs on both sides of a boundary, or near one.
                const std::uint64_t boundary = kSegment * (1 + r.below(3));
                Bytes chunk = pickChunk(r, old, chunkLength);
                if (r.below(2) == 0) {
                    const std::uint64_t at = boundary - chunkLength + r.below(2 * chunkLength);
                    chunk.assign(old.begin() + static_cast<std::ptrdiff_t>(at),
                                 old.begin() + static_cast<std::ptrdiff_t>(at + chunkLength));
                }
                // Now and then a region over three or four segments, for a
                // chunk that may occur in a middle or the last one only.
                const bool wide = r.below(8) == 0;
                const std::uint64_t halfWidth = wide ? 3 * kSegment / 2 + r.below(kSegment / 2) : 1 + r.below(70000);
                const std::uint64_t centre = wide ? r.below(state.oldSize) : boundary - 35000 + r.below(70000);
                ASSERT_TRUE(sameAnswer(state, indexed, chunk, centre, halfWidth)) << kindOf(policy);
            }
          }
        }
    }
}

// Matches on both sides of the largest offset a Found chunk can hold.
TEST(ChunkFinder, MatchesAroundTheLargestCodableOffset) {
    constexpr std::size_t kChunk = 16;
    const std::uint64_t limit = kvx::kMaxFoundOffset;
    GeneratorState state;
    Random r(99);
    Bytes old = r.bytes(limit + 4096);
    const Bytes marker = r.bytes(kChunk);
    const std::uint64_t places[] = {limit - 100, limit, limit + 20, limit + 60};
    for (std::uint64_t at : places) {
        std::copy(marker.begin(), marker.end(), old.begin() + static_cast<std::ptrdiff_t>(at));
    }
    testing_support::loadOld(state, old);
    ChunkFinder indexed(state.oldData(), state.newSize, kChunk, IndexPolicy::kAlways);
    ChunkFinder sampled(state.oldData(), state.newSize, kChunk, IndexPolicy::kSampled);
    ChunkFinder filtered(state.oldData(), state.newSize, kChunk, IndexPolicy::kFiltered);
    ChunkFinder plain(state.oldData(), state.newSize, kChunk, IndexPolicy::kNever);
    // Behind a filter of NEW's chunks: a NEW of the marker over and over,
    // all of it read ahead at the first search.
    Bytes neu;
    for (std::uint64_t at = 0; at < limit + 4096; at += kChunk) {
        neu.insert(neu.end(), marker.begin(), marker.end());
    }
    ChunkFinder admitting(state.oldData(), neu.size(), kChunk, IndexPolicy::kAdmitting, true);
    admitting.setMaxNewAhead(neu.size());
    // A first search at a chunk's place in NEW asks for the rest of it.
    const std::uint64_t first = limit / kChunk * kChunk;
    ASSERT_TRUE(sameAnswer(state, admitting, marker, first, 4096));
    handOver(admitting, neu);
    struct Case {
        std::uint64_t centre;
        std::uint64_t halfWidth;
        std::int16_t found;
        std::uint64_t position;
    };
    const Case cases[] = {
        {limit, 4096, 16, limit - 100},       // leftmost is codable
        {limit + 100, 100, 16, limit},        // window starts right at the limit
        {limit + 120, 100, 0, limit + 120},   // only matches beyond the limit: none
        {limit + 3000, 2000, 0, limit + 3000},
        {limit + 2001, 2000, 0, limit + 2001},  // region from just past the limit
        {limit - 92, 8, 16, limit - 100},     // a region that holds it exactly
        {limit - 93, 8, 0, limit - 93},       // one a byte short of it
    };
    for (const Case& c : cases) {
        for (ChunkFinder* finder : {&indexed, &sampled, &filtered, &plain, &admitting}) {
            std::uint64_t position = c.centre;
            EXPECT_EQ(finder->search(marker.data(), kChunk, position, c.halfWidth), c.found)
                << "centre " << c.centre;
            EXPECT_EQ(position, c.position) << "centre " << c.centre;
        }
    }
    EXPECT_TRUE(admitting.indexAdmitting());
    EXPECT_EQ(admitting.admittedBuilds(), 1u);
}

// A sampled index files every stride-th offset, so where OLD ends within a
// stride decides which samples exist: every chunk length that samples (9 to
// 14 every 2nd or 4th offset, 15 and more every 8th), OLD ending at each
// place within the stride, chunks cut from OLD's last offsets and windows
// that end anywhere near them; with and without filters. For every 8th
// offset also OLD whose last sample, or last few offsets, begin a segment
// of their own: its filter holds a few offsets or none.
TEST(ChunkFinder, SampledIndexAtEveryEndOfOld) {
    constexpr std::size_t kSegment = std::size_t{1} << 20;
    Random r(777);
    for (std::size_t chunkLength = 9; chunkLength <= 17; ++chunkLength) {
        std::vector<std::size_t> oldSizes;
        for (std::size_t k = 0; k < 8; ++k) {
            oldSizes.push_back(200 + k);
        }
        for (std::size_t k = 0; chunkLength >= 15 && k <= 8; ++k) {
            oldSizes.push_back(kSegment + chunkLength - 1 + k);  // offsets 0 .. 2^20 + k - 1 hold whole chunks
        }
        for (std::size_t oldSize : oldSizes) {
            // Past a segment, only what the filters add.
            const bool longOld = oldSize > kSegment;
            for (auto make : {randomBytes, twoLetters}) {
              for (IndexPolicy policy : {IndexPolicy::kSampled, IndexPolicy::kFiltered}) {
                if (longOld && (make == twoLetters || policy == IndexPolicy::kSampled)) {
                    continue;
                }
                GeneratorState state;
                testing_support::loadOld(state, make(r, oldSize));
                const Bytes old(state.oldImage.get(), state.oldImage.get() + oldSize);
                ChunkFinder sampled(state.oldData(), state.newSize, chunkLength, policy);
                for (std::size_t back = 0; back < 2 * chunkLength; ++back) {
                    const std::size_t at = oldSize - chunkLength - back;
                    Bytes chunk(old.begin() + static_cast<std::ptrdiff_t>(at),
                                old.begin() + static_cast<std::ptrdiff_t>(at + chunkLength));
                    if (back % 3 == 2) {
                        chunk.back() ^= 1;
                    }
                    for (std::uint64_t halfWidth : {std::uint64_t{8}, std::uint64_t{20}, std::uint64_t{oldSize}}) {
                        const std::uint64_t centre = at + r.below(2 * chunkLength);
                        ASSERT_TRUE(sameAnswer(state, sampled, chunk, centre, halfWidth))
                            << kindOf(policy) << " old " << oldSize << " at " << at;
                    }
                }
                EXPECT_EQ(sampled.indexStride(), korvex::OldIndex::samplingStride(chunkLength));
              }
            }
        }
    }
}

// The default policy starts with a sampled index where searches are rare
// and trades it for a full one once they come thick: over runs of zeros a
// sampled index reads many entries per search. Every answer, before, during
// and after the trade, is the plain scan's.
TEST(ChunkFinder, TradingTheSampledIndexForAFullOneKeepsTheAnswers) {
    constexpr std::size_t kChunk = 16;
    constexpr std::uint64_t kMiB = 1 << 20;
    constexpr std::uint64_t kHalfWidth = 256 * 1024;
    Random r(4242);
    Bytes old = r.bytes(2 * kMiB);
    const Bytes quiet = mostlyZerosWithNoise(r, 2 * kMiB);
    old.insert(old.end(), quiet.begin(), quiet.end());
    GeneratorState state;
    testing_support::loadOld(state, old);
    state.newSize = 1024 * kMiB;  // a long NEW: a few searches early on are a low rate
    ChunkFinder finder(state.oldData(), state.newSize, kChunk, IndexPolicy::kWhenItPays);
    std::vector<std::size_t> strides;
    for (int query = 0; query < 700; ++query) {
        // A few searches far apart, then many close together.
        const std::uint64_t centre = query < 3 ? 3 * kMiB + static_cast<std::uint64_t>(query) * 100000
                                               : 3 * kMiB + 200000 + static_cast<std::uint64_t>(query) * 16;
        Bytes chunk = pickChunk(r, old, kChunk);
        if (r.below(2) == 0) {
            std::fill(chunk.begin(), chunk.end(), 0);  // zeros with a byte that may not occur there
            chunk[r.below(kChunk)] = static_cast<std::uint8_t>(r.below(4));
        }
        ASSERT_TRUE(sameAnswer(state, finder, chunk, centre, kHalfWidth)) << "query " << query;
        if (strides.empty() || strides.back() != finder.indexStride()) {
            strides.push_back(finder.indexStride());
        }
    }
    EXPECT_EQ(strides, (std::vector<std::size_t>{0, 8, 1}));
}

// Where searches come thick and find nothing (unrelated files), the
// default policy puts filters in front of a sampled index instead of
// building the full one, and trades it for the full one when searches start
// to find their chunks. Every answer is the plain scan's.
TEST(ChunkFinder, FilteredIndexWhereSearchesFindNothingThenFullOne) {
    constexpr std::size_t kChunk = 16;
    constexpr std::uint64_t kMiB = 1 << 20;
    constexpr std::uint64_t kHalfWidth = 256 * 1024;
    Random r(5150);
    GeneratorState state;
    testing_support::loadOld(state, r.bytes(3 * kMiB));
    const Bytes old(state.oldImage.get(), state.oldImage.get() + state.oldSize);
    state.newSize = 65536 * kMiB;  // a long NEW: searches at this rate will be many
    ChunkFinder finder(state.oldData(), state.newSize, kChunk, IndexPolicy::kWhenItPays);
    struct Kind {
        std::size_t stride;
        bool filtered;
        bool operator==(const Kind&) const = default;
    };
    std::vector<Kind> kinds;
    for (int query = 0; query < 3000; ++query) {
        // Chunks from elsewhere, then chunks that OLD holds near their place.
        const std::uint64_t centre = kMiB + static_cast<std::uint64_t>(query) * 16;
        Bytes chunk = r.bytes(kChunk);
        if (query >= 1000) {
            const std::uint64_t at = centre - kHalfWidth / 2 + r.below(kHalfWidth);
            chunk.assign(old.begin() + static_cast<std::ptrdiff_t>(at),
                         old.begin() + static_cast<std::ptrdiff_t>(at + kChunk));
        }
        ASSERT_TRUE(sameAnswer(state, finder, chunk, centre, kHalfWidth)) << "query " << query;
        const Kind kind{finder.indexStride(), finder.indexFiltered()};
        if (kinds.empty() || !(kinds.back() == kind)) {
            kinds.push_back(kind);
        }
    }
    EXPECT_EQ(kinds, (std::vector<Kind>{{0, false}, {8, true}, {1, false}}));
}

}  // namespace

// The full index behind a filter of NEW's chunks files only the OLD offsets
// where one of them may start. As the encoder searches, for NEW's chunks in
// order (near and wide windows, each chunk centred on its own offset), it
// must give the plain scan's answer; so must it for chunks it does not
// cover (none of NEW's, or the short last one), which it leaves to the scan.
TEST(ChunkFinder, IndexBehindNewsChunksGivesThePlainScansAnswer) {
    const OldKind kinds[] = {{"random", randomBytes},
                             {"zeros", zeros},
                             {"short period", shortPeriod},
                             {"two letters", twoLetters},
                             {"mostly zeros", mostlyZerosWithNoise}};
    Random r(20261213);
    for (const OldKind& kind : kinds) {
        for (std::size_t oldSize : {std::size_t{0}, std::size_t{3}, std::size_t{300}, std::size_t{70000}}) {
            GeneratorState state;
            testing_support::loadOld(state, kind.make(r, oldSize));
            const Bytes old(state.oldImage.get(), state.oldImage.get() + oldSize);
            for (std::size_t chunkLength : {std::size_t{4}, std::size_t{5}, std::size_t{9}, std::size_t{16},
                                            std::size_t{64}, std::size_t{256}}) {
                const Bytes neu = newFrom(r, old, 40 * chunkLength + r.below(chunkLength));
                state.newSize = neu.size();
                for (IndexPolicy policy : {IndexPolicy::kAdmitting, IndexPolicy::kWhenItPays}) {
                    ChunkFinder finder(state.oldData(), state.newSize, chunkLength, policy, true);
                    for (std::size_t at = 0; at < neu.size(); at += chunkLength) {
                        const std::size_t length = std::min(chunkLength, neu.size() - at);
                        Bytes chunk(neu.begin() + static_cast<std::ptrdiff_t>(at),
                                    neu.begin() + static_cast<std::ptrdiff_t>(at + length));
                        std::uint64_t centre = at;
                        if (at > 0 && r.below(8) == 0) {
                            chunk = pickChunk(r, old, length);  // not NEW's
                            centre = r.below(oldSize + 2);
                        }
                        for (std::uint64_t halfWidth : {std::uint64_t{512}, std::uint64_t{oldSize / 16 + 1},
                                                        std::uint64_t{r.below(2 * oldSize + 2)}}) {
                            ASSERT_TRUE(sameAnswer(state, finder, chunk, centre, halfWidth))
                                << kind.name << " old " << oldSize << " chunk length " << chunkLength << " at " << at;
                            handOver(finder, neu);
                        }
                    }
                    if (policy == IndexPolicy::kAdmitting && oldSize >= chunkLength) {
                        EXPECT_TRUE(finder.indexAdmitting()) << kind.name << " old " << oldSize;
                    }
                }
            }
        }
    }
}

// An admitting index is cut into segments of 2^20 offsets like the full
// one. Those that file few offsets (NEW unlike OLD there) end most searches
// at one bit for all of them; those that file many (runs of zeros that NEW
// shares) are always looked into. Regions across the seams between both
// kinds, and parts of NEW read ahead one after another (each its own
// filter), must all give the plain scan's answer.
TEST(ChunkFinder, IndexBehindNewsChunksAcrossSegmentsAndPartsOfNew) {
    constexpr std::size_t kChunk = 16;
    constexpr std::uint64_t kSegment = 1 << 20;
    Random r(4711);
    // Random, then mostly zeros (more offsets filed than a segment keeps
    // bits for), then random again, the last segment short.
    Bytes old = r.bytes(kSegment + 3000);
    const Bytes quiet = mostlyZerosWithNoise(r, kSegment);
    old.insert(old.end(), quiet.begin(), quiet.end());
    const Bytes tail = r.bytes(kSegment / 2);
    old.insert(old.end(), tail.begin(), tail.end());
    GeneratorState state;
    testing_support::loadOld(state, old);
    // NEW: pieces from around the seams, zeros, and new bytes.
    Bytes neu;
    while (neu.size() < 96 * 1024) {
        const std::uint64_t seam = kSegment * (1 + r.below(2));
        const std::uint64_t at = seam - 2000 + r.below(4000);
        const std::size_t piece = 100 + r.below(900);
        switch (r.below(4)) {
            case 0: neu.insert(neu.end(), piece, 0); break;
            case 1: {
                const Bytes fresh = r.bytes(piece);
                neu.insert(neu.end(), fresh.begin(), fresh.end());
                break;
            }
            default:
                neu.insert(neu.end(), old.begin() + static_cast<std::ptrdiff_t>(at),
                           old.begin() + static_cast<std::ptrdiff_t>(at + piece));
        }
    }
    state.newSize = neu.size();
    // NEW read ahead in two parts, the second to its end; or in parts too
    // short for that, when the second gives way to the full index.
    struct Case {
        std::uint64_t maxAhead;
        std::size_t builds;
        bool admittingAtEnd;
    };
    for (const Case c : {Case{60 * 1024, 2, true}, Case{30 * 1024, 1, false}}) {
        ChunkFinder finder(state.oldData(), state.newSize, kChunk, IndexPolicy::kAdmitting, true);
        finder.setMaxNewAhead(c.maxAhead);
        for (std::uint64_t at = 0; at + kChunk <= neu.size(); at += kChunk) {
            const Bytes chunk(neu.begin() + static_cast<std::ptrdiff_t>(at),
                              neu.begin() + static_cast<std::ptrdiff_t>(at + kChunk));
            // The near window, the wide one, and now and then one over both
            // seams.
            for (std::uint64_t halfWidth : {std::uint64_t{4096}, old.size() / 16, 2 * kSegment + 10}) {
                if (halfWidth > kSegment && at % (8 * kChunk) != 0) {
                    continue;
                }
                ASSERT_TRUE(sameAnswer(state, finder, chunk, at, halfWidth)) << "at " << at << " max " << c.maxAhead;
                handOver(finder, neu);
            }
        }
        EXPECT_EQ(finder.admittedBuilds(), c.builds) << "max " << c.maxAhead;
        EXPECT_EQ(finder.indexAdmitting(), c.admittingAtEnd) << "max " << c.maxAhead;
        EXPECT_EQ(finder.indexStride(), 1u);
    }
}
