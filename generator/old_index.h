// An exact index over OLD that answers "the leftmost occurrence of this
// chunk between here and there" without scanning the region.
//
// Every OLD offset a Found chunk can code (0 to 16,777,215) at which a
// whole chunkLength-byte string starts is filed under a hash of that string;
// each group holds its offsets in ascending order. A query hashes the chunk,
// finds the first offset of its group at or after the region's start and
// verifies candidates byte for byte in ascending order, so the first one
// that matches is the leftmost match, exactly as the scan of searchRegion
// reports it (among codable offsets).
//
// Memory: 4 bytes per indexed offset plus about 2 for the group table, at
// most 96 MiB whatever OLD's size.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace korvex {

class OldIndex {
public:
    // Nothing when memory for the index cannot be had.
    static std::unique_ptr<OldIndex> build(const std::uint8_t* old, std::uint64_t oldSize,
                                           std::size_t chunkLength);

    // The lowest codable offset in [first, last] at which the chunk of
    // exactly chunkLength bytes occurs in OLD.
    std::optional<std::uint64_t> find(const std::uint8_t* chunk, std::uint64_t first,
                                      std::uint64_t last) const;

    std::size_t memoryBytes() const;

private:
    OldIndex() = default;

    std::uint64_t hashOf(const std::uint8_t* bytes) const;
    std::size_t groupOf(std::uint64_t hash) const {
        return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    const std::uint8_t* old_ = nullptr;
    std::size_t chunkLength_ = 0;
    std::uint64_t positions_ = 0;  // offsets 0 .. positions_ - 1 are indexed
    unsigned shift_ = 0;           // 64 - log2(group count)
    std::size_t groups_ = 0;
    std::unique_ptr<std::uint32_t[]> groupEnd_;    // one past each group's last entry
    std::unique_ptr<std::uint32_t[]> offsets_;     // positions_ entries, grouped
};

}  // namespace korvex
