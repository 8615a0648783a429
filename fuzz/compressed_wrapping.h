// The compressed variant of fuzz_apply and fuzz_api: a delta file wrapped
// in zstd frames, intact or spoilt, and an unpacking of such bytes that
// shares nothing with the library's own, as the oracle of what the library
// should make of them.
#pragma once

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "fuzz_support.h"

namespace fuzzing {

// Five bytes of the input choose the wrapping:
//   byte 0  bits 0-2: zstd's level, one of kLevels; bit 3: no checksum;
//           bit 4: no content size; bit 5: a block ends at the position
//   byte 1  bits 0-2: what is done to the frame (Spoil)
//   byte 2  a value: the byte flipped in, or a count of bytes
//   byte 3-4  a position, little-endian, taken modulo the length at hand
constexpr std::size_t kWrapParameterBytes = 5;
constexpr int kLevels[8] = {1, 2, 3, 6, 9, 13, 19, -3};

enum class Spoil : std::uint8_t {
    kNone,             // one intact frame of the delta
    kFlip,             // a byte of the frame xor'ed with the value
    kCut,              // the frame cut at the position
    kAppendPiece,      // a piece of the frame appended (a partial frame when it starts at 0)
    kSecondFrame,      // a frame of the delta's bytes from the position on
    kSkippable,        // a skippable frame appended, its size field one short for odd positions
    kSkippableFrame,   // a skippable frame and then a second frame
    kNested,           // the frame itself wrapped once more
};

struct WrapParameters {
    std::uint8_t options = 0;
    Spoil spoil = Spoil::kNone;
    std::uint8_t value = 0;
    std::size_t position = 0;

    static WrapParameters from(const std::uint8_t* bytes) {
        WrapParameters p;
        p.options = bytes[0];
        p.spoil = static_cast<Spoil>(bytes[1] & 7);
        p.value = bytes[2];
        p.position = bytes[3] | (std::size_t{bytes[4]} << 8);
        return p;
    }
    int level() const { return kLevels[options & 7]; }
    bool checksum() const { return (options & 8) == 0; }
    bool contentSize() const { return (options & 16) == 0; }
    bool split() const { return (options & 32) != 0; }
};

struct ZstdContextFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

inline bool startsWithZstdMagic(const Bytes& bytes) {
    static const std::uint8_t kMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
    return bytes.size() >= 4 && std::memcmp(bytes.data(), kMagic, 4) == 0;
}

// One frame of the content, as the parameters say.
inline Bytes zstdFrame(const Bytes& content, const WrapParameters& p) {
    const std::unique_ptr<ZSTD_CCtx, ZstdContextFree> context(ZSTD_createCCtx());
    ZSTD_CCtx* const c = context.get();
    if (c == nullptr || ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, p.level())) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, p.checksum() ? 1 : 0)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, p.contentSize() ? 1 : 0)) ||
        (p.contentSize() && ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(c, content.size())))) {
        fail("zstd refuses the wrapping's settings");
    }
    Bytes out;
    Bytes buffer(ZSTD_CStreamOutSize());
    // A flush there ends a block: the content then spans two.
    const std::size_t splitAt = p.split() ? p.position % (content.size() + 1) : 0;
    ZSTD_inBuffer input{content.data(), splitAt, 0};
    for (const ZSTD_EndDirective directive : {ZSTD_e_flush, ZSTD_e_end}) {
        if (directive == ZSTD_e_flush && !p.split()) {
            continue;
        }
        input.size = directive == ZSTD_e_end ? content.size() : splitAt;
        std::size_t left = 1;
        while (left != 0) {
            ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
            left = ZSTD_compressStream2(c, &output, &input, directive);
            if (ZSTD_isError(left)) {
                fail("zstd cannot compress: %s", ZSTD_getErrorName(left));
            }
            out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(output.pos));
        }
    }
    return out;
}

inline Bytes skippableFrame(const Bytes& delta, const WrapParameters& p) {
    const std::size_t length = std::min<std::size_t>(p.value % 32, delta.size());
    const std::uint32_t declared = static_cast<std::uint32_t>(length) + ((p.position & 1) != 0 ? 1 : 0);
    Bytes frame = {static_cast<std::uint8_t>(0x50 + (p.value >> 4)), 0x2A, 0x4D, 0x18};
    for (int i = 0; i < 4; ++i) {
        frame.push_back(static_cast<std::uint8_t>(declared >> (8 * i)));
    }
    frame.insert(frame.end(), delta.begin(), delta.begin() + static_cast<std::ptrdiff_t>(length));
    return frame;
}

// The delta file wrapped as the parameters say.
inline Bytes wrapDelta(const Bytes& delta, const WrapParameters& p) {
    Bytes out = zstdFrame(delta, p);
    const Bytes frame = out;
    const auto tail = [&delta, &p] {
        return Bytes(delta.begin() + static_cast<std::ptrdiff_t>(p.position % (delta.size() + 1)), delta.end());
    };
    const auto append = [&out](const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); };
    switch (p.spoil) {
        case Spoil::kNone:
            break;
        case Spoil::kFlip:
            out[p.position % out.size()] ^= p.value != 0 ? p.value : 0x80;
            break;
        case Spoil::kCut:
            out.resize(p.position % out.size());
            break;
        case Spoil::kAppendPiece: {
            const std::size_t from = p.position % frame.size();
            const std::size_t length = std::min<std::size_t>(p.value % 16 + 1, frame.size() - from);
            append(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(from),
                         frame.begin() + static_cast<std::ptrdiff_t>(from + length)));
            break;
        }
        case Spoil::kSecondFrame:
            append(zstdFrame(tail(), p));
            break;
        case Spoil::kSkippable:
            append(skippableFrame(delta, p));
            break;
        case Spoil::kSkippableFrame: {
            WrapParameters whole = p;
            whole.position &= ~std::size_t{1};  // a skippable frame that ends where it says
            append(skippableFrame(delta, whole));
            append(zstdFrame(tail(), p));
            break;
        }
        case Spoil::kNested:
            out = zstdFrame(frame, p);
            break;
    }
    return out;
}

// What a zstd decompressor makes of a stream: every frame's content, one
// after another, and how the stream ends. After a failure, the content
// holds what came out before it.
struct Unpacked {
    enum Status { kWhole, kDamaged, kCutShort, kTooLarge } status = kWhole;
    Bytes content;
};

// Stops, kTooLarge, once the content passes `limit`: so much says nothing
// a smaller one would not, and holding it would cost the fuzzer's memory.
inline Unpacked unpackAll(const Bytes& stream, std::size_t limit) {
    Unpacked result;
    const std::unique_ptr<ZSTD_DCtx, ZstdContextFree> context(ZSTD_createDCtx());
    if (!context) {
        fail("no zstd decompressor");
    }
    Bytes buffer(ZSTD_DStreamOutSize());
    ZSTD_inBuffer input{stream.data(), stream.size(), 0};
    bool frameOpen = false;
    for (;;) {
        ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
        const std::size_t hint = ZSTD_decompressStream(context.get(), &output, &input);
        if (ZSTD_isError(hint)) {
            if (ZSTD_getErrorCode(hint) == ZSTD_error_memory_allocation) {
                result.status = Unpacked::kTooLarge;  // a window the machine cannot give
                return result;
            }
            result.status = Unpacked::kDamaged;
            return result;
        }
        result.content.insert(result.content.end(), buffer.begin(),
                              buffer.begin() + static_cast<std::ptrdiff_t>(output.pos));
        if (result.content.size() > limit) {
            result.status = Unpacked::kTooLarge;
            return result;
        }
        frameOpen = hint != 0;
        // A full output buffer may leave bytes inside the decompressor.
        if (input.pos == input.size && output.pos < output.size) {
            break;
        }
    }
    result.status = frameOpen ? Unpacked::kCutShort : Unpacked::kWhole;
    return result;
}

// The bytes a plain delta file would need to give the outcome these give as
// the content of a compressed one: the same, unless they begin a zstd stream
// themselves, which is only unpacked once; a first byte of 0 makes them
// no delta file, as such a content is.
inline Bytes asPlainContent(Bytes content) {
    if (startsWithZstdMagic(content)) {
        content[0] = 0;
    }
    return content;
}

// A delta wrapped as the input says, what a decompressor makes of it, and
// the plain delta file that gives the outcome it must give. Nothing where
// the wrapping made no zstd stream (a plain delta file after all, which the
// plain runs cover) or its content passes `limit`. An intact wrapping must
// unpack to the delta itself.
struct Wrapping {
    Bytes stream;
    Unpacked unpacked;
    Bytes content;
};

inline std::optional<Wrapping> wrapAndUnpack(const Bytes& delta, const WrapParameters& wrap, std::size_t limit) {
    Wrapping w;
    w.stream = wrapDelta(delta, wrap);
    if (!startsWithZstdMagic(w.stream)) {
        return std::nullopt;
    }
    w.unpacked = unpackAll(w.stream, limit);
    if (wrap.spoil == Spoil::kNone && (w.unpacked.status != Unpacked::kWhole || w.unpacked.content != delta)) {
        fail("an intact wrapping does not unpack to the delta (status %d)", static_cast<int>(w.unpacked.status));
    }
    if (w.unpacked.status == Unpacked::kTooLarge) {
        return std::nullopt;
    }
    w.content = asPlainContent(w.unpacked.content);
    return w;
}

}  // namespace fuzzing
