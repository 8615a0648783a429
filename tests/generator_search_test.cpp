// Window placement and the region search behind Found chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "generator_test_support.h"
#include "test_support.h"
#include "window_search.h"

namespace {

using korvex::GeneratorState;
using korvex::placeWindow;
using korvex::searchRegion;
using korvex::searchWindow;
using testing_support::Bytes;
using testing_support::Random;
using testing_support::toBytes;

std::int16_t len(const Bytes& chunk) { return static_cast<std::int16_t>(chunk.size()); }

// ---------------------------------------------------------------------------
// Where the window lies in OLD.

struct Placement {
    std::uint64_t oldSize;
    std::uint64_t centre;
    std::uint64_t halfWidth;
    std::uint64_t start;
    std::uint64_t length;
};

TEST(PlaceWindow, MovedAtTheStartShortenedAtTheEndReplacedBeyondIt) {
    const Placement cases[] = {
        {600, 20, 50, 0, 100},     // moved to OLD's start, still 100 bytes
        {600, 50, 50, 0, 100},     // centre equal to the half-width
        {600, 51, 50, 1, 100},
        {600, 300, 50, 250, 100},  // the plain case
        {600, 550, 50, 500, 100},  // ends exactly at OLD's end
        {600, 580, 50, 530, 70},   // shortened at OLD's end
        {600, 640, 50, 590, 10},   // shorter than a 16-byte chunk
        {600, 650, 50, 600, 0},    // starts at OLD's size: empty
        {600, 651, 50, 500, 100},  // would start beyond OLD: OLD's last 100 bytes
        {600, 100000, 50, 500, 100},
        {60, 20, 50, 0, 60},       // OLD shorter than the window: all of OLD
        {60, 200, 50, 0, 60},      // beyond a short OLD: all of OLD
        {100, 500, 50, 0, 100},    // 2 x half-width equal to OLD's size: not smaller, so 0
        {0, 0, 50, 0, 0},          // empty OLD
        {600, 300, 0, 300, 0},     // no width
    };
    for (const Placement& c : cases) {
        const korvex::SearchRegion r = placeWindow(c.oldSize, c.centre, c.halfWidth);
        EXPECT_EQ(r.start, c.start) << "OLD " << c.oldSize << " centre " << c.centre << " half " << c.halfWidth;
        EXPECT_EQ(r.length, c.length) << "OLD " << c.oldSize << " centre " << c.centre << " half " << c.halfWidth;
    }
}

// ---------------------------------------------------------------------------
// searchWindow on an OLD of 600 bytes with a half-width of 50: what each
// placement lets it find, and the offset it reports.

class SearchWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        Random random(600);
        old_ = random.bytes(600);
        testing_support::loadOld(state_, old_);
    }
    Bytes at(std::size_t offset, std::size_t length) const {
        return Bytes(old_.begin() + static_cast<std::ptrdiff_t>(offset),
                     old_.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }
    // The search's result, and the position afterwards.
    std::pair<std::int16_t, std::uint64_t> search(const Bytes& chunk, std::uint64_t centre,
                                                  std::uint64_t halfWidth = 50) const {
        std::uint64_t position = centre;
        const std::int16_t got = searchWindow(state_.oldData(), chunk.data(), len(chunk), position, halfWidth);
        return {got, position};
    }

    Bytes old_;
    GeneratorState state_;
};

TEST_F(SearchWindowTest, FindsInsideTheWindowAndReportsTheAbsoluteOffset) {
    struct Case {
        std::size_t chunkAt;
        std::uint64_t centre;
        bool found;
    };
    const Case cases[] = {
        {84, 20, true},    // region 0..99: chunk ends on its last byte
        {85, 20, false},   // one byte past it
        {250, 300, true},  // region 250..349: chunk starts on its first byte
        {249, 300, false},
        {334, 300, true},
        {335, 300, false},
        {584, 580, true},  // region 530..599, shortened: chunk at OLD's end
        {584, 650, false}, // empty region, although the chunk lies at OLD's end
        {584, 651, true},  // OLD's last 100 bytes
        {500, 651, true},
        {499, 651, false},
        {584, 640, false}, // region 590..599 is shorter than the chunk
    };
    for (const Case& c : cases) {
        const auto [got, position] = search(at(c.chunkAt, 16), c.centre);
        SCOPED_TRACE("chunk at " + std::to_string(c.chunkAt) + ", centre " + std::to_string(c.centre));
        if (c.found) {
            EXPECT_EQ(got, 16);
            EXPECT_EQ(position, c.chunkAt);
        } else {
            EXPECT_EQ(got, 0);
            EXPECT_EQ(position, c.centre);  // a failed search leaves the centre
        }
    }
}

TEST_F(SearchWindowTest, FailedNearSearchLeavesTheCentreForTheWiderOne) {
    const Bytes chunk = at(400, 16);
    std::uint64_t position = 300;
    EXPECT_EQ(searchWindow(state_.oldData(), chunk.data(), 16, position, 50), 0);
    EXPECT_EQ(position, 300u);
    EXPECT_EQ(searchWindow(state_.oldData(), chunk.data(), 16, position, 150), 16);
    EXPECT_EQ(position, 400u);
}

TEST_F(SearchWindowTest, WindowCoveringAllOfOldFindsTheLeftmostOccurrence) {
    Bytes old = old_;
    const Bytes chunk = at(500, 16);
    std::copy(chunk.begin(), chunk.end(), old.begin() + 37);  // a second, earlier copy
    GeneratorState state;
    testing_support::loadOld(state, old);
    std::uint64_t position = 250;  // window 0..599
    EXPECT_EQ(searchWindow(state.oldData(), chunk.data(), 16, position, 300), 16);
    EXPECT_EQ(position, 37u);
}

TEST(SearchWindow, EmptyOldFindsNothing) {
    GeneratorState state;
    testing_support::loadOld(state, Bytes{});
    const Bytes chunk = toBytes("abcd");
    std::uint64_t position = 7;
    EXPECT_EQ(searchWindow(state.oldData(), chunk.data(), 4, position, 4096), 0);
    EXPECT_EQ(position, 7u);
}

// ---------------------------------------------------------------------------
// searchRegion: the leftmost match, Horspool shifts that skip nothing.

TEST(SearchRegion, WorkedCases) {
    struct Case {
        const char* name;
        std::string chunk;
        std::string region;
        std::int16_t result;
        std::uint64_t offset;  // when found
    };
    const Case cases[] = {
        {"leftmost of two", "abcd", "xxabcdyyabcdzz", 4, 2},
        {"match ending at the region's last byte", "wxyz", "0123456wxyz", 4, 7},
        {"match filling the region", "wxyz", "wxyz", 4, 0},
        {"ABAB in xABABx", "ABAB", "xABABx", 4, 1},
        {"repeated byte pattern", "aaab", "aaaaaaab", 4, 4},
        {"last byte occurs earlier in chunk", "abca", "xxabcabca", 4, 2},
        {"one-byte chunk", "q", "abcqq", 1, 3},
        {"absent", "abcd", "abcabcabdabc", 0, 0},
        {"region shorter than chunk", "abcd", "abc", 0, 0},
        {"almost at the end", "abcd", "xxxxabc", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes chunk = toBytes(c.chunk);
        const Bytes region = toBytes(c.region);
        std::uint64_t offset = 999;
        EXPECT_EQ(searchRegion(chunk.data(), len(chunk), region.data(), region.size(), offset), c.result);
        EXPECT_EQ(offset, c.result != 0 ? c.offset : 999u);
    }
}

TEST(SearchRegion, NothingToSearchLeavesTheOffsetAlone) {
    const Bytes chunk = toBytes("abcd");
    const Bytes region = toBytes("abcdabcd");
    std::uint64_t offset = 77;
    EXPECT_EQ(searchRegion(chunk.data(), 0, region.data(), region.size(), offset), 0);
    EXPECT_EQ(searchRegion(chunk.data(), -4, region.data(), region.size(), offset), 0);
    EXPECT_EQ(searchRegion(chunk.data(), 4, region.data(), 0, offset), 0);
    EXPECT_EQ(offset, 77u);
}

// Against a plain left-to-right scan on small alphabets, where shifts are
// short and near misses common: a shift that jumps over a match, or a
// comparison that stops early, shows up as a different answer.
TEST(SearchRegion, AgreesWithAPlainScan) {
    Random random(2024);
    for (int round = 0; round < 3000; ++round) {
        const std::uint64_t alphabet = 1 + random.below(4);
        const std::size_t regionLength = random.below(200);
        const std::size_t chunkLength = 1 + random.below(round % 3 == 0 ? 256 : 12);
        Bytes region(regionLength);
        for (auto& b : region) {
            b = static_cast<std::uint8_t>('a' + random.below(alphabet));
        }
        Bytes chunk(chunkLength);
        if (regionLength >= chunkLength && random.below(2) == 0) {
            const std::size_t from = random.below(regionLength - chunkLength + 1);
            std::copy_n(region.begin() + static_cast<std::ptrdiff_t>(from), chunkLength, chunk.begin());
        } else {
            for (auto& b : chunk) {
                b = static_cast<std::uint8_t>('a' + random.below(alphabet));
            }
        }
        const auto hit = std::search(region.begin(), region.end(), chunk.begin(), chunk.end());
        std::uint64_t offset = 12345;
        const std::int16_t got = searchRegion(chunk.data(), len(chunk), region.data(), region.size(), offset);
        SCOPED_TRACE("round " + std::to_string(round));
        if (hit == region.end()) {
            ASSERT_EQ(got, 0);
            ASSERT_EQ(offset, 12345u);
        } else {
            ASSERT_EQ(got, len(chunk));
            ASSERT_EQ(offset, static_cast<std::uint64_t>(hit - region.begin()));
        }
    }
}

}  // namespace
