/*
 * Converts a KvxHeader to and from its 55-byte little-endian record, each field at its fixed
 * header_offset position. serializeHeader and parseHeader mirror each other field by field, so a
 * parse of a serialized header gives back every field. The remaining helpers supply what the
 * header check needs: the magic and version tests, where the name block ends, and how many chunks
 * a NEW of a given size takes.
 */
#include "kvx_header.h"

#include <algorithm>

namespace kvx {
namespace {

// Low byte first: 0x1234 is stored as 34 12.
void put16(HeaderBytes& out, std::size_t at, std::uint16_t value) {
    out[at] = static_cast<std::uint8_t>(value & 0xFF);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(HeaderBytes& out, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        out[at + i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
    }
}

std::uint16_t get16(const HeaderBytes& in, std::size_t at) {
    // Both bytes are promoted to int before the shift, so the high byte is not lost.
    return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8));
}

std::uint32_t get32(const HeaderBytes& in, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // Bytes 78 56 34 12 give 0x12345678.
        value |= static_cast<std::uint32_t>(in[at + i]) << (8 * i);
    }
    return value;
}

}  // namespace

HeaderBytes serializeHeader(const KvxHeader& h) {
    namespace o = header_offset;
    // Starts zeroed; the offsets cover all 55 bytes with no gaps.
    HeaderBytes out{};
    for (std::size_t i = 0; i < h.magic.size(); ++i) {
        out[o::kMagic + i] = static_cast<std::uint8_t>(h.magic[i]);
    }
    for (std::size_t i = 0; i < h.version.size(); ++i) {
        out[o::kVersion + i] = static_cast<std::uint8_t>(h.version[i]);
    }
    out[o::kProducerLength] = h.producerLength;
    put32(out, o::kOldCrc, h.oldCrc);
    put32(out, o::kAuxWord1, h.auxWord1);
    out[o::kOldNameLength] = h.oldNameLength;
    put32(out, o::kNewTimestamp, h.newTimestamp);
    put32(out, o::kNewCrc, h.newCrc);
    put32(out, o::kAuxWord2, h.auxWord2);
    out[o::kNewNameLength] = h.newNameLength;
    put16(out, o::kChunkLength, h.chunkLength);
    put32(out, o::kNewSize, h.newSize);
    put32(out, o::kControlLength, h.controlLength);
    put32(out, o::kChunkCount, h.chunkCount);
    put32(out, o::kLiteralOffset, h.literalOffset);
    put32(out, o::kAuxWord3, h.auxWord3);
    return out;
}

KvxHeader parseHeader(const HeaderBytes& in) {
    namespace o = header_offset;
    KvxHeader h;
    for (std::size_t i = 0; i < h.magic.size(); ++i) {
        // Copied unchecked; hasValidMagic and hasValidVersion judge them later.
        h.magic[i] = static_cast<char>(in[o::kMagic + i]);
    }
    for (std::size_t i = 0; i < h.version.size(); ++i) {
        h.version[i] = static_cast<char>(in[o::kVersion + i]);
    }
    h.producerLength = in[o::kProducerLength];
    h.oldCrc = get32(in, o::kOldCrc);
    h.auxWord1 = get32(in, o::kAuxWord1);
    h.oldNameLength = in[o::kOldNameLength];
    h.newTimestamp = get32(in, o::kNewTimestamp);
    h.newCrc = get32(in, o::kNewCrc);
    h.auxWord2 = get32(in, o::kAuxWord2);
    h.newNameLength = in[o::kNewNameLength];
    h.chunkLength = get16(in, o::kChunkLength);
    h.newSize = get32(in, o::kNewSize);
    h.controlLength = get32(in, o::kControlLength);
    h.chunkCount = get32(in, o::kChunkCount);
    h.literalOffset = get32(in, o::kLiteralOffset);
    h.auxWord3 = get32(in, o::kAuxWord3);
    return h;
}

KvxHeader makeHeader() {
    KvxHeader h;
    h.magic = kMagic;
    h.version = kVersion;
    return h;
}

bool hasValidMagic(const KvxHeader& header) {
    return std::equal(kMagic.begin(), kMagic.end(), header.magic.begin());
}

bool hasValidVersion(const KvxHeader& header) {
    // Only five of the six bytes are compared.
    return std::equal(kVersion.begin(), kVersion.begin() + 5, header.version.begin());
}

std::uint32_t nameBlockEnd(const KvxHeader& header) {
    // At most 55 + 3 * 255 = 820, far inside 32 bits.
    return static_cast<std::uint32_t>(kHeaderSize) + header.producerLength +
           header.oldNameLength + header.newNameLength;
}

std::uint64_t expectedChunkCount(std::uint64_t newSize, std::uint32_t chunkLength) {
    // Guards the division below.
    if (chunkLength == 0) {
        return 0;
    }
    // Rounds up, then adds one for the closing empty chunk. For example, newSize 1000 with
    // chunkLength 256 gives (1000 + 255) / 256 = 4, plus one is 5; newSize 0 gives 1. The 64-bit
    // newSize keeps the sum from overflowing.
    return (newSize + chunkLength - 1) / chunkLength + 1;
}

}  // namespace kvx
