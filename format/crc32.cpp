#include "crc32.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "crc32_clmul.h"
#include "opened_file.h"

namespace kvx {
namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320u;

// tables[0] is the usual 256-entry table; tables[k] advances a byte that
// stands k positions earlier, for slicing-by-8.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr CrcTables makeTables() {
    CrcTables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) ? (c >> 1) ^ kPolynomial : c >> 1;
        }
        t[0][i] = c;
    }
    for (std::size_t i = 0; i < 256; ++i) {
        for (std::size_t k = 1; k < 8; ++k) {
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
        }
    }
    return t;
}

constexpr CrcTables kTables = makeTables();

}  // namespace

std::uint32_t crc32Update(int byte, std::uint32_t crc) {
    const auto x = (crc ^ static_cast<std::uint32_t>(byte) ^ 0xFFu) & 0xFFu;
    return (crc >> 8) ^ kTables[0][x] ^ (0xFFu << 24);
}

std::uint32_t crc32String(const char* text) {
    std::uint32_t crc = 0;
    for (; *text != '\0'; ++text) {
        crc = crc32Update(static_cast<unsigned char>(*text), crc);
    }
    return crc;
}

std::uint32_t crc32BlockBytewise(const void* data, std::size_t length, std::uint32_t crc) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < length; ++i) {
        crc = crc32Update(p[i], crc);
    }
    return crc;
}

namespace {

std::uint32_t slicedRegister(std::uint32_t c, const std::uint8_t* p, std::size_t length) {
    while (length >= 8) {
        const std::uint32_t lo = c ^ (static_cast<std::uint32_t>(p[0]) |
                                      static_cast<std::uint32_t>(p[1]) << 8 |
                                      static_cast<std::uint32_t>(p[2]) << 16 |
                                      static_cast<std::uint32_t>(p[3]) << 24);
        c = kTables[7][lo & 0xFFu] ^ kTables[6][(lo >> 8) & 0xFFu] ^
            kTables[5][(lo >> 16) & 0xFFu] ^ kTables[4][lo >> 24] ^ kTables[3][p[4]] ^
            kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
        p += 8;
        length -= 8;
    }
    while (length-- > 0) {
        c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFFu];
    }
    return c;
}

}  // namespace

// Both work on the raw register: the final form is the register inverted.
std::uint32_t crc32BlockSliced(const void* data, std::size_t length, std::uint32_t crc) {
    return ~slicedRegister(~crc, static_cast<const std::uint8_t*>(data), length);
}

std::uint32_t crc32Block(const void* data, std::size_t length, std::uint32_t crc) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint32_t c = ~crc;
    if (length >= 64 && detail::haveClmul()) {
        const std::size_t folded = length & ~std::size_t{15};
        c = detail::crc32FoldClmul(c, p, folded);
        p += folded;
        length -= folded;
    }
    return ~slicedRegister(c, p, length);
}

namespace {

// Polynomials over GF(2) modulo the CRC's, in its reflected order (as
// kPolynomial): the highest bit is x^0.
constexpr std::uint32_t kOne = 0x80000000u;

std::uint32_t multiplyModP(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t bit = kOne; bit != 0; bit >>= 1) {
        if ((a & bit) != 0) {
            product ^= b;
        }
        b = (b & 1u) != 0 ? (b >> 1) ^ kPolynomial : b >> 1;
    }
    return product;
}

// x^(8n) mod P: squares of x^8 for the set bits of n.
std::uint32_t xToEightTimes(std::uint64_t n) {
    std::uint32_t power = kOne >> 8;  // x^8
    std::uint32_t result = kOne;
    for (; n != 0; n >>= 1) {
        if ((n & 1u) != 0) {
            result = multiplyModP(result, power);
        }
        power = multiplyModP(power, power);
    }
    return result;
}

}  // namespace

// With the inversions on both ends, the CRC-32 of A followed by B is that
// of A moved on by B's length in zero bits, plus (in GF(2)) that of B.
std::uint32_t crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lengthB) {
    return multiplyModP(xToEightTimes(lengthB), crcA) ^ crcB;
}

FileCrc crc32File(const char* name) {
    const OpenedFile opened = openRegularFile(name);
    if (!opened.file) {
        return {opened, 0};
    }
    // Blocks that stay in the processor's caches; reads this large bypass
    // the stream's own buffer.
    constexpr std::size_t kBlock = 256 * 1024;
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kBlock]);
    if (!buffer) {
        return {kOutOfMemoryStatus, 0};
    }
    std::uint32_t crc = 0;
    std::size_t got = 0;
    while ((got = std::fread(buffer.get(), 1, kBlock, opened.file.get())) > 0) {
        crc = crc32Block(buffer.get(), got, crc);
    }
    if (std::ferror(opened.file.get()) != 0) {
        return {{FileProblem::kReadError, errno}, 0};
    }
    return {{}, crc};
}

}  // namespace kvx
