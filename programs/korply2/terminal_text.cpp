#include "terminal_text.h"

namespace korply {

std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && byte <= 0x9F)) {
            c = '?';
        }
    }
    return out;
}

}  // namespace korply
