// The 55-byte record at the start of every delta file.
//
// The record is serialized field by field, little-endian, never copied from
// memory as a struct: the in-memory layout of KvxHeader is irrelevant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kvx {

inline constexpr std::size_t kHeaderSize = 55;

// Byte offsets of the fields inside the serialized record.
namespace header_offset {
inline constexpr std::size_t kMagic = 0;
inline constexpr std::size_t kVersion = 4;
inline constexpr std::size_t kProducerLength = 10;
inline constexpr std::size_t kOldCrc = 11;
inline constexpr std::size_t kAuxWord1 = 15;
inline constexpr std::size_t kOldNameLength = 19;
inline constexpr std::size_t kNewTimestamp = 20;
inline constexpr std::size_t kNewCrc = 24;
inline constexpr std::size_t kAuxWord2 = 28;
inline constexpr std::size_t kNewNameLength = 32;
inline constexpr std::size_t kChunkLength = 33;
inline constexpr std::size_t kNewSize = 35;
inline constexpr std::size_t kControlLength = 39;
inline constexpr std::size_t kChunkCount = 43;
inline constexpr std::size_t kLiteralOffset = 47;
inline constexpr std::size_t kAuxWord3 = 51;
}  // namespace header_offset

// "KVX" and its NUL; "1.20", its NUL and one spare byte.
inline constexpr std::array<char, 4> kMagic = {'K', 'V', 'X', '\0'};
inline constexpr std::array<char, 6> kVersion = {'1', '.', '2', '0', '\0', '\0'};

// Generators write chunk lengths in this range; the applier refuses others.
inline constexpr std::uint16_t kMinChunkLength = 4;
inline constexpr std::uint16_t kMaxChunkLength = 256;

// A Found chunk stores its OLD offset in 24 bits.
inline constexpr std::uint32_t kMaxFoundOffset = 0xFFFFFF;

struct KvxHeader {
    std::array<char, 4> magic{};
    std::array<char, 6> version{};
    std::uint8_t producerLength = 0;
    std::uint32_t oldCrc = 0;
    std::uint32_t auxWord1 = 0;
    std::uint8_t oldNameLength = 0;
    std::uint32_t newTimestamp = 0;  // FAT time word low, date word high
    std::uint32_t newCrc = 0;
    std::uint32_t auxWord2 = 0;
    std::uint8_t newNameLength = 0;
    std::uint16_t chunkLength = 0;
    std::uint32_t newSize = 0;
    std::uint32_t controlLength = 0;
    std::uint32_t chunkCount = 0;
    std::uint32_t literalOffset = 0;
    std::uint32_t auxWord3 = 0;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

HeaderBytes serializeHeader(const KvxHeader& header);
KvxHeader parseHeader(const HeaderBytes& bytes);

// A header as a generator starts it: magic and version set, all else zero.
KvxHeader makeHeader();

// Exact comparisons as the applier makes them: the magic as a NUL-terminated
// text equal to "KVX", the version's first five bytes equal to "1.20\0".
// The sixth version byte is never looked at.
bool hasValidMagic(const KvxHeader& header);
bool hasValidVersion(const KvxHeader& header);

// Bytes taken by the header and the three texts behind it.
std::uint32_t nameBlockEnd(const KvxHeader& header);

// Chunks a NEW of newSize bytes is cut into, the closing empty one included.
std::uint64_t expectedChunkCount(std::uint64_t newSize, std::uint32_t chunkLength);

}  // namespace kvx
