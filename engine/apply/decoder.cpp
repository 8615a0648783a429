#include "decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "apply_job.h"
#include "bit_reader.h"
#include "chunk_code.h"
#include "block_io.h"
#include "crc32.h"
#include "opened_file.h"

namespace korply {

using kvx::ChunkCode;

std::uint32_t stepInterval(std::uint32_t chunkCount, std::int32_t steps) {
    return steps > 0 ? (chunkCount - 1) / static_cast<std::uint32_t>(steps) : 0;
}

DecodeOutcome decodeReference(const kvx::KvxHeader& h, std::FILE* oldStream, std::FILE* newStream,
                              std::FILE* kvxStream, std::int32_t steps, DecodeObserver& observer) {
    // The reader takes controlLength bytes from the end of the name block on;
    // the header check has bounded that by the file's size.
    kvx::BitReader reader(kvxStream, h.controlLength);
    if (!reader.status().ok()) {
        return {kOutOfMemory, 0};
    }
    // A failed seek is a failed read of the file.
    if (std::fseek(kvxStream, static_cast<long>(h.literalOffset), SEEK_SET) != 0 ||
        std::fseek(oldStream, 0, SEEK_SET) != 0) {
        return {kCantOpenOld, 0};
    }
    observer.begin();
    const std::uint32_t interval = stepInterval(h.chunkCount, steps);

    // Never cleared: a short read leaves bytes of an earlier chunk, which the
    // CRC-32 test then catches.
    std::uint8_t chunk[kvx::kMaxChunkLength] = {};
    std::uint32_t bytesWritten = 0;
    std::uint32_t crc = 0;
    // A literal byte the file does not hold: no generator writes such a
    // delta, and writing on would only make a NEW that fails its CRC-32
    // test, as large as the header claims.
    bool literalsRanOut = false;
    bool cancelled = false;
    for (std::uint32_t index = 0; index < h.chunkCount; ++index) {
        if (interval == 0 || index % interval == 0) {
            observer.step();
            if (!observer.keepGoing()) {
                cancelled = true;
                break;
            }
        }
        const std::size_t n = std::min<std::uint32_t>(h.chunkLength, h.newSize - bytesWritten);
        switch (kvx::getChunkCode(reader)) {
            case ChunkCode::kFollow:
                (void)std::fread(chunk, 1, n, oldStream);
                break;
            case ChunkCode::kPartial:
                (void)std::fread(chunk, 1, n, oldStream);
                for (std::size_t j = 0; j < n && !literalsRanOut; ++j) {
                    if (reader.getBit() == 0) {
                        const int literal = std::getc(kvxStream);
                        literalsRanOut = literal == EOF;
                        chunk[j] = static_cast<std::uint8_t>(literal & 0xFF);
                    }
                }
                break;
            case ChunkCode::kFound: {
                std::uint8_t offset[3] = {};
                reader.getBytes(offset, 3);
                const long at = offset[0] | offset[1] << 8 | offset[2] << 16;
                // Beyond OLD's end the read is short, as there.
                if (std::fseek(oldStream, at, SEEK_SET) == 0) {
                    (void)std::fread(chunk, 1, n, oldStream);
                }
                break;
            }
            case ChunkCode::kNotFound:
                literalsRanOut = std::fread(chunk, 1, n, kvxStream) != n;
                break;
        }
        if (literalsRanOut) {
            break;
        }
        std::fwrite(chunk, 1, n, newStream);
        crc = kvx::crc32Block(chunk, n, crc);
        bytesWritten += static_cast<std::uint32_t>(n);
    }
    // Also after an early stop: the message that follows gets a line of its own.
    observer.end();
    return {cancelled ? kCancelled : literalsRanOut ? kNewCorrupted : kOk, crc};
}

namespace {

constexpr unsigned kPeekBits = 56;  // bits that ControlBits::peek delivers at least

std::uint64_t load64(const std::uint8_t* from) {
    std::uint64_t word = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&word, from, sizeof word);
    } else {
        for (unsigned i = 0; i < 8; ++i) {
            word |= std::uint64_t{from[i]} << (8 * i);
        }
    }
    return word;
}

// The control stream as the fast decoder reads it: a bit position into the
// BitReader's bytes, the bits from there on taken 64 at a time. Past the
// end every bit reads as 1, as from the BitReader.
class ControlBits {
public:
    ControlBits(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // The bits from `bit` on, the first in bit 0; kPeekBits of them count.
    std::uint64_t peek(std::uint64_t bit) const {
        const std::uint64_t byte = bit >> 3;
        return (byte + 8 <= size_ ? load64(data_ + byte) : nearTheEnd(byte)) >> (bit & 7);
    }
    // The next `count` bits (at most 32), as BitReader::getBits.
    std::uint32_t get(std::uint64_t& bit, unsigned count) const {
        const auto value = static_cast<std::uint32_t>(peek(bit) & ((std::uint64_t{1} << count) - 1));
        bit += count;
        return value;
    }

private:
    std::uint64_t nearTheEnd(std::uint64_t byte) const {
        std::uint64_t word = ~std::uint64_t{0};
        for (unsigned i = 0; i < 8 && byte + i < size_; ++i) {
            word &= ~(std::uint64_t{0xFF} << (8 * i));
            word |= std::uint64_t{data_[byte + i]} << (8 * i);
        }
        return word;
    }

    const std::uint8_t* data_;
    std::size_t size_;
};

// How many of the chunk codes from `bit` on, up to `most`, are the same
// two-bit value as the first: `pattern` all zeros for Follow, all ones for
// NotFound.
std::uint64_t runOfCodes(const ControlBits& control, std::uint64_t bit, std::uint64_t pattern, std::uint64_t most) {
    std::uint64_t run = 0;
    for (;;) {
        const std::uint64_t differs = (control.peek(bit + 2 * run) ^ pattern) | (std::uint64_t{1} << kPeekBits);
        const auto same = static_cast<unsigned>(std::countr_zero(differs));
        run += same / 2;
        if (same < kPeekBits || run >= most) {
            return std::min(run, most);
        }
    }
}

// n bytes, at least 4 (a chunk or a run of them): up to 64 without a call,
// in two overlapping moves of the widest size that fits.
inline void copyBytes(std::uint8_t* dest, const std::uint8_t* from, std::size_t n) {
    const auto twoMoves = [&](auto word) {
        constexpr std::size_t size = sizeof word;
        auto last = word;
        std::memcpy(&word, from, size);
        std::memcpy(&last, from + n - size, size);
        std::memcpy(dest, &word, size);
        std::memcpy(dest + n - size, &last, size);
    };
    struct Bytes16 {
        std::uint8_t b[16];
    };
    struct Bytes32 {
        std::uint8_t b[32];
    };
    if (n < 8) {
        twoMoves(std::uint32_t{});
    } else if (n <= 16) {
        twoMoves(std::uint64_t{});
    } else if (n <= 32) {
        twoMoves(Bytes16{});
    } else if (n <= 64) {
        twoMoves(Bytes32{});
    } else {
        std::memcpy(dest, from, n);
    }
}

// The same bytes as decodeReference, written straight into NEW's buffer.
//
// Chunks are decoded in blocks: as many whole chunks as NEW's buffer has
// room for, up to the next progress mark. Within a block every chunk whose
// bytes all exist (OLD's in the mapping, literal bytes already read ahead)
// is copied in place without a call, and runs of Follow or NotFound chunks
// in one copy; the block stops at the first chunk that needs more. That one
// is decoded alone, exactly as the reference does it: short reads, and the
// bytes of the chunk before that such a read leaves in the reference's
// chunk buffer, included.
//
// A mapped OLD that another process cuts short faults (SIGBUS) when read.
// The guard against it is armed once per block; a block that faulted is
// thrown away and done again without the mapping, reading OLD as copy()
// reads it then.
class FastDecoder {
public:
    FastDecoder(const kvx::KvxHeader& h, kvx::BitReader& reader, OldSource& old, LiteralSource& literals,
                NewSink& out)
        : h_(h),
          length_(h.chunkLength),
          control_(reader.data(), reader.size()),
          controlLoaded_(reader.status().ok()),
          old_(old),
          literals_(literals),
          out_(out) {
        at_.bit = reader.bitsRead();
    }

    DecodeOutcome run(std::int32_t steps, DecodeObserver& observer);

private:
    // Where decoding stands between chunks.
    struct Position {
        std::uint64_t bit = 0;     // in the control stream
        std::uint64_t cursor = 0;  // the OLD cursor
        std::uint32_t index = 0;   // of the next chunk
        std::uint32_t bytesWritten = 0;
    };
    // One block's work: where it starts and must end, and what it did. Only
    // a block that ran to its end without a fault is taken over.
    struct Block {
        FastDecoder* decoder;
        Position at;
        std::uint64_t end;
        std::size_t written = 0;
        std::size_t literalsTaken = 0;
        std::size_t oldCopied = 0;
    };

    void runBlock(std::uint64_t end);
    void decodeBlock(Block& block) const;
    void decodeRun(std::uint64_t end);
    void decodeAlone();
    void fillFromChunkBefore(std::uint8_t* dest, std::size_t from, std::size_t n) const;
    void flushOut();

    const kvx::KvxHeader& h_;
    const std::size_t length_;
    const ControlBits control_;
    const bool controlLoaded_;
    OldSource& old_;
    LiteralSource& literals_;
    NewSink& out_;
    Position at_;
    // The chunk before the one at the buffer's start, kept when the buffer
    // was flushed: the reference's chunk buffer at that point (zeros at the
    // start, as there).
    std::uint8_t chunkBefore_[kvx::kMaxChunkLength] = {};
    bool literalsRanOut_ = false;
};

// Chunks from at_ on, while they are whole and before `end`, the way that
// needs no call: the loop that does most of the work. Nothing in it may
// have a destructor (it runs under runGuarded).
void FastDecoder::decodeBlock(Block& block) const {
    const std::size_t length = length_;
    const std::uint8_t* const old = old_.bytes();
    const std::uint64_t oldSize = old != nullptr ? old_.size() : 0;  // none where OLD is not in view
    const std::uint8_t* const literalsStart = literals_.ready();
    const std::uint8_t* literal = literalsStart;
    const std::uint8_t* const literalsEnd = literal + literals_.readyCount();
    std::uint8_t* const outStart = out_.tail();
    std::uint8_t* out = outStart;
    std::uint64_t bit = block.at.bit;
    std::uint64_t cursor = block.at.cursor;
    std::uint64_t index = block.at.index;
    std::size_t oldCopied = 0;
    const std::uint64_t end = block.end;
    while (index < end) {
        const std::uint64_t word = control_.peek(bit);
        switch (word & 3u) {
            case 0: {  // Follow, and the Follow chunks right behind it
                const auto same = static_cast<unsigned>(std::countr_zero(word | std::uint64_t{1} << kPeekBits));
                std::uint64_t run = same < kPeekBits ? std::min<std::uint64_t>(same / 2, end - index)
                                                     : runOfCodes(control_, bit, 0, end - index);
                if (cursor > oldSize || run * length > oldSize - cursor) {
                    run = cursor < oldSize ? (oldSize - cursor) / length : 0;
                    if (run == 0) {
                        goto stop;
                    }
                }
                const std::size_t bytes = run * length;
                copyBytes(out, old + cursor, bytes);
                out += bytes;
                cursor += bytes;
                oldCopied += bytes;
                bit += 2 * run;
                index += run;
                break;
            }
            case 1: {  // Found: the stream bits 1, 0; then 24 bits of offset
                const std::uint64_t offset = (word >> 2) & 0xFFFFFFu;
                if (offset > oldSize || length > oldSize - offset) {
                    goto stop;
                }
                copyBytes(out, old + offset, length);
                cursor = offset + length;
                out += length;
                oldCopied += length;
                bit += 26;
                ++index;
                break;
            }
            case 2: {  // Partial: OLD's bytes, each flag 0 replaced by a literal byte
                if (cursor > oldSize || length > oldSize - cursor) {
                    goto stop;
                }
                copyBytes(out, old + cursor, length);
                const std::uint8_t* const literalBefore = literal;
                for (std::size_t base = 0; base < length; base += kPeekBits) {
                    const std::size_t take = std::min<std::size_t>(kPeekBits, length - base);
                    std::uint64_t zeros = ~control_.peek(bit + 2 + base) & ((std::uint64_t{1} << take) - 1);
                    // Enough for all flags 0 as a rule; else counted.
                    const auto ready = static_cast<std::size_t>(literalsEnd - literal);
                    if (ready < take && static_cast<std::size_t>(std::popcount(zeros)) > ready) {
                        literal = literalBefore;
                        goto stop;
                    }
                    for (; zeros != 0; zeros &= zeros - 1) {
                        out[base + static_cast<std::size_t>(std::countr_zero(zeros))] = *literal++;
                    }
                }
                out += length;
                cursor += length;
                oldCopied += length;
                bit += 2 + length;
                ++index;
                break;
            }
            default: {  // NotFound, and the NotFound chunks right behind it
                const auto same = static_cast<unsigned>(std::countr_zero(~word | std::uint64_t{1} << kPeekBits));
                std::uint64_t run = same < kPeekBits ? std::min<std::uint64_t>(same / 2, end - index)
                                                     : runOfCodes(control_, bit, ~std::uint64_t{0}, end - index);
                const auto ready = static_cast<std::uint64_t>(literalsEnd - literal);
                if (run * length > ready) {
                    run = ready / length;
                    if (run == 0) {
                        goto stop;
                    }
                }
                const std::size_t bytes = run * length;
                copyBytes(out, literal, bytes);
                out += bytes;
                literal += bytes;
                bit += 2 * run;
                index += run;
                break;
            }
        }
    }
stop:
    block.written = static_cast<std::size_t>(out - outStart);
    block.literalsTaken = static_cast<std::size_t>(literal - literalsStart);
    block.oldCopied = oldCopied;
    block.at.bit = bit;
    block.at.cursor = cursor;
    block.at.bytesWritten += static_cast<std::uint32_t>(block.written);
    block.at.index = static_cast<std::uint32_t>(index);
}

void FastDecoder::runBlock(std::uint64_t end) {
    Block block{this, at_, end};
    const auto work = [](void* context) {
        auto* b = static_cast<Block*>(context);
        b->decoder->decodeBlock(*b);
    };
    if (old_.bytes() != nullptr && old_.needsGuard()) {
        if (!kvx::runGuarded(work, &block)) {
            // OLD was cut short under us: this block again, without it.
            old_.cutShort();
            return;
        }
    } else {
        work(&block);
    }
    at_ = block.at;
    out_.grow(block.written);
    literals_.take(block.literalsTaken);
    old_.countCopied(block.oldCopied);
}

// Where a short read leaves bytes of the chunk buffer as they were, the
// reference has the chunk before there (every chunk but the last is whole),
// or zeros before the first chunk.
void FastDecoder::fillFromChunkBefore(std::uint8_t* dest, std::size_t from, std::size_t n) const {
    if (from < n) {
        const std::uint8_t* before = out_.used() >= length_ ? dest - length_ : chunkBefore_;
        std::memcpy(dest + from, before + from, n - from);
    }
}

// A run of whole Follow chunks that OLD holds where it is not mapped, or of
// whole NotFound chunks beyond the literal bytes read ahead, in one read
// (straight from the file into NEW's buffer when it is long); any other
// chunk alone.
void FastDecoder::decodeRun(std::uint64_t end) {
    const std::uint64_t word = control_.peek(at_.bit);
    const std::uint64_t length = length_;
    if (end > at_.index && (word & 3u) == 0 && old_.bytes() == nullptr && !old_.isCutShort() &&
        at_.cursor < old_.size()) {
        const std::uint64_t run = std::min(runOfCodes(control_, at_.bit, 0, end - at_.index),
                                           (old_.size() - at_.cursor) / length);
        if (run > 0) {
            const std::size_t bytes = run * length;
            const std::size_t got = old_.copy(at_.cursor, out_.tail(), bytes);
            // Only a file that shrank under us delivers less; the CRC-32
            // test reports the result.
            std::memset(out_.tail() + got, 0, bytes - got);
            out_.grow(bytes);
            at_.cursor += bytes;
            at_.bit += 2 * run;
            at_.index += static_cast<std::uint32_t>(run);
            at_.bytesWritten += static_cast<std::uint32_t>(bytes);
            return;
        }
    }
    if (end > at_.index && (word & 3u) == 3) {
        const std::uint64_t run = std::min(runOfCodes(control_, at_.bit, ~std::uint64_t{0}, end - at_.index),
                                           literals_.remaining() / length);
        if (run > 0) {
            const std::size_t bytes = run * length;
            const std::size_t got = literals_.copy(out_.tail(), bytes);
            // As for OLD: only a file that shrank under us delivers less.
            std::memset(out_.tail() + got, 0, bytes - got);
            out_.grow(bytes);
            at_.bit += 2 * run;
            at_.index += static_cast<std::uint32_t>(run);
            at_.bytesWritten += static_cast<std::uint32_t>(bytes);
            return;
        }
    }
    decodeAlone();
}

// One chunk, as the reference decodes it into its chunk buffer, here in
// place in NEW's buffer (which has room for a whole chunk).
void FastDecoder::decodeAlone() {
    const std::size_t n = std::min<std::uint32_t>(h_.chunkLength, h_.newSize - at_.bytesWritten);
    std::uint8_t* const dest = out_.tail();
    switch (kvx::chunkCodeFromStreamBits(control_.get(at_.bit, 2))) {
        case ChunkCode::kFollow: {
            const std::size_t got = old_.copy(at_.cursor, dest, n);
            at_.cursor += got;
            fillFromChunkBefore(dest, got, n);
            break;
        }
        case ChunkCode::kPartial: {
            const std::size_t got = old_.copy(at_.cursor, dest, n);
            at_.cursor += got;
            fillFromChunkBefore(dest, got, n);
            // Flags 32 at a time; each 0 flag takes the next literal byte.
            for (std::size_t base = 0; base < n && !literalsRanOut_; base += 32) {
                const auto take = static_cast<unsigned>(std::min<std::size_t>(32, n - base));
                const std::uint32_t all = take == 32 ? ~0u : (1u << take) - 1u;
                for (std::uint32_t zeros = ~control_.get(at_.bit, take) & all; zeros != 0 && !literalsRanOut_;
                     zeros &= zeros - 1) {
                    const int literal = literals_.getByte();
                    literalsRanOut_ = literal < 0;
                    dest[base + static_cast<std::size_t>(std::countr_zero(zeros))] =
                        static_cast<std::uint8_t>(literal & 0xFF);
                }
            }
            break;
        }
        case ChunkCode::kFound: {
            const std::uint64_t offset = control_.get(at_.bit, 24);  // least significant bit first
            const std::size_t got = old_.copy(offset, dest, n);
            at_.cursor = offset + got;
            fillFromChunkBefore(dest, got, n);
            break;
        }
        case ChunkCode::kNotFound:
            literalsRanOut_ = literals_.copy(dest, n) != n;
            break;
    }
    if (literalsRanOut_) {
        return;  // this chunk is not written, and decoding stops
    }
    out_.grow(n);
    at_.bytesWritten += static_cast<std::uint32_t>(n);
    ++at_.index;
}

void FastDecoder::flushOut() {
    if (out_.used() >= length_) {
        std::memcpy(chunkBefore_, out_.buffered() + out_.used() - length_, length_);
    }
    out_.flush();
}

DecodeOutcome FastDecoder::run(std::int32_t steps, DecodeObserver& observer) {
    if (!controlLoaded_ || !literals_.status().ok() || !out_.status().ok()) {
        return {kOutOfMemory, 0};
    }
    observer.begin();
    const std::uint32_t interval = stepInterval(h_.chunkCount, steps);
    std::uint64_t nextMark = 0;
    bool cancelled = false;
    while (at_.index < h_.chunkCount && !literalsRanOut_) {
        if (at_.index == nextMark) {
            observer.step();
            if (!observer.keepGoing()) {
                cancelled = true;
                break;
            }
            nextMark += std::max<std::uint32_t>(interval, 1);
        }
        if (out_.room() < length_) {
            flushOut();
        }
        // The whole chunks before the next mark that the buffer has room for.
        const std::uint64_t start = at_.index;
        const std::uint64_t end = std::min<std::uint64_t>(
            {nextMark, h_.chunkCount, start + (h_.newSize - at_.bytesWritten) / length_, start + out_.room() / length_});
        if (end > start) {
            runBlock(end);
        }
        if (at_.index < end || end == start) {
            decodeRun(end);
        }
    }
    out_.finish();
    observer.end();
    return {cancelled ? kCancelled : literalsRanOut_ ? kNewCorrupted : kOk, out_.crc()};
}

}  // namespace

DecodeOutcome decodeFast(const kvx::KvxHeader& header, kvx::BitReader& control, OldSource& old,
                         LiteralSource& literals, NewSink& out, std::int32_t steps, DecodeObserver& observer) {
    FastDecoder decoder(header, control, old, literals, out);
    return decoder.run(steps, observer);
}

DecodeOutcome decodeFast(const kvx::KvxHeader& header, std::FILE* oldStream, std::FILE* newStream,
                         std::FILE* kvxStream, std::int32_t steps, DecodeObserver& observer) {
    OldSource old(::fileno(oldStream), kvx::regularFileSize(oldStream).value_or(0));
    return decodeFast(header, old, newStream, kvxStream, steps, observer);
}

DecodeOutcome decodeFast(const kvx::KvxHeader& header, OldSource& old, std::FILE* newStream, std::FILE* kvxStream,
                         std::int32_t steps, DecodeObserver& observer) {
    kvx::BitReader control(kvxStream, header.controlLength);
    LiteralSource literals(::fileno(kvxStream), header.literalOffset, kvx::regularFileSize(kvxStream).value_or(0));
    StreamSink sink(newStream);
    NewSink out(sink);
    return decodeFast(header, control, old, literals, out, steps, observer);
}

}  // namespace korply
