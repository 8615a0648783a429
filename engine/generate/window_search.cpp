/*
 * Finds a NEW chunk in a window of OLD: placeWindow clamps the window, searchRegion scans it
 * Horspool-style, and searchWindow turns the region offset into an absolute one.
 */
#include "window_search.h"

#include <array>

namespace korvex {

SearchRegion placeWindow(std::uint64_t oldSize, std::uint64_t position, std::uint64_t halfWidth) {
    const std::uint64_t width = 2 * halfWidth;
    std::uint64_t start = halfWidth < position ? position - halfWidth : 0;
    // A window starting past OLD's end falls back to OLD's last width bytes, or to all of OLD when
    // OLD is shorter; e.g. oldSize 100, position 200, halfWidth 10 gives start 80, length 20.
    if (start > oldSize) {
        start = width < oldSize ? oldSize - width : 0;
    }
    const std::uint64_t length = start + width <= oldSize ? width : oldSize - start;
    return {start, length};
}

std::int16_t searchRegion(const std::uint8_t* chunk, std::int16_t length,
                          const std::uint8_t* region, std::uint64_t regionLength,
                          std::uint64_t& matchOffset) {
    if (length <= 0 || regionLength == 0) {
        return 0;
    }
    const auto len = static_cast<std::uint64_t>(length);
    std::array<std::uint64_t, 256> shift;
    shift.fill(len);
    // Each byte's shift is its distance from the chunk's end, taken at its last occurrence before
    // the final byte.
    for (std::uint64_t i = 0; i + 1 < len; ++i) {
        shift[chunk[i]] = len - 1 - i;
    }
    for (std::uint64_t end = len; end <= regionLength; end += shift[region[end - 1]]) {
        std::uint64_t k = len;
        // Compares from the chunk's last byte backwards.
        while (k > 0 && chunk[k - 1] == region[end - len + k - 1]) {
            --k;
        }
        if (k == 0) {
            matchOffset = end - len;
            return length;
        }
    }
    return 0;
}

std::int16_t searchWindow(std::span<const std::uint8_t> old, const std::uint8_t* chunk,
                          std::int16_t length, std::uint64_t& position, std::uint64_t halfWidth) {
    const SearchRegion r = placeWindow(old.size(), position, halfWidth);
    std::uint64_t match = 0;
    const std::int16_t found =
        searchRegion(chunk, length, old.data() + r.start, r.length, match);
    if (found == length) {
        position = r.start + match;
    }
    return found;
}

}  // namespace korvex
