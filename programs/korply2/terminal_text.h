// Texts from a delta file as korply2 shows them on a terminal.
#pragma once

#include <string>

namespace korply {

// The text with every control character shown as '?': 0x00 to 0x1F, 0x7F
// and the 8-bit controls 0x80 to 0x9F, which some terminals obey outside
// UTF-8 (0x9B starts a command sequence).
std::string printable(const std::string& text);

}  // namespace korply
