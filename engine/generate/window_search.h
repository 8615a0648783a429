// Finding a whole chunk of NEW in a window of OLD.
#pragma once

#include <cstdint>

#include <span>

namespace korvex {

// Boyer-Moore-Horspool over one region: returns `length` and the offset of
// the leftmost match from the region's start, or 0 and matchOffset untouched.
std::int16_t searchRegion(const std::uint8_t* chunk, std::int16_t length,
                          const std::uint8_t* region, std::uint64_t regionLength,
                          std::uint64_t& matchOffset);

// Searches the window of OLD of half-width `halfWidth` around `position`:
// moved (not shortened) at OLD's start, shortened at its end, and replaced
// by OLD's last 2 * halfWidth bytes when it would begin beyond OLD's end.
// On a match returns `length` and sets position to the absolute offset;
// otherwise returns 0 and leaves position as it was.
std::int16_t searchWindow(std::span<const std::uint8_t> old, const std::uint8_t* chunk,
                          std::int16_t length, std::uint64_t& position, std::uint64_t halfWidth);

// The region searchWindow looks in: [start, start + length).
struct SearchRegion {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};
SearchRegion placeWindow(std::uint64_t oldSize, std::uint64_t position, std::uint64_t halfWidth);

}  // namespace korvex
