#include "chunk_finder.h"

#include <algorithm>
#include <new>

#include "kvx_header.h"
#include "window_search.h"

namespace korvex {
namespace {

// The plain scan skips about a chunk length per step, so building the index
// (two hashing passes over the indexed offsets) costs about as much as
// scanning this many times OLD's indexed part; small OLDs never get one.
constexpr std::uint64_t kScanToBuildRatio = 2;
constexpr std::uint64_t kMinScanBeforeIndex = 1u << 20;

}  // namespace

ChunkFinder::ChunkFinder(const GeneratorState& state, std::size_t chunkLength, IndexPolicy policy)
    : state_(state), chunkLength_(chunkLength), policy_(policy) {}

bool ChunkFinder::wantIndex(std::int16_t length) const {
    // The index holds whole chunks; the short last chunk of NEW is scanned.
    if (indexTried_ || static_cast<std::size_t>(length) != chunkLength_) {
        return false;
    }
    switch (policy_) {
        case IndexPolicy::kAlways:
            return true;
        case IndexPolicy::kNever:
            return false;
        case IndexPolicy::kWhenItPays: {
            const std::uint64_t indexable = std::min<std::uint64_t>(state_.oldSize, kvx::kMaxFoundOffset);
            return scanned_ >= std::max(kMinScanBeforeIndex, kScanToBuildRatio * indexable);
        }
    }
    return false;
}

void ChunkFinder::prefetch(const std::uint8_t* chunk, std::uint64_t position,
                           std::uint64_t halfWidth, bool groupsFetched) const {
    if (!index_) {
        return;
    }
    const SearchRegion region = placeWindow(state_.oldSize, position, halfWidth);
    if (region.length >= chunkLength_) {
        index_->prefetch(chunk, region.start, region.start + region.length - chunkLength_, groupsFetched);
    }
}

std::int16_t ChunkFinder::search(const std::uint8_t* chunk, std::int16_t length,
                                 std::uint64_t& position, std::uint64_t halfWidth) {
    if (wantIndex(length)) {
        index_.reset(new (std::nothrow) OldIndex(state_.oldImage.get(), state_.oldSize, chunkLength_));
        indexTried_ = true;
        if (index_) {
            index_->buildAhead();
        }
    }
    const SearchRegion region = placeWindow(state_.oldSize, position, halfWidth);
    const auto len = static_cast<std::uint64_t>(length);
    if (index_ && len == chunkLength_) {
        if (region.length < len) {
            return 0;
        }
        std::uint64_t match = 0;
        switch (index_->find(chunk, region.start, region.start + region.length - len, match)) {
            case OldIndex::Result::kFound:
                position = match;
                return length;
            case OldIndex::Result::kNone:
                return 0;
            case OldIndex::Result::kNoMemory:
                index_.reset();  // scan from here on; the answer is the same
                break;
        }
    }
    scanned_ += region.length;
    const std::uint64_t centre = position;
    const std::int16_t found = searchWindow(state_, chunk, length, position, halfWidth);
    if (found == length && position > kvx::kMaxFoundOffset) {
        position = centre;
        return 0;
    }
    return found;
}

}  // namespace korvex
