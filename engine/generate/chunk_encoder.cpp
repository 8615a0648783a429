#include "chunk_encoder.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <string>

#include "chunk_code.h"
#include "crc32.h"
#include "file_handle.h"
#include "large_array.h"
#include "chunk_finder.h"
#include "encoder_output.h"

namespace korvex {
namespace {

// NEW read in large blocks; a chunk is handed out as a pointer into them.
// The CRC-32 of the bytes handed out is taken a block at a time.
class ChunkSource {
public:
    ChunkSource(std::FILE* file, std::size_t chunkLength)
        : file_(file), capacity_(chunkLength * 4096), buffer_(capacity_) {}

    kvx::Status status() const { return buffer_.status(); }

    // n bytes of NEW that start ahead bytes after the next ones, if they are
    // already in the buffer; nullptr otherwise.
    const std::uint8_t* peek(std::size_t ahead, std::size_t n) const {
        return have_ - pos_ >= ahead + n ? buffer_.get() + pos_ + ahead : nullptr;
    }

    // The next n bytes of NEW, or nullptr when they cannot be read.
    const std::uint8_t* next(std::size_t n) {
        if (retired_.get() != nullptr) {
            retired_ = {};
        }
        if (have_ - pos_ < n) {
            crc();
            std::memmove(buffer_.get(), buffer_.get() + pos_, have_ - pos_);
            crcDone_ = 0;
            have_ -= pos_;
            pos_ = 0;
            have_ += std::fread(buffer_.get() + have_, 1, capacity_ - have_, file_);
            if (have_ < n) {
                return nullptr;
            }
        }
        const std::uint8_t* chunk = buffer_.get() + pos_;
        pos_ += n;
        return chunk;
    }

    // NEW's bytes from the next chunk on, up to `bytes` of them (fewer at
    // NEW's end, or as many as the buffer holds when a larger one cannot be
    // had): the buffer grows to hold them and is read ahead. The chunk last
    // handed out stays where it is until the next call of next().
    std::span<const std::uint8_t> ahead(std::size_t bytes) {
        if (have_ - pos_ < bytes) {
            const std::size_t capacity = std::max(capacity_, bytes);
            kvx::LargeArray<std::uint8_t> larger(capacity);
            if (larger.status().ok()) {
                crc();
                std::memcpy(larger.get(), buffer_.get() + pos_, have_ - pos_);
                retired_ = std::move(buffer_);
                buffer_ = std::move(larger);
                capacity_ = capacity;
                have_ -= pos_;
                pos_ = 0;
                crcDone_ = 0;
                have_ += std::fread(buffer_.get() + have_, 1, capacity_ - have_, file_);
            }
        }
        return {buffer_.get() + pos_, std::min(bytes, have_ - pos_)};
    }

    // The CRC-32 of every byte handed out so far.
    std::uint32_t crc() {
        crc_ = kvx::crc32Block(buffer_.get() + crcDone_, pos_ - crcDone_, crc_);
        crcDone_ = pos_;
        return crc_;
    }

private:
    std::FILE* file_;
    std::size_t capacity_;
    // Straight from the system: the buffer that ahead() grows is megabytes,
    // and takes large pages where they are offered.
    kvx::LargeArray<std::uint8_t> buffer_;
    kvx::LargeArray<std::uint8_t> retired_;  // the buffer before ahead() grew it
    std::size_t have_ = 0;
    std::size_t pos_ = 0;
    std::size_t crcDone_ = 0;  // buffer bytes before this are in crc_
    std::uint32_t crc_ = 0;
};

// Where chunks are being searched for, the next ones likely will be too: the
// index's tables for the chunk kFarAhead places on are loaded now, and the
// groups for the one kNearAhead on, so that their searches find both in the
// cache instead of waiting for memory twice.
constexpr std::size_t kFarAhead = 8;
constexpr std::size_t kNearAhead = 4;

void prefetchAhead(const ChunkFinder& finder, const ChunkSource& source, std::uint64_t nextPos,
                   std::size_t n, std::uint64_t halfWidth) {
    if (!finder.indexed()) {
        return;
    }
    if (const std::uint8_t* far = source.peek((kFarAhead - 1) * n, n)) {
        finder.prefetch(far, nextPos + (kFarAhead - 1) * n, halfWidth, false);
    }
    if (const std::uint8_t* near = source.peek((kNearAhead - 1) * n, n)) {
        finder.prefetch(near, nextPos + (kNearAhead - 1) * n, halfWidth, true);
    }
}

// Hands the finder the part of NEW it asked for, which starts at `next`,
// the source's next byte.
void handOverAhead(ChunkFinder& finder, ChunkSource& source, std::uint64_t next) {
    const bool fits = finder.aheadFrom() == next && finder.aheadBytes() <= std::numeric_limits<std::size_t>::max();
    finder.takeAhead(fits ? source.ahead(static_cast<std::size_t>(finder.aheadBytes())) : std::span<const std::uint8_t>{});
}

}  // namespace

EncodeResult encodeChunks(GeneratorState& state, const GeneratorSettings& given) {
    GeneratorSettings settings = given;
    if (static_cast<std::uint64_t>(settings.windowSize) > state.oldSize) {
        settings.windowSize = static_cast<std::int16_t>(state.oldSize);
    }
    const std::uint64_t wideWindow = state.oldSize / 16;
    if (static_cast<std::uint64_t>(settings.windowSize) > wideWindow) {
        settings.forceResync = 0;
    }

    const std::uint64_t newLength = state.newSize;
    const auto chunkLength = static_cast<std::uint64_t>(settings.chunkLength);
    // Below 100 chunks this is 0, and then every chunk gets a progress line.
    const std::uint64_t progressInterval =
        newLength / chunkLength / 100 * 9 / static_cast<std::uint64_t>(2 * settings.forceResync + 1);

    kvx::FileHandle spillFile = createSpillFile(state.kvxDirectory);
    if (!spillFile) {
        return EncodeResult::kWriteError;
    }
    kvx::BitWriter spillWriter(spillFile.get());
    ChunkSource source(state.newFile, chunkLength);
    if (!source.status().ok()) {
        return EncodeResult::kOutOfMemory;
    }

    // The finder may ask for the chunks after the one it searched for: the
    // source reads them ahead.
    ChunkFinder finder(state.oldData(), state.newSize, chunkLength, state.indexPolicy, true);
    kvx::BitWriter& writer = state.writer;
    const std::uint8_t* old = state.oldImage.get();
    ChunkCounts counts;
    std::uint64_t newPos = 0;
    std::uint64_t expectedPos = 0;
    std::array<std::uint8_t, kvx::kMaxChunkLength> equalFlags{};
    std::array<std::uint8_t, kvx::kMaxChunkLength> literalBytes{};

    for (;;) {
        const std::uint64_t remaining = newLength - newPos;
        const auto curLength =
            static_cast<std::int16_t>(chunkLength < remaining ? chunkLength : remaining);
        const auto n = static_cast<std::size_t>(curLength);

        if (progressInterval == 0 ||
            (static_cast<std::uint64_t>(counts.total) + 1) % progressInterval == 0) {
            if (!reportProgress(state, spillWriter, newPos)) {
                return EncodeResult::kCancelled;
            }
        }

        const std::uint8_t* chunk = source.next(n);
        if (chunk == nullptr) {
            return EncodeResult::kReadError;
        }

        // A chunk that would end exactly at OLD's last byte is not compared.
        std::size_t equalCount = 0;
        if (expectedPos + n < state.oldSize) {
            for (std::size_t i = 0; i < n; ++i) {
                equalFlags[i] = chunk[i] == old[expectedPos + i] ? 1 : 0;
                equalCount += equalFlags[i];
            }
        }

        if (equalCount == n) {
            kvx::putChunkCode(writer, kvx::ChunkCode::kFollow);
            expectedPos += n;
            ++counts.follow;
        } else if (equalCount > n / 8) {
            kvx::putChunkCode(writer, kvx::ChunkCode::kPartial);
            // The flags 32 at a time; the bytes that differ in one piece.
            std::size_t differing = 0;
            for (std::size_t base = 0; base < n; base += 32) {
                const std::size_t end = std::min(n, base + 32);
                std::uint32_t flags = 0;
                for (std::size_t i = base; i < end; ++i) {
                    flags |= static_cast<std::uint32_t>(equalFlags[i]) << (i - base);
                    literalBytes[differing] = chunk[i];
                    differing += equalFlags[i] ^ 1u;
                }
                writer.putBits(flags, static_cast<unsigned>(end - base));
            }
            spillWriter.putBytes(literalBytes.data(), differing);
            expectedPos += n;
            ++counts.partial;
        } else {
            // The window is centred on the chunk's own offset in NEW.
            std::uint64_t foundPos = newPos;
            const auto windowSize = static_cast<std::uint64_t>(settings.windowSize);
            std::int16_t found = finder.search(chunk, curLength, foundPos, windowSize);
            if (n == chunkLength) {  // the short last chunk has nothing after it
                prefetchAhead(finder, source, newPos + n, n,
                              settings.forceResync == 1 && windowSize < wideWindow ? wideWindow : windowSize);
            }
            if (found != curLength && settings.forceResync == 1 && windowSize < wideWindow) {
                found = finder.search(chunk, curLength, foundPos, wideWindow);
            }
            if (finder.aheadBytes() != 0) {
                handOverAhead(finder, source, newPos + n);
            }
            if (found == curLength) {
                kvx::putChunkCode(writer, kvx::ChunkCode::kFound);
                const std::uint8_t offset[3] = {static_cast<std::uint8_t>(foundPos & 0xFF),
                                                static_cast<std::uint8_t>((foundPos >> 8) & 0xFF),
                                                static_cast<std::uint8_t>((foundPos >> 16) & 0xFF)};
                writer.putBytes(offset, 3);
                expectedPos = foundPos + n;
                ++counts.found;
            } else {
                kvx::putChunkCode(writer, kvx::ChunkCode::kNotFound);
                spillWriter.putBytes(chunk, n);
                ++counts.notFound;
            }
        }
        ++counts.total;
        if (newPos == newLength) {
            break;
        }
        newPos += n;
    }

    return finishEncoding(state, settings, spillFile.get(), spillWriter, counts, source.crc());
}

}  // namespace korvex
