/*
 * Converts between a time_t and the 32-bit FAT date-time word, always in local time. packFatTime
 * splits the time into local calendar fields through localTimeOf and packs them, with seconds
 * halved so an odd second is lost. unpackFatTime reverses the bit layout, refuses any field that
 * names no real date or time, and rebuilds a time_t with mktime.
 */
#include "fat_time.h"

#include "local_time.h"

namespace kvx {
namespace {

bool isLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The caller must keep month in 1 to 12. For example, February gives 29 in 2024 and 28 in
    // 2100, which divides by 100 but not 400.
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::uint32_t packFatTime(std::time_t when) {
    std::tm local{};
    if (!localTimeOf(when, local)) {
        return 0;
    }
    const int year = local.tm_year + 1900;
    // Seven bits of year offset allow 1980 to 2107; 0 reports a time the word cannot hold.
    if (year < 1980 || year > 1980 + 127) {
        return 0;
    }
    // A leap second (tm_sec 60) still fits: 60 / 2 = 30 is below 32.
    const auto time = static_cast<std::uint32_t>((local.tm_sec / 2) | (local.tm_min << 5) |
                                                 (local.tm_hour << 11));
    const auto date = static_cast<std::uint32_t>(local.tm_mday | ((local.tm_mon + 1) << 5) |
                                                 ((year - 1980) << 9));
    return time | (date << 16);
}

std::optional<std::time_t> unpackFatTime(std::uint32_t packed) {
    const std::uint32_t time = packed & 0xFFFFu;
    const std::uint32_t date = packed >> 16;
    // A stored 21 comes back as 42 seconds, so a time packed at 43 seconds unpacks at 42.
    const int seconds = static_cast<int>(time & 0x1Fu) * 2;
    const int minutes = static_cast<int>((time >> 5) & 0x3Fu);
    const int hours = static_cast<int>(time >> 11);
    const int day = static_cast<int>(date & 0x1Fu);
    const int month = static_cast<int>((date >> 5) & 0x0Fu);
    const int year = static_cast<int>(date >> 9) + 1980;
    // A zero date word has month 0 and fails here. A day is checked against its month's real
    // length, so 30 February is refused.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) {
        return std::nullopt;
    }
    if (seconds > 59 || minutes > 59 || hours > 23) {
        return std::nullopt;
    }
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hours;
    local.tm_min = minutes;
    local.tm_sec = seconds;
    // -1 lets mktime decide daylight saving for the local zone.
    local.tm_isdst = -1;
    const std::time_t result = std::mktime(&local);
    if (result == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return result;
}

}  // namespace kvx
