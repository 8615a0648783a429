// The encoder's search: searchWindow's answer, with a match that the 24-bit
// Found offset cannot hold counted as no match, answered from an OldIndex
// once the plain scans have cost more than building the index would.
#pragma once

#include <cstdint>
#include <memory>

#include "generator_settings.h"
#include "old_index.h"

namespace korvex {

class ChunkFinder {
public:
    ChunkFinder(const GeneratorState& state, std::size_t chunkLength,
                IndexPolicy policy = IndexPolicy::kWhenItPays);

    // As searchWindow: returns length and sets position to the match, or
    // returns 0 and leaves position alone.
    std::int16_t search(const std::uint8_t* chunk, std::int16_t length, std::uint64_t& position,
                        std::uint64_t halfWidth);

    // A hint that search() may soon be asked for this chunk: starts loading
    // what the index will read for it (as OldIndex::prefetch).
    void prefetch(const std::uint8_t* chunk, std::uint64_t position, std::uint64_t halfWidth,
                  bool groupsFetched) const;

    bool indexed() const { return index_ != nullptr; }

private:
    bool wantIndex(std::int16_t length) const;

    const GeneratorState& state_;
    std::size_t chunkLength_;
    IndexPolicy policy_;
    std::uint64_t scanned_ = 0;  // region bytes the plain search has covered
    bool indexTried_ = false;
    std::unique_ptr<OldIndex> index_;
};

}  // namespace korvex
