// CRC-32 folded with carry-less multiplication, for x86-64 processors that
// have it. Internal to crc32.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvx::detail {

// True when this processor can run crc32FoldClmul.
bool haveClmul();

// Advances the raw (not inverted) CRC register over `length` bytes;
// length must be a multiple of 16 and at least 64.
std::uint32_t crc32FoldClmul(std::uint32_t reg, const std::uint8_t* data, std::size_t length);

}  // namespace kvx::detail
