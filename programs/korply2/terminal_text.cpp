/*
 * Makes text from delta files fit to show. printable masks single control bytes, while
 * printableName and jsonString walk the text one UTF-8 sequence at a time through utf8Sequence,
 * replacing or escaping invalid bytes and control code points; hexOf spells bytes out in hex.
 */
#include "terminal_text.h"

#include <cstdint>
#include <cstdio>

namespace korply {
namespace {

// The length of the valid UTF-8 sequence at `at` (1 to 4), and its code
// point; 0 when the byte there starts none. Overlong forms, surrogates and
// code points past U+10FFFF are invalid.
std::size_t utf8Sequence(const std::string& text, std::size_t at, std::uint32_t& codePoint) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    if (first < 0x80) {
        codePoint = first;
        return 1;
    }
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms; lead bytes
    // from 0xF5 upward would exceed U+10FFFF.
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        codePoint = first & 0x1Fu;
        minimum = 0x80;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        codePoint = first & 0x0Fu;
        minimum = 0x800;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        codePoint = first & 0x07u;
        minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; callers keep at below size, so the
    // subtraction does not wrap.
    if (text.size() - at < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0u) != 0x80u) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        codePoint = (codePoint << 6) | (next & 0x3Fu);
    }
    // The minimum rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800.
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

bool isControl(std::uint32_t codePoint) {
    return codePoint < 0x20 || codePoint == 0x7F || (codePoint >= 0x80 && codePoint <= 0x9F);
}

}  // namespace

std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        // Works on bytes, not on UTF-8 sequences: E2 82 AC becomes E2 '?' AC, since 0x82 lies in
        // the masked range.
        if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && byte <= 0x9F)) {
            c = '?';
        }
    }
    return out;
}

std::string printableName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        std::uint32_t codePoint = 0;
        const std::size_t length = utf8Sequence(name, at, codePoint);
        if (length == 0 || isControl(codePoint)) {
            out += '?';
            // An invalid byte is skipped alone so that decoding resumes at the next byte; a valid
            // control sequence is skipped whole, giving one '?' per character.
            at += length == 0 ? 1 : length;
        } else {
            out.append(name, at, length);
            at += length;
        }
    }
    return out;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t codePoint = 0;
        const std::size_t length = utf8Sequence(text, at, codePoint);
        // Each invalid byte gets its own U+FFFD escape, so two bad bytes give two escapes.
        if (length == 0) {
            out += "\\ufffd";
            ++at;
            continue;
        }
        if (codePoint == '"' || codePoint == '\\') {
            out += '\\';
            out += static_cast<char>(codePoint);
        } else if (isControl(codePoint)) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(codePoint));
            out += escaped;
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out + "\"";
}

std::string hexOf(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // High nibble first: 0x9B gives "9b".
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0F];
    }
    return out;
}

}  // namespace korply
