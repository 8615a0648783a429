#include "old_index.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <new>

#include "kvx_header.h"
#include "processors.h"

namespace korvex {
namespace {

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

static_assert(kvx::kMaxFoundOffset <= OldIndex::kOffsetMask, "every indexed offset fits an entry");

OldIndex::OldIndex(const std::uint8_t* old, std::uint64_t oldSize, std::size_t chunkLength,
                   std::size_t stride, bool filtered, const NewChunkFilter* admitted)
    : old_(old),
      chunkLength_(chunkLength),
      strideShift_(static_cast<unsigned>(std::bit_width(std::clamp<std::size_t>(stride, 1, samplingStride(chunkLength))) - 1)),
      stride_(std::size_t{1} << strideShift_),
      hashLength_(chunkLength - stride_ + 1),
      segmentBits_(kSegmentBits - strideShift_),
      filtered_(filtered),
      admitted_(strideShift_ == 0 && !filtered ? admitted : nullptr) {
    static_assert(maxProbes() <= kMaxProbes, "a query's lookups fit its table");
    if (chunkLength > 0 && oldSize >= chunkLength) {
        positions_ = std::min<std::uint64_t>(oldSize - chunkLength, kvx::kMaxFoundOffset) + 1;
        // The sample that a match at the last position covers lies at most
        // stride_ - 1 further on, and its hashLength_ bytes still end within
        // the chunk, so within OLD.
        samples_ = ((positions_ - 1 + stride_ - 1) >> strideShift_) + 1;
    }
    segmentCount_ = static_cast<std::size_t>((samples_ + (std::uint64_t{1} << segmentBits_) - 1) >> segmentBits_);
    if (admitted_ != nullptr && positions_ > 0) {
        // A word per 128 offsets: a few per cent of OLD's offsets filed
        // leave most bits clear. Without it every segment is searched.
        const std::size_t words = std::max<std::size_t>(64, std::bit_ceil(static_cast<std::size_t>(positions_ / 128)));
        keptBits_ = kvx::LargeArray<std::uint64_t>(words);
        keptShift_ = 64 - static_cast<unsigned>(std::bit_width(words) - 1);
    }
    segments_.reset(new (std::nothrow) Segment[segmentCount_ == 0 ? 1 : segmentCount_]);
    if (!segments_) {
        segmentCount_ = 0;  // find() answers kNoMemory
    }
}

std::size_t OldIndex::samplingStride(std::size_t chunkLength) {
    // A power of two, so that sample numbers and offsets convert by shifts.
    return chunkLength < 9 ? 1 : std::min(kMaxStride, std::bit_floor(chunkLength - 7));
}

OldIndex::~OldIndex() {
    if (helper_.running()) {
        stopHelper_.store(true, std::memory_order_relaxed);
        helper_.join();
    }
}

void OldIndex::buildAhead() {
    // On a single processor the helper would only take turns with the
    // encoder, and build segments it may never need.
    if (helper_.running() || segmentCount_ < 2 || kvx::processorsAllowed() < 2) {
        return;
    }
    // Without a thread the encoder builds every segment itself.
    (void)helper_.start([](void* self) { static_cast<OldIndex*>(self)->helperLoop(); }, this);
}

void OldIndex::helperLoop() {
    for (std::size_t s = 0; s < segmentCount_ && !stopHelper_.load(std::memory_order_relaxed); ++s) {
        int expected = kUnbuilt;
        if (segments_[s].state.compare_exchange_strong(expected, kBuilding, std::memory_order_acquire)) {
            buildClaimed(s, helperScratch_);
        }
    }
    helperScratch_.staging = {};
}

bool OldIndex::ready(std::size_t index) {
    Segment& seg = segments_[index];
    int state = seg.state.load(std::memory_order_acquire);
    if (state == kUnbuilt &&
        seg.state.compare_exchange_strong(state, kBuilding, std::memory_order_acquire)) {
        buildClaimed(index, mainScratch_);
        state = seg.state.load(std::memory_order_acquire);
    }
    // The helper is building it: rather than wait, build a later segment
    // that nobody has started, which a later query is likely to need.
    for (std::size_t next = index + 1; state == kBuilding && next < segmentCount_; ++next) {
        int unbuilt = kUnbuilt;
        if (segments_[next].state.compare_exchange_strong(unbuilt, kBuilding, std::memory_order_acquire)) {
            buildClaimed(next, mainScratch_);
            state = seg.state.load(std::memory_order_acquire);
        }
    }
    if (state == kBuilding) {
        built_.waitWhile(seg.state, kBuilding);
        state = seg.state.load(std::memory_order_acquire);
    }
    return state == kReady;
}

void OldIndex::buildClaimed(std::size_t index, Scratch& scratch) {
    Segment& seg = segments_[index];
    const bool built = build(seg, index, scratch);
    seg.state.store(built ? kReady : kFailed, std::memory_order_release);
    if (built) {
        segmentsReady_.fetch_add(1, std::memory_order_acq_rel);
    }
    built_.published();
}

bool OldIndex::allInBits() const {
    return keptBits_.status().ok() && segmentsReady_.load(std::memory_order_acquire) == segmentCount_ &&
           !groupsRead_.load(std::memory_order_relaxed);
}

bool OldIndex::buildFilter(Segment& seg, std::size_t index) const {
    const std::uint64_t from = std::uint64_t{index} << kSegmentBits;
    const std::uint64_t to = std::min(positions_, from + kSegmentOffsets);
    if (from >= to) {
        return true;  // no whole chunk starts here: the filter holds nothing
    }
    // About 16 bits per offset, four of them set by each.
    const std::size_t words = std::max<std::size_t>(64, std::bit_ceil(static_cast<std::size_t>((to - from + 3) / 4)));
    seg.filterShift = 64 - static_cast<unsigned>(std::bit_width(words) - 1);
    seg.filter = kvx::LargeArray<std::uint64_t>(words);
    if (!seg.filter.status().ok()) {
        return false;
    }
    std::uint64_t* filter = seg.filter.get();
    const std::size_t chunkLength = chunkLength_;
    // In blocks: first every word's place, with a prefetch, then the
    // stores, so that the words' cache misses overlap.
    constexpr std::size_t kBlock = 256;
    std::array<std::uint32_t, kBlock> word;
    std::array<std::uint64_t, kBlock> bits;
    for (std::uint64_t p = from; p < to; p += kBlock) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, to - p));
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t hash = hashOf(old_ + p + i, chunkLength);
            word[i] = static_cast<std::uint32_t>(seg.filterWord(hash));
            bits[i] = filterBits(hash);
            __builtin_prefetch(filter + word[i], 1);
        }
        for (std::size_t i = 0; i < n; ++i) {
            filter[word[i]] |= bits[i];
        }
    }
    return true;
}

bool OldIndex::allocate(Segment& seg, std::uint64_t count, std::uint64_t perGroup) {
    unsigned bits = 4;
    while (bits < kSegmentBits - 1 && (std::uint64_t{1} << bits) * perGroup < count) {
        ++bits;
    }
    seg.groups = std::size_t{1} << bits;
    seg.shift = 64 - bits;
    seg.entries = static_cast<std::size_t>(count);
    seg.groupEnd = kvx::LargeArray<std::uint32_t>(seg.groups);
    seg.offsets = kvx::LargeArray<std::uint32_t>(static_cast<std::size_t>(std::max<std::uint64_t>(count, 1)));
    if (!seg.groupEnd.status().ok() || !seg.offsets.status().ok()) {
        seg.groupEnd = {};
        seg.offsets = {};
        seg.filter = {};
        return false;
    }
    return true;
}

// One pass hashes each offset and keeps those the filter admits, with the
// high half of hash * kMix (which gives group and tag) beside the offset;
// a counting sort then files them, in ascending order within each group.
bool OldIndex::buildAdmitted(Segment& seg, std::size_t index, Scratch& scratch) const {
    const std::uint64_t from = std::uint64_t{index} << kSegmentBits;
    const std::uint64_t to = std::min(positions_, from + kSegmentOffsets);
    if (!scratch.staging.status().ok()) {
        scratch.staging = kvx::LargeArray<std::uint64_t>(static_cast<std::size_t>(std::min(positions_, kSegmentOffsets)));
        if (!scratch.staging.status().ok()) {
            return false;
        }
    }
    const std::uint8_t* old = old_;
    const std::size_t chunkLength = chunkLength_;
    const NewChunkFilter& admitted = *admitted_;
    std::uint64_t* staging = scratch.staging.get();
    std::size_t count = 0;
    // In blocks: first every offset's hash, with a prefetch of its filter
    // word, then the tests, so that the words' cache misses overlap; an
    // entry is written whether it is kept or not (the next one overwrites
    // it), as a branch here would be mispredicted often where many are kept.
    constexpr std::size_t kBlock = 256;
    std::array<std::uint64_t, kBlock> hashes;
    for (std::uint64_t block = from; block < to; block += kBlock) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, to - block));
        for (std::size_t i = 0; i < n; ++i) {
            hashes[i] = hashOf(old + block + i, chunkLength);
            admitted.prefetch(hashes[i]);
        }
        for (std::size_t i = 0; i < n; ++i) {
            staging[count] = ((hashes[i] * kMix) >> 32) << 32 | (block + i);
            count += admitted.mayHold(hashes[i]) ? 1u : 0u;
        }
    }
    // About eight entries per group: smaller tables, faster to fill, and
    // the tags keep a search from reading OLD for most of a group's entries.
    if (!allocate(seg, count, 8)) {
        return false;
    }
    // The group is the top log2(groups) bits of hash * kMix, the tag the 8
    // below them (as groupOf and entryOf take them from the whole product).
    const unsigned groupShift = seg.shift - 32;
    const unsigned tagShift = groupShift - 8;
    std::uint32_t* groupEnd = seg.groupEnd.get();
    std::uint32_t* offsets = seg.offsets.get();
    for (std::size_t k = 0; k < count; ++k) {
        ++groupEnd[staging[k] >> 32 >> groupShift];
    }
    std::uint32_t sum = 0;
    for (std::size_t g = 0; g < seg.groups; ++g) {
        const std::uint32_t n = groupEnd[g];
        groupEnd[g] = sum;
        sum += n;
    }
    for (std::size_t k = 0; k < count; ++k) {
        const auto key = static_cast<std::uint32_t>(staging[k] >> 32);
        offsets[groupEnd[key >> groupShift]++] =
            static_cast<std::uint32_t>(staging[k]) | ((key >> tagShift) & 0xFFu) << kOffsetBits;
    }
    // Where few offsets are filed (NEW unlike OLD), most searches will find
    // nothing: their bits let them end at one look.
    if (count <= kMaxKeptForBits && keptBits_.status().ok()) {
        std::uint64_t* words = keptBits_.get();
        for (std::size_t k = 0; k < count; ++k) {
            const auto key = static_cast<std::uint32_t>(staging[k] >> 32);
            std::atomic_ref<std::uint64_t>(words[keptWord(key)]).fetch_or(keptBits(key), std::memory_order_relaxed);
        }
        seg.keptInBits = true;
    } else {
        groupsRead_.store(true, std::memory_order_relaxed);
    }
    return true;
}

bool OldIndex::mayBeKept(std::uint64_t hash) const {
    const std::uint32_t key = keptKeyOf(hash);
    const std::uint64_t bits = keptBits(key);
    return (std::atomic_ref<std::uint64_t>(keptBits_[keptWord(key)]).load(std::memory_order_relaxed) & bits) == bits;
}

bool OldIndex::build(Segment& seg, std::size_t index, Scratch& scratch) const {
    if (admitted_ != nullptr) {
        return buildAdmitted(seg, index, scratch);
    }
    if (filtered_ && !buildFilter(seg, index)) {
        return false;
    }
    // Locals, which the stores into the tables below cannot alias.
    const unsigned strideShift = strideShift_;
    const std::size_t hashLength = hashLength_;
    const std::uint64_t from = std::uint64_t{index} << segmentBits_;
    const std::uint64_t to = std::min(samples_, from + (std::uint64_t{1} << segmentBits_));
    const std::uint64_t count = to - from;
    // About two offsets per group.
    if (!allocate(seg, count, 2)) {
        return false;
    }
    const unsigned bits = 64 - seg.shift;
    if (bits >= kRadixMinBits) {
        // A builder keeps its scratch space from segment to segment: fresh
        // memory costs the kernel's clearing each time.
        if (!scratch.staging.status().ok()) {
            scratch.staging = kvx::LargeArray<std::uint64_t>(
                static_cast<std::size_t>(std::min(samples_, std::uint64_t{1} << segmentBits_)));
        }
        if (scratch.staging.status().ok()) {
            buildPartitioned(seg, from, to, bits, scratch.staging.get());
            return true;
        }
    }
    // Counting sort by group: count, turn the counts into each group's first
    // slot, then fill in ascending offset order, which keeps every group
    // sorted and leaves each entry at its group's end.
    std::uint32_t* groupEnd = seg.groupEnd.get();
    std::uint32_t* offsets = seg.offsets.get();
    for (std::uint64_t j = from; j < to; ++j) {
        ++groupEnd[seg.groupOf(hashOf(old_ + (j << strideShift), hashLength))];
    }
    std::uint32_t sum = 0;
    for (std::size_t g = 0; g < seg.groups; ++g) {
        const std::uint32_t n = groupEnd[g];
        groupEnd[g] = sum;
        sum += n;
    }
    for (std::uint64_t j = from; j < to; ++j) {
        const std::uint64_t hash = hashOf(old_ + (j << strideShift), hashLength);
        offsets[groupEnd[seg.groupOf(hash)]++] = seg.entryOf(j, hash);
    }
    return true;
}

// The same counting sort in two cache-sized steps: the offsets are first
// spread, in ascending order, over up to 256 partitions by the top bits of
// their group (as many sequential streams), then each partition, whose
// groups and entries fit in the cache, is counted and filled on its own.
// Scattering straight into tables of megabytes misses the cache on nearly
// every entry.
void OldIndex::buildPartitioned(Segment& seg, std::uint64_t from, std::uint64_t to, unsigned bits,
                                std::uint64_t* staging) const {
    const unsigned strideShift = strideShift_;
    const std::size_t hashLength = hashLength_;
    constexpr unsigned kMaxPartitionBits = kSegmentBits - 1 - kPartitionGroupBits;
    const unsigned partitionShift = kPartitionGroupBits;
    const std::size_t partitions = std::size_t{1} << (bits - partitionShift);
    std::array<std::uint32_t, (std::size_t{1} << kMaxPartitionBits) + 1> partitionStart{};
    for (std::uint64_t j = from; j < to; ++j) {
        ++partitionStart[(seg.groupOf(hashOf(old_ + (j << strideShift), hashLength)) >> partitionShift) + 1];
    }
    for (std::size_t b = 1; b <= partitions; ++b) {
        partitionStart[b] += partitionStart[b - 1];
    }
    std::array<std::uint32_t, std::size_t{1} << kMaxPartitionBits> cursor{};
    std::copy(partitionStart.begin(), partitionStart.begin() + static_cast<std::ptrdiff_t>(partitions),
              cursor.begin());
    for (std::uint64_t j = from; j < to; ++j) {
        const std::uint64_t hash = hashOf(old_ + (j << strideShift), hashLength);
        const std::uint64_t group = seg.groupOf(hash);
        staging[cursor[group >> partitionShift]++] = group << 32 | seg.entryOf(j, hash);
    }
    std::uint32_t* groupEnd = seg.groupEnd.get();
    std::uint32_t* offsets = seg.offsets.get();
    const std::size_t groupsPerPartition = std::size_t{1} << partitionShift;
    for (std::size_t b = 0; b < partitions; ++b) {
        const std::uint64_t* first = staging + partitionStart[b];
        const std::uint64_t* last = staging + partitionStart[b + 1];
        for (const std::uint64_t* e = first; e != last; ++e) {
            ++groupEnd[*e >> 32];
        }
        std::uint32_t sum = partitionStart[b];
        for (std::size_t g = b * groupsPerPartition; g < (b + 1) * groupsPerPartition; ++g) {
            const std::uint32_t n = groupEnd[g];
            groupEnd[g] = sum;
            sum += n;
        }
        for (const std::uint64_t* e = first; e != last; ++e) {
            offsets[groupEnd[*e >> 32]++] = static_cast<std::uint32_t>(*e);
        }
    }
}

std::uint64_t OldIndex::hashOf(const std::uint8_t* bytes, std::size_t n) {
    if (n < 8) {
        return (std::uint64_t{load32(bytes)} << 32 | load32(bytes + n - 4)) * 0xC2B2AE3D27D4EB4Full;
    }
    std::uint64_t h = (load64(bytes) * 0xC2B2AE3D27D4EB4Full) ^ load64(bytes + n - 8);
    if (n > 16) {
        h = (h * 0x165667B19E3779F9ull) ^ load64(bytes + n / 2 - 4);
    }
    return h;
}

OldIndex::Result OldIndex::find(const std::uint8_t* chunk, std::uint64_t first,
                                std::uint64_t last, std::uint64_t& match) {
    if (!segments_) {
        return Result::kNoMemory;
    }
    if (first >= positions_ || first > last) {
        return Result::kNone;
    }
    last = std::min(last, positions_ - 1);
    if (admitted_ != nullptr) {
        const std::uint64_t hash = hashOf(chunk, chunkLength_);
        if (!admitted_->mayHold(hash)) {
            return Result::kNotCovered;
        }
        if (allInBits() && !mayBeKept(hash)) {
            return Result::kNone;  // filed nowhere: most searches where NEW is unlike OLD
        }
        return findFull(chunk, hash, first, last, match);
    }
    if (filtered_) {
        ++searches_;
        for (std::size_t s = static_cast<std::size_t>(first >> kSegmentBits); s <= (last >> kSegmentBits); ++s) {
            if (!ready(s)) {
                return Result::kNoMemory;
            }
        }
        if (!passFilters(hashOf(chunk, chunkLength_), first, last)) {
            return Result::kNone;
        }
        ++searchesPassed_;
    }
    return strideShift_ == 0 ? findFull(chunk, hashOf(chunk, hashLength_), first, last, match)
                             : findSampled(chunk, first, last, match);
}

bool OldIndex::passFilters(std::uint64_t hash, std::uint64_t& first, std::uint64_t& last) const {
    const auto firstSegment = static_cast<std::size_t>(first >> kSegmentBits);
    const auto lastSegment = static_cast<std::size_t>(last >> kSegmentBits);
    std::size_t low = firstSegment;
    while (low <= lastSegment && !segments_[low].mayHold(hash)) {
        ++low;
    }
    if (low > lastSegment) {
        return false;
    }
    std::size_t high = lastSegment;
    while (high > low && !segments_[high].mayHold(hash)) {
        --high;
    }
    // No match starts in the segments left out on either side.
    first = std::max<std::uint64_t>(first, std::uint64_t{low} << kSegmentBits);
    last = std::min<std::uint64_t>(last, ((std::uint64_t{high} + 1) << kSegmentBits) - 1);
    return true;
}

// A full index serves the busy case, where every chunk is searched: one
// lookup per segment, kept as lean as it can be.
OldIndex::Result OldIndex::findFull(const std::uint8_t* chunk, std::uint64_t hash, std::uint64_t first,
                                    std::uint64_t last, std::uint64_t& match) {
    // Chunks are at least 4 bytes long: compare those first, without a call.
    const std::uint32_t head = load32(chunk);
    const auto firstSegment = static_cast<std::size_t>(first >> kSegmentBits);
    const auto lastSegment = static_cast<std::size_t>(last >> kSegmentBits);
    bool allInBits = keptBits_.status().ok();
    for (std::size_t s = firstSegment; s <= lastSegment; ++s) {
        if (segments_[s].state.load(std::memory_order_acquire) != kReady && !ready(s)) {
            return Result::kNoMemory;
        }
        allInBits = allInBits && segments_[s].keptInBits;
    }
    // Where NEW is unlike OLD, most searches end here.
    const bool kept = !keptBits_.status().ok() || mayBeKept(hash);
    if (allInBits && !kept) {
        return Result::kNone;
    }
    // The group of every segment is looked up before any is scanned, so that
    // the processor fetches them all at once instead of one after another.
    std::array<GroupSpan, kMaxSegments> spans;
    for (std::size_t s = firstSegment; s <= lastSegment; ++s) {
        spans[s - firstSegment] =
            kept || !segments_[s].keptInBits ? segments_[s].span(hash) : GroupSpan{nullptr, nullptr};
    }
    for (std::size_t s = firstSegment; s <= lastSegment; ++s) {
        __builtin_prefetch(spans[s - firstSegment].begin);
    }
    for (std::size_t s = firstSegment; s <= lastSegment; ++s) {
        const GroupSpan span = spans[s - firstSegment];
        // Segments differ in group count, and so in which hash bits the tag holds.
        const std::uint32_t want = segments_[s].entryOf(0, hash);
        for (const std::uint32_t* it = firstAtOrAfter(span, first); it != span.end && (*it & kOffsetMask) <= last;
             ++it) {
            const std::uint32_t offset = *it & kOffsetMask;
            if ((*it & ~kOffsetMask) == want && load32(old_ + offset) == head &&
                std::memcmp(old_ + offset, chunk, chunkLength_) == 0) {
                match = offset;
                return Result::kFound;
            }
        }
    }
    return Result::kNone;
}

OldIndex::Result OldIndex::findSampled(const std::uint8_t* chunk, std::uint64_t first, std::uint64_t last,
                                       std::uint64_t& match) {
    std::array<Probe, kMaxProbes> probes;
    const std::size_t count = plan(chunk, first, last, probes);
    work_ += count;
    for (std::size_t i = 0; i < count; ++i) {
        if (!ready(probes[i].segment)) {
            return Result::kNoMemory;
        }
    }
    // All lookups' groups, then all their first entries, are fetched
    // together before any is scanned.
    for (std::size_t i = 0; i < count; ++i) {
        Probe& probe = probes[i];
        probe.group = segments_[probe.segment].groupOf(probe.hash);
        __builtin_prefetch(segments_[probe.segment].groupEnd.get() + probe.group);
    }
    std::array<GroupSpan, kMaxProbes> spans;
    for (std::size_t i = 0; i < count; ++i) {
        spans[i] = segments_[probes[i].segment].spanOfGroup(probes[i].group);
        __builtin_prefetch(spans[i].begin);
    }
    const std::uint32_t head = load32(chunk);
    std::uint64_t best = positions_;  // no match yet
    for (std::size_t i = 0; i < count; ++i) {
        const Probe& probe = probes[i];
        if ((probe.first << strideShift_) - probe.shift >= best) {
            continue;  // nothing here can be lower than the match in hand
        }
        const std::uint32_t want = segments_[probe.segment].entryOf(0, probe.hash);
        for (const std::uint32_t* it = firstAtOrAfter(spans[i], probe.first);
             it != spans[i].end && (*it & kOffsetMask) <= probe.last; ++it) {
            ++work_;
            if ((*it & ~kOffsetMask) != want) {
                continue;
            }
            const std::uint64_t offset = (std::uint64_t{*it & kOffsetMask} << strideShift_) - probe.shift;
            if (offset >= best) {
                break;
            }
            if (load32(old_ + offset) != head) {
                continue;
            }
            // A long chunk that agrees with OLD far into it costs more.
            work_ += chunkLength_ / 16;
            if (std::memcmp(old_ + offset, chunk, chunkLength_) == 0) {
                best = offset;
                break;
            }
        }
    }
    if (best == positions_) {
        return Result::kNone;
    }
    match = best;
    return Result::kFound;
}

// The lookups of a sampled index for the codable offsets first .. last
// (first <= last < positions_): for each shift d, the samples j with
// first <= j * stride - d <= last, split by segment, in ascending order.
std::size_t OldIndex::plan(const std::uint8_t* chunk, std::uint64_t first, std::uint64_t last,
                           std::array<Probe, kMaxProbes>& probes) const {
    std::size_t count = 0;
    for (std::size_t shift = 0; shift < stride_; ++shift) {
        const std::uint64_t firstSample = (first + shift + stride_ - 1) >> strideShift_;
        const std::uint64_t lastSample = std::min((last + shift) >> strideShift_, samples_ - 1);
        if (firstSample > lastSample) {
            continue;
        }
        const std::uint64_t hash = hashOf(chunk + shift, hashLength_);
        for (std::uint64_t s = firstSample >> segmentBits_; s <= lastSample >> segmentBits_; ++s) {
            const std::uint64_t segmentFirst = s << segmentBits_;
            const std::uint64_t segmentLast = segmentFirst + (std::uint64_t{1} << segmentBits_) - 1;
            probes[count++] = {static_cast<std::size_t>(s), hash, std::max(firstSample, segmentFirst),
                               std::min(lastSample, segmentLast), shift, 0};
        }
    }
    return count;
}

const std::uint32_t* OldIndex::firstAtOrAfter(GroupSpan span, std::uint64_t first) {
    return std::lower_bound(span.begin, span.end, first, [](std::uint32_t entry, std::uint64_t value) {
        return (entry & kOffsetMask) < value;
    });
}

void OldIndex::prefetch(const std::uint8_t* chunk, std::uint64_t first, std::uint64_t last,
                        bool groupsFetched) const {
    if (!segments_ || first >= positions_ || first > last) {
        return;
    }
    if (groupsFetched && admitted_ != nullptr && !groupsRead_.load(std::memory_order_relaxed)) {
        return;  // every segment so far ends its searches at the bits
    }
    last = std::min(last, positions_ - 1);
    const auto touch = [groupsFetched](const Segment& seg, std::uint64_t hash) {
        if (seg.state.load(std::memory_order_acquire) != kReady) {
            return;
        }
        if (seg.keptInBits) {
            return;  // most searches end at the bit, fetched below
        }
        const std::size_t group = seg.groupOf(hash);
        if (groupsFetched) {
            __builtin_prefetch(seg.spanOfGroup(group).begin);
        } else {
            __builtin_prefetch(seg.groupEnd.get() + group);
        }
    };
    if (filtered_) {
        // Most searches end at the filters: fetch their words only.
        if (!groupsFetched) {
            const std::uint64_t hash = hashOf(chunk, chunkLength_);
            for (std::uint64_t s = first >> kSegmentBits; s <= last >> kSegmentBits; ++s) {
                const Segment& seg = segments_[s];
                if (seg.state.load(std::memory_order_acquire) == kReady && seg.filter.status().ok()) {
                    __builtin_prefetch(seg.filter.get() + seg.filterWord(hash));
                }
            }
        }
        return;
    }
    if (strideShift_ == 0) {
        const std::uint64_t hash = hashOf(chunk, hashLength_);
        if (admitted_ != nullptr && !groupsFetched) {
            // Every search looks there first.
            admitted_->prefetch(hash);
            if (keptBits_.status().ok()) {
                __builtin_prefetch(keptBits_.get() + keptWord(keptKeyOf(hash)));
            }
            if (allInBits()) {
                return;
            }
        }
        for (std::uint64_t s = first >> kSegmentBits; s <= last >> kSegmentBits; ++s) {
            touch(segments_[s], hash);
        }
        return;
    }
    std::array<Probe, kMaxProbes> probes;
    const std::size_t count = plan(chunk, first, last, probes);
    for (std::size_t i = 0; i < count; ++i) {
        touch(segments_[probes[i].segment], probes[i].hash);
    }
}

std::size_t OldIndex::memoryBytes() const {
    std::size_t bytes = 0;
    for (std::size_t s = 0; s < segmentCount_; ++s) {
        if (segments_[s].state.load(std::memory_order_acquire) == kReady) {
            bytes += (segments_[s].groups + segments_[s].entries) * sizeof(std::uint32_t);
            if (segments_[s].filter.status().ok()) {
                bytes += (std::size_t{1} << (64 - segments_[s].filterShift)) * sizeof(std::uint64_t);
            }
        }
    }
    return bytes;
}

}  // namespace korvex
