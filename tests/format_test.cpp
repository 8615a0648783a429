// The delta file format library: CRC-32, the 55-byte header, the bit
// streams and the FAT packing of NEW's date and time.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bit_reader.h"
#include "bit_writer.h"
#include "chunk_code.h"
#include "crc32.h"
#include "fat_time.h"
#include "header_check.h"
#include "kvx_header.h"
#include "test_support.h"

namespace {

using testing_support::Bytes;
using testing_support::MemoryStream;
using testing_support::Random;
using testing_support::TempDir;

// ---------------------------------------------------------------- CRC-32

TEST(Crc32, KnownAnswers) {
    // 0xCBF43926 is the published CRC-32 check value for the nine ASCII digits. The empty text
    // gives 0 because the starting and final inversions of the standard CRC-32 cancel when no byte
    // is fed.
    EXPECT_EQ(kvx::crc32String("123456789"), 0xCBF43926u);
    EXPECT_EQ(kvx::crc32String("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
    EXPECT_EQ(kvx::crc32String(""), 0u);
    // crc32Update takes the byte first and the running CRC second. A running value of 0 is the CRC
    // of nothing, so these two are the CRC-32s of the one-byte texts 0x00 and 0xFF.
    EXPECT_EQ(kvx::crc32Update(0x00, 0), 0xD202EF8Du);
    EXPECT_EQ(kvx::crc32Update(0xFF, 0), 0xFF000000u);

    // The running value is the final form: feeding byte after byte into it
    // gives the CRC-32 of the whole text.
    std::uint32_t crc = 0;
    for (char c : std::string("123456789")) {
        crc = kvx::crc32Update(c, crc);
    }
    EXPECT_EQ(crc, 0xCBF43926u);
}

// A char above 0x7F can reach crc32Update sign-extended, zero-extended or with extra high bits
// set. All three must give the same CRC, so only the low eight bits of the byte argument may
// count.
TEST(Crc32, OnlyTheLowEightBitsOfTheByteCount) {
    const std::string text = "\xE9t\xE9\xFF\x80 ok";  // chars above 0x7F are negative
    std::uint32_t fromSigned = 0;
    std::uint32_t fromUnsigned = 0;
    std::uint32_t fromWide = 0;
    for (char c : text) {
        fromSigned = kvx::crc32Update(static_cast<signed char>(c), fromSigned);
        fromUnsigned = kvx::crc32Update(static_cast<unsigned char>(c), fromUnsigned);
        // Adding 0x7F00 sets bits 8 to 14 and keeps the low byte, e.g. 0xE9 becomes 0x7FE9.
        fromWide = kvx::crc32Update(static_cast<unsigned char>(c) + 0x7F00, fromWide);
    }
    EXPECT_EQ(fromSigned, fromUnsigned);
    EXPECT_EQ(fromWide, fromUnsigned);
    // The text holds no NUL, so reading it as a C string covers the same eight bytes as the block
    // call.
    EXPECT_EQ(kvx::crc32String(text.c_str()), fromUnsigned);
    EXPECT_EQ(kvx::crc32Block(text.data(), text.size(), 0), fromUnsigned);
}

// crc32Block, crc32BlockSliced and the byte-at-a-time crc32BlockBytewise must agree for every
// start address, length and running value, including lengths too short for any word-wide step.
TEST(Crc32, BlockPathsAgreeWithBytewiseForAnyLengthAlignmentAndStart) {
    Random random(11);
    // Sixteen spare bytes let an offset of up to 15 plus a length of up to 4096 stay inside the
    // buffer.
    const Bytes data = random.bytes(4096 + 16);
    for (std::size_t round = 0; round < 400; ++round) {
        const std::size_t offset = static_cast<std::size_t>(random.below(16));
        // The first 64 rounds take each length from 0 to 63 in turn, so every short tail is hit.
        // Later rounds take random lengths up to 4096.
        const std::size_t length =
            round < 64 ? round : static_cast<std::size_t>(random.below(4097));
        // Every third round starts from 0. The others continue from a random running value, which
        // checks that the start argument is used as a continuation and not reset.
        const auto start = round % 3 == 0 ? 0u : static_cast<std::uint32_t>(random.next());
        const std::uint32_t expected = kvx::crc32BlockBytewise(data.data() + offset, length, start);
        ASSERT_EQ(kvx::crc32Block(data.data() + offset, length, start), expected)
            << "offset " << offset << ", length " << length << ", start " << start;
        ASSERT_EQ(kvx::crc32BlockSliced(data.data() + offset, length, start), expected)
            << "offset " << offset << ", length " << length << ", start " << start;
    }
    // Continuing a block CRC over the rest equals the CRC of the whole.
    const std::uint32_t head = kvx::crc32Block(data.data(), 1000, 0);
    // The 1000-byte head is neither aligned to nor a multiple of a word, so the continuation
    // starts off any boundary.
    EXPECT_EQ(kvx::crc32Block(data.data() + 1000, data.size() - 1000, head),
              kvx::crc32BlockBytewise(data.data(), data.size(), 0));
}

// Joining the CRC-32s of two parts gives that of the whole, for every split
// of a block (empty parts included) and for a long zero part, whose length
// has high bits set.
TEST(Crc32, CombiningTwoPartsGivesTheWhole) {
    const Bytes data = Random(13).bytes(300);
    const std::uint32_t whole = kvx::crc32BlockBytewise(data.data(), data.size(), 0);
    // The split runs from 0 to 300 inclusive, so both the empty first part and the empty second
    // part are tried.
    for (std::size_t split = 0; split <= data.size(); ++split) {
        const std::uint32_t a = kvx::crc32Block(data.data(), split, 0);
        const std::uint32_t b = kvx::crc32Block(data.data() + split, data.size() - split, 0);
        // The third argument is the length of the second part only.
        ASSERT_EQ(kvx::crc32Combine(a, b, data.size() - split), whole) << "split " << split;
    }
    // The length (1 << 20) + 12345 = 1060921 has bit 20 set as well as low bits, so a combine that
    // looked only at low length bits would fail here.
    const Bytes zeros((std::size_t{1} << 20) + 12345, 0);
    const std::uint32_t head = kvx::crc32String("123456789");
    const std::uint32_t zerosCrc = kvx::crc32Block(zeros.data(), zeros.size(), 0);
    // Combining with the CRC of the zeros must equal running the block CRC over the zeros from
    // head.
    EXPECT_EQ(kvx::crc32Combine(head, zerosCrc, zeros.size()), kvx::crc32Block(zeros.data(), zeros.size(), head));
}

TEST(Crc32, FileCrcCoversEveryByteAndTellsAFailureApartFromZero) {
    TempDir dir;
    // On failure value is 0, the same as for an empty file, so only problem tells a missing file
    // from an empty one.
    const kvx::FileCrc missing = kvx::crc32File(dir.file("missing").c_str());
    EXPECT_EQ(missing.problem, kvx::FileProblem::kCantOpen);
    EXPECT_EQ(missing.value, 0u);

    testing_support::writeFile(dir.file("empty"), {});
    EXPECT_TRUE(kvx::crc32File(dir.file("empty").c_str()).ok());
    EXPECT_EQ(kvx::crc32File(dir.file("empty").c_str()).value, 0u);

    testing_support::writeFile(dir.file("digits"), testing_support::toBytes("123456789"));
    EXPECT_TRUE(kvx::crc32File(dir.file("digits").c_str()).ok());
    EXPECT_EQ(kvx::crc32File(dir.file("digits").c_str()).value, 0xCBF43926u);

    // Larger than any read block, and not a multiple of one.
    const Bytes big = Random(12).bytes(200003);
    testing_support::writeFile(dir.file("big"), big);
    EXPECT_TRUE(kvx::crc32File(dir.file("big").c_str()).ok());
    EXPECT_EQ(kvx::crc32File(dir.file("big").c_str()).value,
              kvx::crc32BlockBytewise(big.data(), big.size(), 0));

    // A device that never ends is refused unread.
    EXPECT_EQ(kvx::crc32File("/dev/zero").problem, kvx::FileProblem::kNotRegular);
    // A directory is refused as not regular, like the device.
    EXPECT_EQ(kvx::crc32File(dir.path().string().c_str()).problem, kvx::FileProblem::kNotRegular);
}

// ---------------------------------------------------------------- header

TEST(KvxHeader, FieldsAreLittleEndianAtTheirOffsets) {
    // Every byte of every field gets a value equal to its offset + 7, so a
    // field at a wrong place or in a wrong byte order shows at once.
    kvx::KvxHeader h = kvx::makeHeader();
    // With each byte equal to its offset + 7, 0x11 puts producerLength at offset 10. The fields
    // then follow with no gaps: oldCrc at 11 to 14, auxWord1 at 15 to 18, oldNameLength at 19,
    // newTimestamp at 20 to 23, and so on up to auxWord3 at 51 to 54. That fills all 55 bytes.
    h.producerLength = 0x11;
    // Stored little-endian, 0x15141312 appears as 0x12, 0x13, 0x14, 0x15 at offsets 11 to 14.
    h.oldCrc = 0x15141312;
    h.auxWord1 = 0x19181716;
    h.oldNameLength = 0x1A;
    h.newTimestamp = 0x1E1D1C1B;
    h.newCrc = 0x2221201F;
    h.auxWord2 = 0x26252423;
    h.newNameLength = 0x27;
    h.chunkLength = 0x2928;
    h.newSize = 0x2D2C2B2A;
    h.controlLength = 0x31302F2E;
    h.chunkCount = 0x35343332;
    h.literalOffset = 0x39383736;
    h.auxWord3 = 0x3D3C3B3A;

    const kvx::HeaderBytes bytes = kvx::serializeHeader(h);
    // The loop's pattern does not cover the first ten bytes. They keep what makeHeader set: the
    // magic "KVX" with its NUL at 0 to 3 and the version "1.20" with two NULs at 4 to 9.
    const std::vector<std::uint8_t> prefix = {'K', 'V', 'X', 0, '1', '.', '2', '0', 0, 0};
    for (std::size_t i = 0; i < kvx::kHeaderSize; ++i) {
        const auto expected = i < prefix.size() ? prefix[i] : static_cast<std::uint8_t>(i + 7);
        EXPECT_EQ(bytes[i], expected) << "at offset " << i;
    }

    const kvx::KvxHeader back = kvx::parseHeader(bytes);
    EXPECT_EQ(back.magic, h.magic);
    EXPECT_EQ(back.version, h.version);
    EXPECT_EQ(back.producerLength, h.producerLength);
    EXPECT_EQ(back.oldCrc, h.oldCrc);
    EXPECT_EQ(back.auxWord1, h.auxWord1);
    EXPECT_EQ(back.oldNameLength, h.oldNameLength);
    EXPECT_EQ(back.newTimestamp, h.newTimestamp);
    EXPECT_EQ(back.newCrc, h.newCrc);
    EXPECT_EQ(back.auxWord2, h.auxWord2);
    EXPECT_EQ(back.newNameLength, h.newNameLength);
    EXPECT_EQ(back.chunkLength, h.chunkLength);
    EXPECT_EQ(back.newSize, h.newSize);
    EXPECT_EQ(back.controlLength, h.controlLength);
    EXPECT_EQ(back.chunkCount, h.chunkCount);
    EXPECT_EQ(back.literalOffset, h.literalOffset);
    EXPECT_EQ(back.auxWord3, h.auxWord3);
}

// parseHeader keeps every byte, aux words and version bytes included, so serializing its result
// must give back the exact input, even bytes a valid header would never hold.
TEST(KvxHeader, AnyFiftyFiveBytesSurviveParseAndSerialize) {
    Random random(21);
    for (int round = 0; round < 20; ++round) {
        kvx::HeaderBytes bytes{};
        const Bytes source = random.bytes(kvx::kHeaderSize);
        std::copy(source.begin(), source.end(), bytes.begin());
        EXPECT_EQ(kvx::serializeHeader(kvx::parseHeader(bytes)), bytes);
    }
}

TEST(KvxHeader, MagicAndVersionAreComparedExactlyExceptTheSixthVersionByte) {
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
        bool magicValid;
        bool versionValid;
    };
    // The version occupies offsets 4 to 9. Offset 8, the fifth version byte, must stay NUL, while
    // offset 9, the sixth, is ignored by hasValidVersion. Each case changes one byte of a freshly
    // made header, so only that byte can decide the result.
    const Case cases[] = {
        {"as made", 0, 'K', true, true},        {"lower-case magic", 0, 'k', false, true},
        {"magic KVY", 2, 'Y', false, true},     {"magic without its NUL", 3, ' ', false, true},
        {"version 1.21", 7, '1', true, false},  {"version 0.20", 4, '0', true, false},
        {"version 1.200", 8, '0', true, false}, {"sixth version byte set", 9, 0x55, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvx::HeaderBytes bytes = kvx::serializeHeader(kvx::makeHeader());
        bytes[c.offset] = c.value;
        const kvx::KvxHeader h = kvx::parseHeader(bytes);
        EXPECT_EQ(kvx::hasValidMagic(h), c.magicValid);
        EXPECT_EQ(kvx::hasValidVersion(h), c.versionValid);
    }
}

TEST(KvxHeader, NameBlockEndAndChunkCountFollowTheLayout) {
    kvx::KvxHeader h = kvx::makeHeader();
    // The name block follows the 55-byte header and holds the producer, OLD and NEW names back to
    // back. With all three lengths 0 it ends where the header does.
    EXPECT_EQ(kvx::nameBlockEnd(h), 55u);
    h.producerLength = 255;
    h.oldNameLength = 7;
    h.newNameLength = 1;
    EXPECT_EQ(kvx::nameBlockEnd(h), 55u + 255u + 7u + 1u);

    // Chunks to cover NEW, rounded up, plus the closing empty chunk.
    EXPECT_EQ(kvx::expectedChunkCount(0, 16), 1u);
    // 96 / 16 is exactly 6 chunks, plus the closing one, giving 7. 100 / 16 rounds up to 7, plus
    // one, giving 8. A NEW of 0 bytes needs only the closing chunk.
    EXPECT_EQ(kvx::expectedChunkCount(96, 16), 7u);
    EXPECT_EQ(kvx::expectedChunkCount(100, 16), 8u);
    EXPECT_EQ(kvx::expectedChunkCount(1, 256), 2u);
    // Rounding 0xFFFFFFFF up by adding 3 first would exceed 32 bits. The expected 0x40000001 shows
    // the count does not wrap.
    EXPECT_EQ(kvx::expectedChunkCount(0xFFFFFFFFu, 4), 0x40000000u + 1u);
}

// checkHeader returns the first rule broken, in this order: magic, version, chunk length, chunk
// count, control stream placement and size, literal area. The paired cases show an earlier rule
// masking a later one.
TEST(HeaderCheck, EachRuleHasItsNamedProblemAndTheFirstBrokenIsReported) {
    // A header that passes: 3 chunks of 16 bytes for a NEW of 20, one byte
    // of control stream after the name block, in a file of 100 bytes.
    const auto valid = [] {
        kvx::KvxHeader h = kvx::makeHeader();
        h.producerLength = 4;
        h.oldNameLength = 3;
        h.newNameLength = 3;
        h.chunkLength = 16;
        h.newSize = 20;
        h.chunkCount = 3;
        // controlLength is checked as the offset where the control stream ends. The name block
        // ends at 55 + 4 + 3 + 3 = 65, so 66 leaves one byte, 8 bits, which holds the 2-bit codes
        // of 3 chunks.
        h.controlLength = 55 + 10 + 1;
        // literalOffset may equal the file size, giving an empty literal area, but not exceed it.
        h.literalOffset = 66;
        return h;
    };
    struct Case {
        const char* what;
        std::function<void(kvx::KvxHeader&)> change;
        std::uint64_t fileSize;
        kvx::HeaderProblem problem;
    };
    // Chunk lengths from 4 to 256 pass. For NEW of 20 with chunks of 16 at most 2 + 1 = 3 chunks
    // are allowed, so 4 is too many and 1 is accepted. A file size of 0 fails the
    // control-beyond-file rule.
    const std::vector<Case> cases = {
        {"as made", [](kvx::KvxHeader&) {}, 100, kvx::HeaderProblem::kNone},
        {"fewer chunks than NEW needs", [](kvx::KvxHeader& h) { h.chunkCount = 1; }, 100, kvx::HeaderProblem::kNone},
        {"literal area at the file's end", [](kvx::KvxHeader& h) { h.literalOffset = 100; }, 100,
         kvx::HeaderProblem::kNone},
        {"magic", [](kvx::KvxHeader& h) { h.magic[0] = 'k'; }, 100, kvx::HeaderProblem::kBadMagic},
        {"magic before version", [](kvx::KvxHeader& h) { h.magic[0] = 'k'; h.version[0] = '2'; }, 100,
         kvx::HeaderProblem::kBadMagic},
        {"version", [](kvx::KvxHeader& h) { h.version[3] = '1'; }, 100, kvx::HeaderProblem::kVersionMismatch},
        {"version before the rest", [](kvx::KvxHeader& h) { h.version[3] = '1'; h.chunkLength = 0; }, 0,
         kvx::HeaderProblem::kVersionMismatch},
        {"chunk length 3", [](kvx::KvxHeader& h) { h.chunkLength = 3; }, 100,
         kvx::HeaderProblem::kChunkLengthOutOfRange},
        {"chunk length 257", [](kvx::KvxHeader& h) { h.chunkLength = 257; }, 100,
         kvx::HeaderProblem::kChunkLengthOutOfRange},
        {"one chunk too many", [](kvx::KvxHeader& h) { h.chunkCount = 4; }, 100, kvx::HeaderProblem::kTooManyChunks},
        {"control stream ends inside the names", [](kvx::KvxHeader& h) { h.controlLength = 64; }, 100,
         kvx::HeaderProblem::kControlBeforeNameBlock},
        {"control stream one byte past the file", [](kvx::KvxHeader& h) { h.controlLength = 101; }, 100,
         kvx::HeaderProblem::kControlBeyondFile},
        {"size unknown (0)", [](kvx::KvxHeader&) {}, 0, kvx::HeaderProblem::kControlBeyondFile},
        {"two bits short of the chunks", [](kvx::KvxHeader& h) { h.chunkLength = 4; h.chunkCount = 5; }, 100,
         kvx::HeaderProblem::kControlTooShort},
        {"literal area one byte past the file", [](kvx::KvxHeader& h) { h.literalOffset = 101; }, 100,
         kvx::HeaderProblem::kLiteralsBeyondFile},
        {"the largest sizes pass without wrapping",
         [](kvx::KvxHeader& h) {
             // Here the control area spans 0xFFFFFFFF - 65 bytes, over 2^34 bits, more than 32
             // bits can hold. The 0x40000001 chunks need 0x80000002 bits. This passes only if the
             // bit counts are kept wide enough not to wrap.
             h.newSize = 0xFFFFFFFFu;
             h.chunkLength = 4;
             h.chunkCount = 0x40000001u;
             h.controlLength = 0xFFFFFFFFu;
         },
         0xFFFFFFFFu, kvx::HeaderProblem::kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvx::KvxHeader h = valid();
        c.change(h);
        // The case "two bits short" has 20 / 4 = 5 chunks, within the 6 allowed. Their 5 × 2 = 10
        // code bits exceed the 8 bits of the one control byte.
        const kvx::HeaderProblem problem = kvx::checkHeader(h, c.fileSize);
        EXPECT_EQ(problem, c.problem);
    }
}

// ---------------------------------------------------------------- chunk codes

TEST(ChunkCode, EachCodeIsWrittenHighBitFirstAndReadBack) {
    struct Case {
        kvx::ChunkCode code;
        std::vector<int> bits;  // in stream order
    };
    // The first bit in stream order is the high bit of the two-bit code.
    const Case cases[] = {
        {kvx::ChunkCode::kFollow, {0, 0}},
        {kvx::ChunkCode::kPartial, {0, 1}},
        {kvx::ChunkCode::kFound, {1, 0}},
        {kvx::ChunkCode::kNotFound, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        MemoryStream stream;
        {
            kvx::BitWriter writer(stream.file());
            kvx::putChunkCode(writer, c.code);
            kvx::putChunkCode(writer, c.code);
        }
        const Bytes written = stream.bytes();
        ASSERT_EQ(written.size(), 1u);
        // Bit i of the byte is the i-th bit written, so the two-bit pattern repeats. For kFound,
        // 1, 0, 1, 0 gives 0x05.
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ((written[0] >> i) & 1, c.bits[i % 2]) << "bit " << i;
        }
        kvx::BitReader reader(written.data(), written.size());
        EXPECT_EQ(kvx::getChunkCode(reader), c.code);
        EXPECT_EQ(kvx::getChunkCode(reader), c.code);
    }
}

// ---------------------------------------------------------------- bit streams

void putBits(kvx::BitWriter& writer, const std::vector<int>& bits) {
    for (int bit : bits) {
        writer.putBit(static_cast<std::uint8_t>(bit));
    }
}

TEST(BitWriter, PacksBitsFromBitZeroUpward) {
    {
        // A Partial code with the flags 1, 0, 1, 1.
        MemoryStream out;
        kvx::BitWriter writer(out.file());
        // Bit i of the byte holds the i-th bit put: 0b110110 = 0x36, with the unused top two bits
        // flushed as 0.
        putBits(writer, {0, 1, 1, 0, 1, 1});
        writer.flush();
        EXPECT_EQ(out.bytes(), (Bytes{0x36}));
    }
    {
        // A Found code with the offset 0x012345, low byte first.
        MemoryStream out;
        kvx::BitWriter writer(out.file());
        // After the two code bits, each byte goes in low bit first, so the 26 bits form 1 |
        // 0x012345 << 2 = 0x048D15. The 26 bits round up to four bytes, the last holding only
        // zeros.
        putBits(writer, {1, 0});
        writer.putByte(0x45);
        writer.putByte(0x23);
        writer.putByte(0x01);
        writer.flush();
        EXPECT_EQ(out.bytes(), (Bytes{0x15, 0x8D, 0x04, 0x00}));
    }
    {
        // Any non-zero value puts a 1.
        MemoryStream out;
        kvx::BitWriter writer(out.file());
        // Bits 0, 2 and 7 are non-zero, so the byte is 1 + 4 + 128 = 0x85.
        putBits(writer, {2, 0, 0x80, 0, 0, 0, 0, 0xFF});
        writer.flush();
        EXPECT_EQ(out.bytes(), (Bytes{0x85}));
    }
}

TEST(BitWriter, AFullByteStaysPendingUntilTheNextBitOrFlush) {
    MemoryStream out;
    kvx::BitWriter writer(out.file());
    writer.flush();  // nothing pending: writes nothing
    EXPECT_EQ(writer.byteCount(), 0u);

    writer.putByte(0xA5);
    // byteCount counts only bytes already handed to the stream, while bitCount counts every bit
    // put, pending ones included.
    EXPECT_EQ(writer.byteCount(), 0u);
    EXPECT_EQ(writer.bitCount(), 8u);
    EXPECT_TRUE(out.bytes().empty());

    writer.putBit(1);  // the ninth bit sends the first byte out
    EXPECT_EQ(writer.byteCount(), 1u);

    // The pending byte holds just the ninth bit, in bit 0, so flush writes 0x01.
    writer.flush();
    EXPECT_EQ(writer.byteCount(), 2u);
    writer.flush();  // on a boundary now: nothing more
    EXPECT_EQ(writer.byteCount(), 2u);
    EXPECT_EQ(out.bytes(), (Bytes{0xA5, 0x01}));

    // Exactly eight bits and a flush give one byte.
    MemoryStream other;
    kvx::BitWriter second(other.file());
    second.putByte(0x5A);
    second.flush();
    EXPECT_EQ(second.byteCount(), 1u);
    EXPECT_EQ(other.bytes(), (Bytes{0x5A}));
}

TEST(BitWriter, DestructionFlushesAPartlyFilledByte) {
    MemoryStream out;
    {
        kvx::BitWriter writer(out.file());
        putBits(writer, {1, 1, 0, 1});
    }
    // Bits 1, 1, 0, 1 give 1 + 2 + 8 = 0x0B, written by the destructor with no explicit flush.
    EXPECT_EQ(out.bytes(), (Bytes{0x0B}));
}

TEST(BitWriter, PutByteAndPutBytesGiveTheSameBitsAsPutBitCalls) {
    const Bytes data = {0x00, 0xFF, 0x12, 0x80, 0x01, 0xC3};
    // Leading bits put first: none (a boundary), 1 to 7 (off a boundary),
    // 8 (a full byte pending) and 9.
    for (std::size_t lead = 0; lead <= 9; ++lead) {
        for (std::size_t count : {std::size_t{0}, std::size_t{1}, data.size()}) {
            SCOPED_TRACE("lead " + std::to_string(lead) + ", count " + std::to_string(count));
            MemoryStream viaBytes;
            MemoryStream viaByte;
            MemoryStream viaBits;
            kvx::BitWriter a(viaBytes.file());
            kvx::BitWriter b(viaByte.file());
            kvx::BitWriter c(viaBits.file());
            for (std::size_t i = 0; i < lead; ++i) {
                for (kvx::BitWriter* w : {&a, &b, &c}) {
                    // Leading bits follow the pattern 1, 0, 0, 1, ..., so a misplaced or dropped
                    // bit changes the bytes.
                    w->putBit(static_cast<std::uint8_t>(i % 3 == 0));
                }
            }
            // With count 0 putBytes must leave both counters and the pending byte exactly as they
            // were.
            a.putBytes(data.data(), count);
            for (std::size_t i = 0; i < count; ++i) {
                b.putByte(data[i]);
                for (unsigned bit = 0; bit < 8; ++bit) {
                    c.putBit(static_cast<std::uint8_t>((data[i] >> bit) & 1));
                }
            }
            for (const kvx::BitWriter* w : {&a, &b}) {
                EXPECT_EQ(w->byteCount(), c.byteCount());
                EXPECT_EQ(w->bitCount(), c.bitCount());
            }
            EXPECT_EQ(viaBytes.bytes(), viaBits.bytes());
            EXPECT_EQ(viaByte.bytes(), viaBits.bytes());
            for (kvx::BitWriter* w : {&a, &b, &c}) {
                // flush then writes whatever partial byte each writer holds, so the outputs can
                // only match if all three held the same pending bits.
                w->putBit(1);  // whatever is pending must be pending in all
                w->flush();
            }
            EXPECT_EQ(viaBytes.bytes(), viaBits.bytes());
            EXPECT_EQ(viaByte.bytes(), viaBits.bytes());
        }
    }
}

TEST(BitWriter, PutBitsGivesTheSameBitsAsPutBitCalls) {
    // Runs of 0 to 32 bits from every bit position, with bits above the
    // count set to show that they are ignored.
    Random random(707);
    MemoryStream viaBits;
    MemoryStream viaBit;
    kvx::BitWriter runs(viaBits.file());
    kvx::BitWriter single(viaBit.file());
    for (int step = 0; step < 200; ++step) {
        const auto count = static_cast<unsigned>(random.below(33));
        // Full 32-bit values usually have bits set above count, which putBits must not write.
        const auto value = static_cast<std::uint32_t>(random.below(1ull << 32));
        // putBits takes value's bits low first. A count of 0 puts nothing.
        runs.putBits(value, count);
        for (unsigned i = 0; i < count; ++i) {
            single.putBit(static_cast<std::uint8_t>((value >> i) & 1u));
        }
        ASSERT_EQ(runs.bitCount(), single.bitCount()) << "step " << step;
        ASSERT_EQ(runs.byteCount(), single.byteCount()) << "step " << step;
    }
    runs.flush();
    single.flush();
    EXPECT_EQ(viaBits.bytes(), viaBit.bytes());
}

TEST(BitReader, ReadsBackWhatTheWriterPut) {
    Random random(31);
    // 1001 bits is 125 bytes and one bit, so the last byte holds one real bit and seven fill bits.
    std::vector<int> bits(1001);
    for (int& bit : bits) {
        bit = static_cast<int>(random.below(2));
    }
    MemoryStream out;
    {
        kvx::BitWriter writer(out.file());
        putBits(writer, bits);
    }
    const Bytes packed = out.bytes();
    ASSERT_EQ(packed.size(), (bits.size() + 7) / 8);

    kvx::BitReader reader(packed.data(), packed.size());
    for (std::size_t i = 0; i < bits.size(); ++i) {
        ASSERT_EQ(reader.getBit(), bits[i]) << "bit " << i;
    }
    // Fill bits inside the buffer come back as the writer's 0s. Only bits past the buffer's end
    // read as 1.
    for (std::size_t i = bits.size(); i < packed.size() * 8; ++i) {
        EXPECT_EQ(reader.getBit(), 0) << "fill bit " << i;
    }
}

TEST(BitReader, BytesAreReadBitZeroFirst) {
    const Bytes found = {0x15, 0x8D, 0x04, 0x00};
    kvx::BitReader reader(found.data(), found.size());
    EXPECT_EQ(reader.getBit(), 1);
    EXPECT_EQ(reader.getBit(), 0);
    std::uint8_t offset[3] = {};
    // getBytes continues from bit 2, off a byte boundary, and returns the offset bytes the writer
    // put, low byte first.
    reader.getBytes(offset, 3);
    EXPECT_EQ(offset[0], 0x45);
    EXPECT_EQ(offset[1], 0x23);
    EXPECT_EQ(offset[2], 0x01);

    const Bytes partial = {0x36};
    kvx::BitReader second(partial.data(), partial.size());
    std::vector<int> got;
    for (int i = 0; i < 8; ++i) {
        got.push_back(second.getBit());
    }
    // The last two 0s are the writer's fill bits, not bits past the end.
    EXPECT_EQ(got, (std::vector<int>{0, 1, 1, 0, 1, 1, 0, 0}));
}

TEST(BitReader, EveryBitPastTheEndReadsAsOne) {
    const Bytes zero = {0x00};
    kvx::BitReader reader(zero.data(), zero.size());
    // The single 0x00 byte is read normally. Every read after it is past the end.
    EXPECT_EQ(reader.getByte(), 0x00);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(reader.getBit(), 1) << "bit " << i << " past the end";
    }
    EXPECT_EQ(reader.getByte(), 0xFF);

    // A size of 0 makes even a valid pointer yield only 1s.
    kvx::BitReader empty(zero.data(), 0);
    EXPECT_EQ(empty.size(), 0u);
    std::uint8_t bytes[3] = {};
    empty.getBytes(bytes, 3);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[2], 0xFF);
}

TEST(BitReader, GetBitsTakesTheSameBitsAsGetBit) {
    // Runs of 0 to 32 bits from every bit position, into the 0xFF past the end.
    Random random(808);
    // Sixty runs of up to 32 bits can go well past the 512 bits of data, so getBits is also
    // checked against the 1s beyond the end.
    const Bytes data = random.bytes(64);
    kvx::BitReader single(data.data(), data.size());
    kvx::BitReader runs(data.data(), data.size());
    for (int step = 0; step < 60; ++step) {
        const auto count = static_cast<unsigned>(random.below(33));
        std::uint32_t expected = 0;
        for (unsigned i = 0; i < count; ++i) {
            expected |= static_cast<std::uint32_t>(single.getBit()) << i;
        }
        // getBits packs the first bit taken into bit 0 of the result.
        ASSERT_EQ(runs.getBits(count), expected) << "step " << step << ", " << count << " bits";
    }
}

TEST(BitReader, PeekBits32ShowsTheNextBitsWithoutTakingThem) {
    // From every bit position of short buffers, up to and past their end.
    Random random(909);
    for (std::size_t size = 0; size <= 6; ++size) {
        const Bytes data = random.bytes(size);
        kvx::BitReader reader(data.data(), data.size());
        for (unsigned position = 0; position <= 8 * size + 8; ++position) {
            const std::uint32_t peeked = reader.peekBits32();
            // Peeking twice gives the same value, so peekBits32 does not advance the reader.
            ASSERT_EQ(peeked, reader.peekBits32()) << "size " << size << ", bit " << position;
            // A second reader moved bit by bit to the same position takes 32 bits. They must equal
            // the peek, including 1s past the end.
            kvx::BitReader copy(data.data(), data.size());
            for (unsigned i = 0; i < position; ++i) {
                (void)copy.getBit();
            }
            ASSERT_EQ(peeked, copy.getBits(32)) << "size " << size << ", bit " << position;
            (void)reader.getBit();
        }
    }
}

TEST(BitReader, LoadsFromTheStreamPositionAndFillsPastTheEndWithFF) {
    TempDir dir;
    testing_support::writeFile(dir.file("stream"), {0x01, 0x02, 0x03});
    std::FILE* file = std::fopen(dir.file("stream").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    // Loading starts at the current position, here after the first byte, so the reader begins at
    // 0x02.
    ASSERT_EQ(std::fseek(file, 1, SEEK_SET), 0);
    // Six bytes are asked for with only two left. status() stays ok and size() reports 6, the
    // missing four reading as 0xFF. The file is closed before any read, so the reader keeps the
    // bytes it loaded.
    kvx::BitReader reader(file, 6);
    std::fclose(file);

    ASSERT_TRUE(reader.status().ok());
    EXPECT_EQ(reader.size(), 6u);
    Bytes got(7);
    reader.getBytes(got.data(), got.size());  // six loaded, one past the end
    EXPECT_EQ(got, (Bytes{0x02, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

    // A reader that loads from the end of the file reads nothing but 1s.
    testing_support::writeFile(dir.file("zeros"), {0x00, 0x00});
    file = std::fopen(dir.file("zeros").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    // At the end of the file nothing can be loaded, so every byte read is 0xFF.
    ASSERT_EQ(std::fseek(file, 0, SEEK_END), 0);
    kvx::BitReader atEnd(file, 2);
    std::fclose(file);
    EXPECT_EQ(atEnd.getByte(), 0xFF);
    EXPECT_EQ(atEnd.getByte(), 0xFF);
}

// ---------------------------------------------------------------- FAT time

TEST(FatTime, PacksLocalTimeIntoTimeWordLowAndDateWordHigh) {
    // 1999-06-15 13:45:58: date word 19 << 9 | 6 << 5 | 15 = 0x26CF,
    // time word 13 << 11 | 45 << 5 | 58 / 2 = 0x6DBD.
    EXPECT_EQ(kvx::packFatTime(testing_support::makeLocalTime(1999, 6, 15, 13, 45, 58)), 0x26CF6DBDu);
    // Seconds are stored halved, so 59 packs the same as 58.
    EXPECT_EQ(kvx::packFatTime(testing_support::makeLocalTime(1999, 6, 15, 13, 45, 59)), 0x26CF6DBDu);
    // Unpacking gives the even second, so an odd second does not survive a round trip.
    EXPECT_EQ(kvx::unpackFatTime(0x26CF6DBDu), testing_support::makeLocalTime(1999, 6, 15, 13, 45, 58));

    // What the packing cannot hold packs as 0.
    EXPECT_EQ(kvx::packFatTime(testing_support::makeLocalTime(1979, 12, 31, 12, 0, 0)), 0u);
    EXPECT_EQ(kvx::packFatTime(testing_support::makeLocalTime(2108, 1, 1, 12, 0, 0)), 0u);
}

TEST(FatTime, ValidWordsSurviveUnpackAndPack) {
    const std::uint32_t words[] = {
        0x00210000u,  // 1980-01-01 00:00:00, the first
        0xFF9FBF7Du,  // 2107-12-31 23:59:58, the last
        0x085D6000u,  // 1984-02-29 12:00:00, a leap day
        0x285D6000u,  // 2000-02-29 12:00:00, leap by the 400 rule
        0x26CF6DBDu,
    };
    // Each valid word must unpack to a local time that packs back to the same word.
    for (std::uint32_t word : words) {
        SCOPED_TRACE(word);
        const std::optional<std::time_t> when = kvx::unpackFatTime(word);
        ASSERT_TRUE(when.has_value());
        EXPECT_EQ(kvx::packFatTime(*when), word);
    }
}

TEST(FatTime, InvalidWordsUnpackToNothing) {
    const std::uint32_t words[] = {
        0x00000000u,  // date word 0
        0x0000BF7Du,  // date word 0, valid time
        0x260F6000u,  // month 0
        0x27AF6000u,  // month 13
        0x26C06000u,  // day 0
        0x025D6000u,  // 1981-02-29
        0xF05D6000u,  // 2100-02-29: not a leap year
        0x269F6000u,  // 1999-04-31
        0x26CFC000u,  // hour 24
        0x26CF0780u,  // minute 60
        0x26CF001Eu,  // 60 seconds
    };
    for (std::uint32_t word : words) {
        EXPECT_FALSE(kvx::unpackFatTime(word).has_value()) << std::hex << word;
    }
}

}  // namespace
