#include "decoder.h"

#include <algorithm>

#include "apply_job.h"
#include "bit_reader.h"
#include "chunk_code.h"
#include "block_io.h"
#include "crc32.h"
#include "file_util.h"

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

// The same bytes as decodeReference, with runs of Follow chunks copied from
// OLD in large blocks and every stream read and written in blocks. A chunk
// whose OLD bytes do not all exist (only a damaged file has one) is decoded
// exactly as the reference does it, short reads and stale buffer included;
// decoding stops at the same chunk when the literal bytes run out.
class FastDecoder {
public:
    FastDecoder(const kvx::KvxHeader& h, kvx::BitReader& reader, OldSource& old, LiteralSource& literals,
                NewSink& out)
        : h_(h), reader_(reader), old_(old), literals_(literals), out_(out) {}

    DecodeOutcome run(std::int32_t steps, DecodeObserver& observer);

private:
    // A pending run of chunks that need no work of their own: Follow chunks
    // wholly inside OLD (runLength_ bytes from runStart_), or NotFound chunks
    // wholly inside the literal area (its next runLength_ bytes). Its last
    // non-empty chunk, runLast_ bytes, passes through the chunk buffer, where
    // the reference would have left it.
    enum class Run { kNone, kOld, kLiterals };

    void flushRun();
    void extendRun(Run kind, std::size_t n);
    std::uint64_t sameKindAhead(std::uint32_t index, Run& kind);
    void decodeAlone(ChunkCode code, std::size_t n);

    const kvx::KvxHeader& h_;
    kvx::BitReader& reader_;
    OldSource& old_;
    LiteralSource& literals_;
    NewSink& out_;
    // The reference's chunk buffer: what a short read leaves in place.
    std::uint8_t chunk_[kvx::kMaxChunkLength] = {};
    std::uint64_t cursor_ = 0;
    std::uint32_t bytesWritten_ = 0;
    std::uint32_t untilMark_ = 0;
    bool literalsRanOut_ = false;
    Run run_ = Run::kNone;
    std::uint64_t runStart_ = 0;
    std::uint64_t runLength_ = 0;
    std::size_t runLast_ = 0;
};

void FastDecoder::flushRun() {
    if (runLength_ > 0) {
        const std::uint64_t body = runLength_ - runLast_;
        if (run_ == Run::kOld) {
            out_.appendFromOld(old_, runStart_, body);
            (void)old_.copy(runStart_ + body, chunk_, runLast_);
        } else {
            out_.appendFromLiterals(literals_, body);
            (void)literals_.copy(chunk_, runLast_);
        }
        out_.append(chunk_, runLast_);
    }
    run_ = Run::kNone;
    runLength_ = 0;
    runLast_ = 0;
}

void FastDecoder::extendRun(Run kind, std::size_t n) {
    if (run_ != kind) {
        flushRun();
        run_ = kind;
        runStart_ = cursor_;
    }
    runLength_ += n;
    if (n > 0) {
        runLast_ = n;
    }
}

// How many of the next chunks (up to 16, read from one look at the control
// bits) are whole Follow chunks inside OLD or whole NotFound chunks inside
// the literal area, with no progress mark among them: such a stretch only
// lengthens the pending run.
std::uint64_t FastDecoder::sameKindAhead(std::uint32_t index, Run& kind) {
    const std::uint32_t bits = reader_.peekBits32();
    std::uint64_t count = 0;
    if ((bits & 3u) == 0) {
        kind = Run::kOld;
        count = bits == 0 ? 16 : static_cast<unsigned>(__builtin_ctz(bits)) / 2;
    } else if ((bits & 3u) == 3) {
        kind = Run::kLiterals;
        count = ~bits == 0 ? 16 : static_cast<unsigned>(__builtin_ctz(~bits)) / 2;
    } else {
        return 0;  // a Partial or Found chunk comes next
    }
    const std::uint64_t length = h_.chunkLength;
    count = std::min<std::uint64_t>({count, untilMark_, h_.chunkCount - index, (h_.newSize - bytesWritten_) / length});
    if (kind == Run::kOld) {
        count = std::min(count, cursor_ <= old_.size() ? (old_.size() - cursor_) / length : 0);
    } else {
        const std::uint64_t pending = run_ == Run::kLiterals ? runLength_ : 0;
        const std::uint64_t left = literals_.remaining();
        count = std::min(count, left > pending ? (left - pending) / length : 0);
    }
    return count;
}

// A chunk that cannot join a run, through the chunk buffer as the
// reference decodes it.
void FastDecoder::decodeAlone(ChunkCode code, std::size_t n) {
    switch (code) {
        case ChunkCode::kFollow:
            cursor_ += old_.copy(cursor_, chunk_, n);
            break;
        case ChunkCode::kPartial:
            cursor_ += old_.copy(cursor_, chunk_, n);
            // Flags 32 at a time; each 0 flag takes the next literal byte.
            for (std::size_t base = 0; base < n && !literalsRanOut_; base += 32) {
                const auto take = static_cast<unsigned>(std::min<std::size_t>(32, n - base));
                const std::uint32_t all = take == 32 ? ~0u : (1u << take) - 1u;
                for (std::uint32_t zeros = ~reader_.getBits(take) & all; zeros != 0 && !literalsRanOut_;
                     zeros &= zeros - 1) {
                    const int literal = literals_.getByte();
                    literalsRanOut_ = literal < 0;
                    chunk_[base + static_cast<std::size_t>(__builtin_ctz(zeros))] =
                        static_cast<std::uint8_t>(literal & 0xFF);
                }
            }
            break;
        case ChunkCode::kFound:
            cursor_ = reader_.getBits(24);  // least significant bit first
            cursor_ += old_.copy(cursor_, chunk_, n);
            break;
        case ChunkCode::kNotFound:
            literalsRanOut_ = literals_.copy(chunk_, n) != n;
            break;
    }
}

DecodeOutcome FastDecoder::run(std::int32_t steps, DecodeObserver& observer) {
    if (!reader_.status().ok() || !literals_.status().ok() || !out_.status().ok()) {
        return {kOutOfMemory, 0};
    }
    observer.begin();
    const std::uint32_t interval = stepInterval(h_.chunkCount, steps);
    bool cancelled = false;
    for (std::uint32_t index = 0; index < h_.chunkCount; ++index) {
        if (untilMark_ >= 2) {
            Run kind = Run::kNone;
            const std::uint64_t count = sameKindAhead(index, kind);
            if (count >= 2) {
                const std::uint64_t bytes = count * h_.chunkLength;
                (void)reader_.getBits(static_cast<unsigned>(2 * count));
                extendRun(kind, h_.chunkLength);
                runLength_ += bytes - h_.chunkLength;
                if (kind == Run::kOld) {
                    cursor_ += bytes;
                }
                bytesWritten_ += static_cast<std::uint32_t>(bytes);
                untilMark_ -= static_cast<std::uint32_t>(count);
                index += static_cast<std::uint32_t>(count - 1);
                continue;
            }
        }
        if (untilMark_ == 0) {
            observer.step();
            if (!observer.keepGoing()) {
                cancelled = true;
                break;
            }
            untilMark_ = interval;
        }
        if (untilMark_ > 0) {
            --untilMark_;
        }
        const std::size_t n = std::min<std::uint32_t>(h_.chunkLength, h_.newSize - bytesWritten_);
        bytesWritten_ += static_cast<std::uint32_t>(n);
        const ChunkCode code = kvx::getChunkCode(reader_);
        if (code == ChunkCode::kFollow && n <= old_.size() && cursor_ <= old_.size() - n) {
            extendRun(Run::kOld, n);
            cursor_ += n;
            continue;
        }
        // Both terms are far below 2^64: the sum cannot wrap.
        const std::uint64_t pendingLiterals = run_ == Run::kLiterals ? runLength_ : 0;
        if (code == ChunkCode::kNotFound && pendingLiterals + n <= literals_.remaining()) {
            extendRun(Run::kLiterals, n);
            continue;
        }
        flushRun();
        decodeAlone(code, n);
        if (literalsRanOut_) {
            break;
        }
        out_.append(chunk_, n);
    }
    flushRun();
    out_.flush();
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
    kvx::BitReader control(kvxStream, header.controlLength);
    OldSource old(::fileno(oldStream), kvx::regularFileSize(oldStream).value_or(0));
    LiteralSource literals(::fileno(kvxStream), header.literalOffset, kvx::regularFileSize(kvxStream).value_or(0));
    StreamSink sink(newStream);
    NewSink out(sink);
    return decodeFast(header, control, old, literals, out, steps, observer);
}

}  // namespace korply
