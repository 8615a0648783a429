#include "chunk_finder.h"

#include <algorithm>
#include <new>

#include "kvx_header.h"
#include "window_search.h"

namespace korvex {
namespace {

// The plain scan skips about a chunk length per step, so building the full
// index (two hashing passes over the indexed offsets) costs about as much as
// scanning this many times OLD's indexed part.
constexpr std::uint64_t kScanToBuildRatio = 2;
// No index before the scans have covered this much: runs with a few
// searches never pay for one.
constexpr std::uint64_t kMinScanBeforeIndex = 1u << 20;
// A sampled index costs a stride's part of a full one to build (at most a
// half, an eighth for the usual chunk lengths).
constexpr std::uint64_t kScanToSampledBuildDivisor = 4;
// One unit of OldIndex::work() (a lookup, or an entry looked at) costs
// about as much as filing this many offsets in a full index. A sampled
// index pays while the work its searches are expected to cost stays below
// the full build; one (with filters or not) whose work has cost as much
// makes way for the full one whatever the searches' rate, which bounds its
// worst case.
constexpr double kOffsetsPerWork = 2.5;
// Searches seen before their rate is trusted to trade up an index.
constexpr std::uint64_t kMinSearchesToJudge = 64;
constexpr std::uint64_t kJudgeEvery = 16;
// The share of the segments looked at for a chunk that OLD lacks whose
// filters let it through all the same, with a margin: a search looks at
// each segment its region reaches.
constexpr double kFilterFalsePassPerSegment = 0.005;
// A search that passes the filters looks up the chunk's shifts in the one
// or two segments whose filters passed it, not in all that its region
// reaches: its work, in units per shift (lookups and entries read), until
// searches have shown it.
constexpr double kPassedWorkPerShift = 3.5;
constexpr std::uint64_t kMinPassedToJudge = 16;
// A filtered index is chosen only if its passed searches are expected to
// cost under this share of the full build. Its own build (a pass that
// hashes every offset into the filters, and the sampled index) costs half
// to two thirds of the full one; the rest is a margin for files whose later
// part matches more.
constexpr double kFilteredMaxPassedShare = 0.25;
// The filters' pass costs the same whatever the stride: only a sampled
// index of every 8th offset leaves room for it.
constexpr std::size_t kMinFilteredStride = 8;
// The share of the searches that make the full index pay above which the
// index behind NEW's chunks (where NEW can be read ahead) is built instead
// of a sampled one. It costs about one hashing pass over OLD's offsets and
// the filing of those its filter keeps; where searches come that thick the
// sampled one would make way for it after a few dozen searches (the
// JavaScript pair: 51,000 searches expected at the fifth, 206,000 made, the
// sampled index paying below 317,000). Runs with few searches expect far
// fewer (the binary and 10 MB edit pairs: 12,000 and 21,000).
constexpr double kAdmitAtOnceShare = 0.125;

}  // namespace

ChunkFinder::ChunkFinder(std::span<const std::uint8_t> old, std::uint64_t newSize, std::size_t chunkLength,
                         IndexPolicy policy, bool readsAhead)
    : old_(old),
      newSize_(newSize),
      chunkLength_(chunkLength),
      policy_(policy),
      readsAhead_(readsAhead),
      maxNewAhead_(std::min<std::uint64_t>(kMaxNewAhead, kMaxChunksAhead * chunkLength)) {}

void ChunkFinder::makeIndex(std::size_t stride, bool filtered) {
    index_.reset();  // the index in hand makes way before the next is built
    (stride == 1 ? fullTried_ : filtered ? filteredTried_ : sampledTried_) = true;
    admitted_.reset();
    index_.reset(new (std::nothrow) OldIndex(old_.data(), old_.size(), chunkLength_, stride, filtered));
    if (index_) {
        index_->buildAhead();
    }
}

ChunkFinder::Ask ChunkFinder::askAhead(std::uint64_t centre) {
    if (!readsAhead_ || admittedFailed_) {
        return Ask::kRefused;
    }
    // The chunks after this one, as far as a search can still reach a
    // codable offset: where OLD is longer than the largest codable offset
    // and two half-widths, a window centred further on starts beyond that
    // offset and the search ends before any index. The encoder's wide
    // window, a sixteenth of OLD, sizes this before its first wide search;
    // a search further on asks anew all the same.
    const std::uint64_t from = centre + chunkLength_;
    const std::uint64_t half = std::max(widestHalf_, old_.size() / 16);
    std::uint64_t reach = newSize_;
    if (old_.size() > kvx::kMaxFoundOffset + 2 * half) {
        reach = std::min(reach, kvx::kMaxFoundOffset + half + chunkLength_);
    }
    const std::uint64_t end = std::min(reach, from + maxNewAhead_);
    if (end < from + chunkLength_) {
        return Ask::kNothingAhead;  // no whole chunk after this one
    }
    if (admittedBuilds_ > 0 && end < reach) {
        return Ask::kRefused;  // each part of a long NEW would scan OLD again: the full index once
    }
    aheadFrom_ = from;
    aheadBytes_ = end - from;
    fullTried_ = true;  // the index in hand answers until NEW's part comes
    return Ask::kAsked;
}

void ChunkFinder::takeAhead(std::span<const std::uint8_t> ahead) {
    if (aheadBytes_ == 0) {
        return;
    }
    aheadBytes_ = 0;
    auto filter = std::unique_ptr<NewChunkFilter>(new (std::nothrow) NewChunkFilter);
    if (ahead.size() < chunkLength_ || !filter || !filter->build(ahead, chunkLength_, OldIndex::hashOf)) {
        admittedFailed_ = true;  // the full index from here on
        makeIndex(1, false);
        return;
    }
    index_.reset();  // it may read the filter in hand
    admitted_ = std::move(filter);
    index_.reset(new (std::nothrow) OldIndex(old_.data(), old_.size(), chunkLength_, 1, false, admitted_.get()));
    if (!index_) {
        admitted_.reset();
        return;  // scans, as after a full index that cannot be had
    }
    index_->buildAhead();
    admittedEnd_ = aheadFrom_ + ahead.size() / chunkLength_ * chunkLength_;
    ++admittedBuilds_;
}

void ChunkFinder::makeFull(std::uint64_t centre) {
    if (askAhead(centre) != Ask::kAsked) {
        makeIndex(1, false);
    }
}

void ChunkFinder::chooseIndex(std::uint64_t centre) {
    const std::size_t stride = OldIndex::samplingStride(chunkLength_);
    switch (policy_) {
        case IndexPolicy::kNever:
            return;
        case IndexPolicy::kAdmitting:
            if (!fullTried_) {
                makeFull(centre);
            }
            return;
        case IndexPolicy::kAlways:
            if (!fullTried_) {
                makeIndex(1, false);
            }
            return;
        case IndexPolicy::kSampled:
            if (!sampledTried_) {
                makeIndex(stride, false);
            }
            return;
        case IndexPolicy::kFiltered:
            if (!filteredTried_) {
                makeIndex(stride, true);
            }
            return;
        case IndexPolicy::kWhenItPays:
            break;
    }
    if (fullTried_) {
        return;
    }
    const auto indexable = static_cast<double>(std::min<std::uint64_t>(old_.size(), kvx::kMaxFoundOffset));
    // A search in a sampled index makes a lookup per shift in each segment
    // its region reaches.
    const double regionBytes = static_cast<double>(regionBytes_) / static_cast<double>(searches_);
    const double segmentsReached = 1.0 + regionBytes / static_cast<double>(OldIndex::kSegmentOffsets);
    const double sampledPays = indexable / (kOffsetsPerWork * static_cast<double>(stride) * segmentsReached);  // searches
    // The searches still to come if the rate so far holds for the rest of
    // NEW; those made already are paid for whichever index comes next.
    const double ahead = centre < newSize_ ? static_cast<double>(newSize_ - centre) : 0.0;
    double expected = static_cast<double>(searches_) * ahead / static_cast<double>(centre + chunkLength_);
    // Past the largest codable offset a chunk that leaves OLD's order can
    // return to it only through a Found chunk from a window that still
    // reaches codable offsets; count on the chunks there being searched.
    const std::uint64_t reached = std::min(newSize_, kvx::kMaxFoundOffset + widestHalf_);
    const std::uint64_t past = std::max<std::uint64_t>(centre, kvx::kMaxFoundOffset);
    if (reached > past) {
        expected += static_cast<double>((reached - past) / chunkLength_);
    }
    // Where the full index would pay, a filtered one pays better if few
    // searches find anything: most then end at its filters. Every search
    // that finds a match passes them.
    const auto fullOrFiltered = [&] {
        // Filtered by NEW's chunks, the full index costs less than the
        // filtered sampled one, and answers every search at once.
        if (askAhead(centre) == Ask::kAsked) {
            return;
        }
        const double passRate = static_cast<double>(found_) / static_cast<double>(searches_) +
                                kFilterFalsePassPerSegment * segmentsReached;
        const double passedWork = expected * passRate * kPassedWorkPerShift * static_cast<double>(stride);
        const bool filtered = !filteredTried_ && stride >= kMinFilteredStride &&
                              passedWork * kOffsetsPerWork < kFilteredMaxPassedShare * indexable;
        if (filtered) {
            makeIndex(stride, true);
        } else {
            makeFull(centre);
        }
    };
    if (index_ && index_->filtered()) {
        // Its build is paid: it makes way once the searches still to come
        // would cost more than the full build, at the rate and the work
        // per passed search seen so far.
        const auto passed = static_cast<double>(index_->searchesPassed());
        const double passRate = passed / static_cast<double>(std::max<std::uint64_t>(index_->searches(), 1));
        const double workPerPass = index_->searchesPassed() >= kMinPassedToJudge
                                       ? static_cast<double>(index_->work()) / passed
                                       : kPassedWorkPerShift * static_cast<double>(stride);
        if (static_cast<double>(index_->work()) * kOffsetsPerWork >= indexable ||
            (index_->searches() >= kMinSearchesToJudge &&
             expected * passRate * workPerPass * kOffsetsPerWork >= indexable)) {
            makeFull(centre);
        }
        return;
    }
    if (index_) {
        if (static_cast<double>(index_->work()) * kOffsetsPerWork >= indexable) {
            makeFull(centre);  // its searches cost too much: filters would not help them
        } else if (searches_ >= kMinSearchesToJudge && expected >= sampledPays) {
            fullOrFiltered();
        }
        return;
    }
    if (scanned_ < kMinScanBeforeIndex) {
        return;
    }
    if (!sampledTried_ && stride > 1 && expected < sampledPays) {
        if (scanned_ >= static_cast<std::uint64_t>(indexable) / kScanToSampledBuildDivisor) {
            // Where the searches to come already look like a good part of
            // what makes the full index pay, the one behind NEW's chunks
            // is built at once: a sampled one would soon make way for it.
            if (expected < kAdmitAtOnceShare * sampledPays || askAhead(centre) != Ask::kAsked) {
                makeIndex(stride, false);
            }
        }
        return;
    }
    // The full index once the plain scans, those made and those to come at
    // the rate so far, cost more than building it.
    if (static_cast<double>(scanned_) + expected * regionBytes >= static_cast<double>(kScanToBuildRatio) * indexable) {
        fullOrFiltered();
    }
}

void ChunkFinder::prefetch(const std::uint8_t* chunk, std::uint64_t position,
                           std::uint64_t halfWidth, bool groupsFetched) const {
    if (!index_) {
        return;
    }
    const SearchRegion region = placeWindow(old_.size(), position, halfWidth);
    if (region.length >= chunkLength_) {
        index_->prefetch(chunk, region.start, region.start + region.length - chunkLength_, groupsFetched);
    }
}

bool ChunkFinder::searchIndex(const std::uint8_t* chunk, std::int16_t length, std::uint64_t first,
                              std::uint64_t last, std::uint64_t& position, std::int16_t& found) {
    std::uint64_t match = 0;
    switch (index_->find(chunk, first, last, match)) {
        case OldIndex::Result::kFound:
            position = match;
            ++found_;
            found = length;
            return true;
        case OldIndex::Result::kNone:
            found = 0;
            return true;
        case OldIndex::Result::kNotCovered:
            return false;  // not one of NEW's chunks read ahead: scanned
        case OldIndex::Result::kNoMemory:
            break;
    }
    // Scan from here on; the answer is the same.
    index_.reset();
    admitted_.reset();
    sampledTried_ = true;
    filteredTried_ = true;
    fullTried_ = true;
    return false;
}

std::int16_t ChunkFinder::search(const std::uint8_t* chunk, std::int16_t length,
                                 std::uint64_t& position, std::uint64_t halfWidth) {
    const auto len = static_cast<std::uint64_t>(length);
    const SearchRegion region = placeWindow(old_.size(), position, halfWidth);
    if (region.start > kvx::kMaxFoundOffset) {
        return 0;  // whatever matches there, a Found chunk could not point to it
    }
    // The index holds whole chunks; the short last chunk of NEW is scanned.
    if (len == chunkLength_) {
        ++searches_;
        regionBytes_ += region.length;
        widestHalf_ = std::max(widestHalf_, halfWidth);
        // A full index is final; one in hand is judged every few searches,
        // which is soon enough and keeps the judging off the busy path.
        if (!fullTried_ && (!index_ || searches_ % kJudgeEvery == 0)) {
            chooseIndex(position);
        } else if (admitted_ && position >= admittedEnd_ && aheadBytes_ == 0 &&
                   askAhead(position) == Ask::kRefused) {
            makeIndex(1, false);  // the chunks from here on
        }
    }
    if (index_ && len == chunkLength_) {
        if (region.length < len) {
            return 0;
        }
        std::int16_t found = 0;
        if (searchIndex(chunk, length, region.start, region.start + region.length - len, position, found)) {
            return found;
        }
    }
    scanned_ += region.length;
    const std::uint64_t centre = position;
    const std::int16_t found = searchWindow(old_, chunk, length, position, halfWidth);
    if (found == length && position > kvx::kMaxFoundOffset) {
        position = centre;
        return 0;
    }
    if (found == length && len == chunkLength_) {
        ++found_;
    }
    return found;
}

}  // namespace korvex
