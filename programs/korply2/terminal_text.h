// Texts from a delta file as korply2 shows them on a terminal or hands
// them to scripts.
#pragma once

#include <string>

namespace korply {

// The text with every control character shown as '?': 0x00 to 0x1F, 0x7F
// and the 8-bit controls 0x80 to 0x9F, which some terminals obey outside
// UTF-8 (0x9B starts a command sequence).
std::string printable(const std::string& text);

// A file name as korply2 shows it: UTF-8 as it is, but every control
// character shown as '?' (0x00 to 0x1F, 0x7F, the C1 controls U+0080 to
// U+009F), and so is every byte that is no part of valid UTF-8 (a lone
// 0x9B would start a command sequence on some terminals).
std::string printableName(const std::string& name);

// The bytes as a JSON string, quotes included: valid UTF-8 as it is, every
// control character and every byte outside valid UTF-8 escaped (the latter
// as U+FFFD, the replacement character; the bytes themselves go in hex
// beside such a string).
std::string jsonString(const std::string& text);

// The bytes in lower-case hex, two digits each.
std::string hexOf(const std::string& bytes);

}  // namespace korply
