// Last-write date and time in the FAT packing that the header's
// newTimestamp carries: the time word in the low 16 bits (seconds / 2 in
// bits 0-4, minutes in 5-10, hours in 11-15) and the date word in the high
// 16 bits (day in bits 0-4, month in 5-8, years since 1980 in 9-15), both
// in local time.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace kvx {

// 0 when the local time lies outside what the packing holds (1980 to 2107).
std::uint32_t packFatTime(std::time_t when);

// Nothing when either word is not a valid date or time (a zero date word,
// say), so the caller leaves the file's time alone.
std::optional<std::time_t> unpackFatTime(std::uint32_t packed);

}  // namespace kvx
