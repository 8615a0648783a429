// Chunk decoding of ApplyJob.
#include <algorithm>

#include "apply_job.h"
#include "bit_reader.h"
#include "chunk_code.h"
#include "block_io.h"
#include "crc32.h"
#include "file_util.h"

namespace korply {

using kvx::ChunkCode;

std::int16_t ApplyJob::decode(std::FILE* oldStream, std::FILE* newStream, std::FILE* kvxStream) {
    return referenceDecoder_ ? decodeReference(oldStream, newStream, kvxStream)
                             : decodeFast(oldStream, newStream, kvxStream);
}

// Chunk by chunk through the streams, one read and one write per chunk: the
// definition that decodeFast must match byte for byte, for every delta file
// that passes the header checks, damaged or not.
std::int16_t ApplyJob::decodeReference(std::FILE* oldStream, std::FILE* newStream,
                                       std::FILE* kvxStream) {
    const kvx::KvxHeader& h = header_;
    // The reader takes controlLength bytes from the end of the name block on;
    // the header check has bounded that by the file's size.
    kvx::BitReader reader(kvxStream, h.controlLength);
    if (!reader.hasBuffer()) {
        return kOutOfMemory;
    }
    // Streams of regular files, which seek anywhere; a failure is a failed
    // read of the file.
    if (std::fseek(kvxStream, static_cast<long>(h.literalOffset), SEEK_SET) != 0 ||
        std::fseek(oldStream, 0, SEEK_SET) != 0) {
        return kCantOpenOld;
    }
    progressBegin();

    // With fewer than 11 chunks the interval comes out 0: every chunk gets a
    // mark then.
    const std::uint32_t stepInterval =
        steps_ > 0 ? (h.chunkCount - 1) / static_cast<std::uint32_t>(steps_) : 0;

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
        if (stepInterval == 0 || index % stepInterval == 0) {
            progressStep();
            if (!keepGoing()) {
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
    progressEnd();
    writtenCrc_ = crc;
    return cancelled ? kCancelled : literalsRanOut ? kNewCorrupted : kOk;
}

// The same bytes as decodeReference, with runs of Follow chunks copied from
// OLD in large blocks and every stream read and written in blocks. A chunk
// whose OLD bytes do not all exist (only a damaged file has one) is decoded
// exactly as the reference does it, short reads and stale buffer included;
// decoding stops at the same chunk when the literal bytes run out.
std::int16_t ApplyJob::decodeFast(std::FILE* oldStream, std::FILE* newStream,
                                  std::FILE* kvxStream) {
    const kvx::KvxHeader& h = header_;
    kvx::BitReader reader(kvxStream, h.controlLength);
    OldSource old(::fileno(oldStream), kvx::regularFileSize(oldStream).value_or(0));
    LiteralSource literals(::fileno(kvxStream), h.literalOffset,
                           kvx::regularFileSize(kvxStream).value_or(0));
    NewSink out(newStream);
    if (!reader.hasBuffer() || !literals.ok() || !out.ok()) {
        return kOutOfMemory;
    }
    progressBegin();

    const std::uint32_t stepInterval =
        steps_ > 0 ? (h.chunkCount - 1) / static_cast<std::uint32_t>(steps_) : 0;
    std::uint32_t untilMark = 0;

    // The reference's chunk buffer: what a short read leaves in place.
    std::uint8_t chunk[kvx::kMaxChunkLength] = {};
    std::uint64_t cursor = 0;
    std::uint32_t bytesWritten = 0;
    bool literalsRanOut = false;
    bool cancelled = false;

    // A pending run of chunks that need no work of their own: Follow chunks
    // wholly inside OLD (runLength bytes from runStart), or NotFound chunks
    // wholly inside the literal area (its next runLength bytes). Its last
    // non-empty chunk, runLast bytes, passes through the chunk buffer, where
    // the reference would have left it.
    enum class Run { kNone, kOld, kLiterals };
    Run run = Run::kNone;
    std::uint64_t runStart = 0;
    std::uint64_t runLength = 0;
    std::size_t runLast = 0;
    auto flushRun = [&] {
        if (runLength > 0) {
            const std::uint64_t body = runLength - runLast;
            if (run == Run::kOld) {
                out.appendFromOld(old, runStart, body);
                (void)old.copy(runStart + body, chunk, runLast);
            } else {
                out.appendFromLiterals(literals, body);
                (void)literals.copy(chunk, runLast);
            }
            out.append(chunk, runLast);
        }
        run = Run::kNone;
        runLength = 0;
        runLast = 0;
    };
    auto extendRun = [&](Run kind, std::size_t n) {
        if (run != kind) {
            flushRun();
            run = kind;
            runStart = cursor;
        }
        runLength += n;
        if (n > 0) {
            runLast = n;
        }
    };

    // How many of the next chunks (up to 16, read from one look at the
    // control bits) are whole Follow chunks inside OLD or whole NotFound
    // chunks inside the literal area, with no progress mark among them:
    // such a stretch only lengthens the pending run.
    const auto sameKindAhead = [&](std::uint32_t index, Run& kind) -> std::uint64_t {
        const std::uint32_t bits = reader.peekBits32();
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
        const std::uint64_t length = h.chunkLength;
        count = std::min<std::uint64_t>({count, untilMark, h.chunkCount - index,
                                         (h.newSize - bytesWritten) / length});
        if (kind == Run::kOld) {
            count = std::min(count, cursor <= old.size() ? (old.size() - cursor) / length : 0);
        } else {
            const std::uint64_t pending = run == Run::kLiterals ? runLength : 0;
            const std::uint64_t left = literals.remaining();
            count = std::min(count, left > pending ? (left - pending) / length : 0);
        }
        return count;
    };

    for (std::uint32_t index = 0; index < h.chunkCount; ++index) {
        if (untilMark >= 2) {
            Run kind = Run::kNone;
            const std::uint64_t count = sameKindAhead(index, kind);
            if (count >= 2) {
                const std::uint64_t bytes = count * h.chunkLength;
                (void)reader.getBits(static_cast<unsigned>(2 * count));
                extendRun(kind, h.chunkLength);
                runLength += bytes - h.chunkLength;
                if (kind == Run::kOld) {
                    cursor += bytes;
                }
                bytesWritten += static_cast<std::uint32_t>(bytes);
                untilMark -= static_cast<std::uint32_t>(count);
                index += static_cast<std::uint32_t>(count - 1);
                continue;
            }
        }
        if (untilMark == 0) {
            progressStep();
            if (!keepGoing()) {
                cancelled = true;
                break;
            }
            untilMark = stepInterval;
        }
        if (untilMark > 0) {
            --untilMark;
        }
        const std::size_t n = std::min<std::uint32_t>(h.chunkLength, h.newSize - bytesWritten);
        bytesWritten += static_cast<std::uint32_t>(n);
        const ChunkCode code = kvx::getChunkCode(reader);
        if (code == ChunkCode::kFollow && n <= old.size() && cursor <= old.size() - n) {
            extendRun(Run::kOld, n);
            cursor += n;
            continue;
        }
        // Both terms are far below 2^64: the sum cannot wrap.
        const std::uint64_t pendingLiterals = run == Run::kLiterals ? runLength : 0;
        if (code == ChunkCode::kNotFound && pendingLiterals + n <= literals.remaining()) {
            extendRun(Run::kLiterals, n);
            continue;
        }
        flushRun();
        switch (code) {
            case ChunkCode::kFollow:
                cursor += old.copy(cursor, chunk, n);
                break;
            case ChunkCode::kPartial:
                cursor += old.copy(cursor, chunk, n);
                // Flags 32 at a time; each 0 flag takes the next literal byte.
                for (std::size_t base = 0; base < n && !literalsRanOut; base += 32) {
                    const auto take = static_cast<unsigned>(std::min<std::size_t>(32, n - base));
                    const std::uint32_t all = take == 32 ? ~0u : (1u << take) - 1u;
                    for (std::uint32_t zeros = ~reader.getBits(take) & all; zeros != 0 && !literalsRanOut;
                         zeros &= zeros - 1) {
                        const int literal = literals.getByte();
                        literalsRanOut = literal < 0;
                        chunk[base + static_cast<std::size_t>(__builtin_ctz(zeros))] =
                            static_cast<std::uint8_t>(literal & 0xFF);
                    }
                }
                break;
            case ChunkCode::kFound:
                cursor = reader.getBits(24);  // least significant bit first
                cursor += old.copy(cursor, chunk, n);
                break;
            case ChunkCode::kNotFound:
                literalsRanOut = literals.copy(chunk, n) != n;
                break;
        }
        if (literalsRanOut) {
            break;
        }
        out.append(chunk, n);
    }
    flushRun();
    out.flush();
    progressEnd();
    writtenCrc_ = out.crc();
    return cancelled ? kCancelled : literalsRanOut ? kNewCorrupted : kOk;
}

}  // namespace korply
