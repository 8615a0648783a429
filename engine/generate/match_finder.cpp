/*
 * Finds stretches of NEW that also occur in OLD, for the optimizing planner. SeedIndex hashes the
 * 8 bytes at every kOldStep-th offset of OLD into a counting-sorted table of offsets, each tagged
 * with hash bits, plus a bit filter of those keys. findMatches walks NEW. At each position it
 * tries the copy on the previous stretch's diagonal first, then up to kMaxCandidates indexed
 * copies nearest it. It extends each candidate both ways and records the longest as a segment
 * before jumping past it. commonPrefix and equalBytes compare byte runs a word or more at a time.
 */
#include "match_finder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kvx_header.h"
#include "large_array.h"

namespace korvex {
namespace {

constexpr std::size_t kSeed = SeedIndex::kSeed;
constexpr std::size_t kMaxCandidates = 32;  // copies looked at per lookup
constexpr std::uint64_t kAhead = 8;
// Candidates are ranked by how far they agree up to here; the winner is
// then followed to its end.
constexpr std::size_t kRankLimit = 4096;
// A copy at the previous stretch's place that agrees this far is taken
// without asking the index for others.
constexpr std::size_t kGoodEnough = 512;

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}


}  // namespace

SeedIndex::SeedIndex(std::span<const std::uint8_t> oldData) : old_(oldData.data()) {
    const std::uint64_t oldSize = oldData.size();
    // Only offsets up to kvx::kMaxFoundOffset are indexed; an OLD shorter than one seed gets no
    // entries.
    const std::uint64_t lastStart =
        oldSize < kSeed ? 0 : std::min<std::uint64_t>(oldSize - kSeed, kvx::kMaxFoundOffset);
    // If lastStart were 92 and kOldStep 4, this would give 24 entries, at offsets 0, 4, ..., 92.
    entries_ = oldSize < kSeed ? 0 : static_cast<std::size_t>(lastStart / kOldStep + 1);
    // At least 1024 buckets, otherwise about one per entry, rounded up to a power of two. For
    // example, 24 entries have bit_width 5, giving 10 bits; 3000 entries give 12 bits and 4096
    // buckets.
    bits_ = std::max(10u, static_cast<unsigned>(std::bit_width(entries_)));
    const std::size_t buckets = std::size_t{1} << bits_;
    bound_ = kvx::LargeArray<std::uint32_t>(buckets);
    offsets_ = kvx::LargeArray<std::uint32_t>(std::max<std::size_t>(entries_, 1));
    // kFilterTagBits extra filter bits per bucket, stored in 64-bit words.
    const std::size_t filterWords = (buckets << kFilterTagBits) / 64;
    filter_ = kvx::LargeArray<std::uint64_t>(filterWords);
    // A failed allocation leaves an index that is not ok and has no entries: bucket() returns
    // nothing, and findMatches returns no segments.
    if (!bound_.status().ok() || !offsets_.status().ok() || !filter_.status().ok()) {
        ok_ = false;
        entries_ = 0;
        return;
    }
    std::fill(filter_.get(), filter_.get() + filterWords, 0);
    // The first pass counts keys per bucket and sets each key's filter bit.
    for (std::size_t e = 0; e < entries_; ++e) {
        const std::uint64_t k = key(old_ + e * kOldStep);
        ++bound_[bucketOf(k)];
        const std::size_t bit = filterBitOf(k);
        filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    std::uint32_t sum = 0;
    // An exclusive prefix sum turns each count into its bucket's start: counts 2, 0, 3 become 0,
    // 2, 2.
    for (std::size_t b = 0; b < buckets; ++b) {
        const std::uint32_t count = bound_[b];
        bound_[b] = sum;
        sum += count;
    }
    // Filled in ascending order; afterwards bound_[b] is bucket b's end.
    for (std::size_t e = 0; e < entries_; ++e) {
        const std::uint64_t p = e * kOldStep;
        const std::uint64_t k = key(old_ + p);
        // Each entry packs the offset in the low kOffsetBits and the tag above them. Because e
        // ascends, each bucket's offsets come out sorted, which firstAtOrAbove depends on.
        offsets_[bound_[bucketOf(k)]++] = static_cast<std::uint32_t>(p) | tagOf(k) << kOffsetBits;
    }
}

std::span<const std::uint32_t> SeedIndex::bucket(std::uint64_t key) const {
    if (entries_ == 0) {
        return {};
    }
    const std::size_t b = bucketOf(key);
    // After construction bound_[b - 1] is bucket b's start, since the fill pass advanced each
    // bound to its bucket's end.
    const std::uint32_t begin = b == 0 ? 0 : bound_[b - 1];
    return {offsets_.get() + begin, bound_[b] - begin};
}

std::size_t SeedIndex::bucketOf(std::uint64_t key) const {
    // Multiplicative hashing: the top bits_ bits of the product pick the bucket.
    return static_cast<std::size_t>((key * kHashMultiplier) >> (64 - bits_));
}

// Returns the index of the first entry whose offset is at least centre; the entries must be sorted
// by offset.
std::size_t SeedIndex::firstAtOrAbove(std::span<const std::uint32_t> entries, std::uint64_t centre) {
    const auto below = [centre](std::uint32_t e) { return (e & kOffsetMask) < centre; };
    const std::size_t size = entries.size();
    constexpr std::size_t kSmall = 32;
    // Short buckets are scanned linearly.
    if (size <= kSmall) {
        std::size_t k = 0;
        while (k < size && below(entries[k])) {
            ++k;
        }
        return k;
    }
    const std::uint64_t lowest = entries.front() & kOffsetMask;
    const std::uint64_t highest = entries.back() & kOffsetMask;
    if (centre <= lowest) {
        return 0;
    }
    if (centre > highest) {
        return size;
    }
    // entries[guess] holds an offset in [lowest, highest]; gallop from it
    // to a range that holds the answer, then halve that.
    std::size_t guess = static_cast<std::size_t>((centre - lowest) * (size - 1) / (highest - lowest));
    std::size_t from = 0;
    std::size_t to = size;
    // Gallops upward in steps of 1, 2, 4 and so on until an entry is not below centre. from lands
    // past the last entry seen below, and to lands just past the one that stopped the run.
    if (below(entries[guess])) {
        std::size_t step = 1;
        from = guess + 1;
        while (guess + step < size && below(entries[guess + step])) {
            from = guess + step + 1;
            step *= 2;
        }
        to = std::min(size, guess + step + 1);
    } else {
        std::size_t step = 1;
        to = guess;
        // Gallops downward the same way until an entry below centre is found; the answer lies just
        // above it.
        while (step <= guess && !below(entries[guess - step])) {
            to = guess - step;
            step *= 2;
        }
        from = step <= guess ? guess - step + 1 : 0;
    }
    // Binary search within [from, to), which the gallop guarantees holds the answer.
    const auto at = std::partition_point(entries.begin() + static_cast<std::ptrdiff_t>(from),
                                         entries.begin() + static_cast<std::ptrdiff_t>(to), below);
    return static_cast<std::size_t>(at - entries.begin());
}

std::uint32_t SeedIndex::tagOf(std::uint64_t key) const {
    // The 8 hash bits just below the bucket bits, so entries in one bucket can usually be told
    // apart without reading OLD.
    return static_cast<std::uint32_t>((key * kHashMultiplier) >> (64 - bits_ - 8)) & 0xFFu;
}

std::uint64_t SeedIndex::key(const std::uint8_t* bytes) { return load64(bytes); }

std::size_t commonPrefix(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) {
    std::size_t k = 0;
#if defined(__SSE2__)
    // Copies that agree run long (the planner measures up to 16 KiB after a
    // chunk): 32 bytes a step, as a mask of the bytes that differ.
    while (limit - k >= 32) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k + 16));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k + 16));
        const auto low = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a0, b0)));
        const auto high = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a1, b1)));
        // A set bit marks a differing byte, so the lowest set bit gives the first difference.
        const std::uint32_t differ = ~(low | high << 16);
        if (differ != 0) {
            return k + static_cast<std::size_t>(std::countr_zero(differ));
        }
        k += 32;
    }
#endif
    while (limit - k >= 8) {
        const std::uint64_t x = load64(a + k) ^ load64(b + k);
        if (x != 0) {
            // With the words loaded in little-endian byte order, the lowest set bit lies in the
            // first differing byte, and countr_zero / 8 is that byte's index.
            return k + static_cast<std::size_t>(std::countr_zero(x)) / 8;
        }
        k += 8;
    }
    while (k < limit && a[k] == b[k]) {
        ++k;
    }
    return k;
}

std::size_t equalBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    std::size_t equal = 0;
    std::size_t k = 0;
    for (; n - k >= 8; k += 8) {
        const std::uint64_t x = load64(a + k) ^ load64(b + k);
        // The top bit of each byte of x that is zero.
        const std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
        // Their number, summed by one multiplication into the top byte.
        equal += static_cast<std::size_t>(((zero >> 7) * 0x0101010101010101ull) >> 56);
    }
    for (; k < n; ++k) {
        equal += a[k] == b[k] ? 1 : 0;
    }
    return equal;
}

std::vector<MatchSegment> findMatches(std::span<const std::uint8_t> oldData,
                                      std::span<const std::uint8_t> newData, const SeedIndex& index) {
    std::vector<MatchSegment> segments;
    const std::uint8_t* old = oldData.data();
    const std::uint8_t* neu = newData.data();
    const std::uint64_t oldSize = oldData.size();
    const std::uint64_t newSize = newData.size();
    // No seed fits in one of the inputs, so there are no segments.
    if (oldSize < kSeed || newSize < kSeed) {
        return segments;
    }
    if (!index.status().ok()) {
        return segments;
    }

    std::uint64_t i = 0;
    std::int64_t lastDiagonal = 0;  // OLD offset minus NEW offset of the last stretch
    std::uint64_t floor = 0;        // backward extensions stop here
    while (i + kSeed <= newSize) {
        // Where nothing matches, every byte is looked up: the bucket of the
        // one kAhead on is fetched meanwhile.
        if (i + kAhead + kSeed <= newSize) {
            index.prefetch(load64(neu + i + kAhead));
        }
        const std::uint64_t key = load64(neu + i);
        std::uint64_t bestOld = 0;
        std::size_t bestBack = 0;
        std::size_t bestForward = 0;
        bool found = false;
        // Backward extension must not reach below floor, into the part of the previous segment it
        // may not overlap.
        const std::size_t backLimit = static_cast<std::size_t>(i - floor);
        const auto consider = [&](std::uint64_t p) {
            // forward is at least kSeed because the key matched. Ranking stops at kRankLimit, so a
            // long copy does not cost a full comparison for each candidate.
            const std::size_t room = static_cast<std::size_t>(std::min(newSize - i, oldSize - p));
            const std::size_t forward =
                kSeed + commonPrefix(neu + i + kSeed, old + p + kSeed, std::min(room - kSeed, kRankLimit));
            std::size_t back = 0;
            const std::size_t backRoom = std::min<std::size_t>(backLimit, static_cast<std::size_t>(p));
            while (back < backRoom && neu[i - 1 - back] == old[p - 1 - back]) {
                ++back;
            }
            // Ties keep the earlier candidate, so the diagonal copy, tried first, wins over an
            // equal indexed one.
            if (!found || back + forward > bestBack + bestForward) {
                found = true;
                bestOld = p;
                bestBack = back;
                bestForward = forward;
            }
        };

        // For example, a last stretch at OLD 1000 for NEW 900 gives diagonal 100, so NEW 950 is
        // first tried at OLD 1050.
        const std::int64_t same = static_cast<std::int64_t>(i) + lastDiagonal;
        if (same >= 0 && static_cast<std::uint64_t>(same) + kSeed <= oldSize &&
            load64(old + same) == key) {
            consider(static_cast<std::uint64_t>(same));
        }
        // A diagonal copy that already agrees for kGoodEnough bytes skips the index lookup.
        if (!found || bestForward < kGoodEnough) {
            // Nearest the previous stretch's place first: edited files keep
            // their order, and text repeats itself far away.
            const std::uint64_t centre = static_cast<std::uint64_t>(std::max<std::int64_t>(same, 0));
            index.visitNear(key, centre, kMaxCandidates, 0, [&](std::uint64_t p) {
                // The diagonal offset was already considered. The full key is compared because
                // different keys can share a bucket.
                if (static_cast<std::int64_t>(p) != same && load64(old + p) == key) {
                    consider(p);
                }
                return true;
            });
        }
        if (!found) {
            ++i;
            continue;
        }
        std::uint64_t end = i + bestForward;
        // A winner that reached the ranking limit is followed to its true end.
        if (bestForward >= kRankLimit) {
            const std::uint64_t p = bestOld + bestForward;
            end += commonPrefix(neu + end, old + p,
                                static_cast<std::size_t>(std::min(newSize - end, oldSize - p)));
        }
        const std::uint64_t start = i - bestBack;
        // Each segment records NEW's range [start, end) and the OLD offset it copies from.
        segments.push_back({start, end, bestOld - bestBack});
        lastDiagonal = static_cast<std::int64_t>(bestOld) - static_cast<std::int64_t>(i);
        // The next segment may reach back into this one by at most kMaxOverlap bytes, and never
        // before its start. If kMaxOverlap were 64, a segment [100, 5000) would let the next reach
        // back to 4936, and one of [100, 120) only to 100.
        floor = std::max(start, end > kMaxOverlap ? end - kMaxOverlap : 0);
        // Scanning resumes at the segment's end, so a later segment starts inside this one only
        // through that limited backward reach.
        i = end;
    }
    return segments;
}

}  // namespace korvex
