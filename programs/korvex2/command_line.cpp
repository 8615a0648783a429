/*
 * Reads korvex2's command line. Arguments not marked as switches fill the OLD, NEW and KVX names
 * in turn, and each switch is told apart by its second character, with any number after it read by
 * parseSwitchValue. Parsing stops at the first bad switch or out-of-range value and leaves an exit
 * code and a message in the result; otherwise the result holds the names and the switch settings
 * given. isOwnSwitch picks out the O and Z switches.
 */
#include "command_line.h"

#include <cstdio>
#include <limits>

#include "kvx/kvx.hpp"
#include "messages.h"

namespace korvex {
namespace {

bool isSwitchSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A leading slash marks a switch, as on systems where switches are written
// /C16. An argument with a second slash is a path, so absolute paths still
// work as file names.
bool isSwitch(const std::string& arg) {
    if (arg.empty()) {
        return false;
    }
    if (arg[0] == '-') {
        return true;
    }
    // So "/C16" is a switch but "/home/a.bin" is a file name; a lone "/" counts as a switch.
    return arg[0] == '/' && arg.find('/', 1) == std::string::npos;
}

std::string formatted(const char* format, std::int32_t value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

bool isOwnSwitch(const std::string& arg) {
    // A bare "-" or "/" has no letter and is never one of these.
    if (!isSwitch(arg) || arg.size() < 2) {
        return false;
    }
    const char letter = arg[1];
    return letter == 'O' || letter == 'o' || letter == 'Z' || letter == 'z';
}

// Reads like atoi but clamps instead of overflowing: "99999999999" gives INT32_MAX and
// "-99999999999" gives INT32_MIN. Text with no digits gives 0, and anything after the digits is
// ignored.
std::int32_t parseSwitchValue(const char* text) {
    while (isSwitchSpace(*text)) {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    // Accumulate toward the sign so that INT32_MIN itself is reachable.
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    std::int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        // Capping at kMax + 1 keeps value small however many digits follow; negated, that cap is
        // exactly INT32_MIN, and positive it is brought down to kMax below.
        if (value > kMax + 1) {
            value = kMax + 1;  // clamped; the digits that follow no longer matter
        }
    }
    value = negative ? -value : value;
    if (value > kMax) {
        return static_cast<std::int32_t>(kMax);
    }
    return static_cast<std::int32_t>(value < kMin ? kMin : value);
}

ParsedArguments parseArguments(int argc, const char* const* argv) {
    ParsedArguments parsed;
    FileNames& names = parsed.names;
    Switches& switches = parsed.switches;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!isSwitch(arg)) {
            // An empty argument is stored as a name but leaves the slot empty, so the next name
            // fills the same slot.
            if (names.oldName.empty()) {
                names.oldName = arg;
            } else if (names.newName.empty()) {
                names.newName = arg;
            } else {
                names.kvxName = arg;  // the last of the third and later names wins
            }
            continue;
        }
        // A one-character switch gets the letter '\0' and falls through to the incorrect-switch
        // case.
        const char letter = arg.size() > 1 ? arg[1] : '\0';
        switch (letter) {
            case 'C':
            case 'c': {
                const std::int32_t value = parseSwitchValue(arg.c_str() + 2);
                // The range check sees the clamped value, so an overlong number is reported as the
                // nearest 32-bit limit.
                if (value < kMinChunkSwitch || value > kMaxChunkSwitch) {
                    parsed.exitCode = kExitOutOfRange;
                    parsed.message = formatted(kChunkRangeFormat, value) + "\n";
                    return parsed;
                }
                switches.chunkLength = value;
                switches.chunkLengthGiven = true;
                break;
            }
            case 'R':
            case 'r': {
                const std::int32_t value = parseSwitchValue(arg.c_str() + 2);
                if (value < 1 || value > kMaxResyncSwitch) {
                    parsed.exitCode = kExitOutOfRange;
                    parsed.message = formatted(kResyncRangeFormat, value) + "\n";
                    return parsed;
                }
                switches.resyncRange = value;
                break;
            }
            case 'F':
            case 'f':
                switches.forceResync = false;
                break;
            case 'S':
            case 's':
                switches.showStatistics = true;
                break;
            case 'O':
            case 'o':
                switches.optimize = true;
                break;
            case 'Z':
            case 'z': {
                // -Z alone: the default level.
                const std::int32_t value = arg.size() == 2 ? 0 : parseSwitchValue(arg.c_str() + 2);
                // Checked before the level, so without compression support even an out-of-range -Z
                // reports that compression is missing.
                if (!kvx::compressionAvailable()) {
                    parsed.exitCode = kExitIncorrectSwitch;
                    parsed.message = std::string(kNoCompression) + "\n";
                    return parsed;
                }
                if (arg.size() > 2 && (value < kMinCompressionSwitch || value > kMaxCompressionSwitch)) {
                    parsed.exitCode = kExitOutOfRange;
                    parsed.message = formatted(kCompressionRangeFormat, value) + "\n";
                    return parsed;
                }
                switches.compressionLevel = value;
                break;
            }
            default: {
                parsed.exitCode = kExitIncorrectSwitch;
                // Sized from the switch and the format's own length, then resized to the count
                // snprintf returns, or emptied when that count is negative.
                std::string text(arg.size() + sizeof kIncorrectSwitchFormat, '\0');
                const int written = std::snprintf(text.data(), text.size(), kIncorrectSwitchFormat, arg.c_str());
                text.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
                parsed.message = text;
                return parsed;
            }
        }
    }
    return parsed;
}

}  // namespace korvex
