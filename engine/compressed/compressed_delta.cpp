#include "compressed_delta.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "header_check.h"
#include "kvx_header.h"

#if KVX_HAVE_ZSTD
#include <zstd.h>
#include <zstd_errors.h>
#endif

namespace kvx {
namespace {

constexpr std::uint8_t kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

}  // namespace

bool startsCompressed(std::span<const std::uint8_t> first) {
    return first.size() >= sizeof kZstdMagic && std::equal(kZstdMagic, kZstdMagic + sizeof kZstdMagic, first.begin());
}

#if KVX_HAVE_ZSTD

bool zstdAvailable() { return true; }

namespace {

struct CompressorFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DecompressorFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

std::unique_ptr<std::uint8_t[]> buffer(std::size_t size) {
    return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[size]);
}

bool setParameter(ZSTD_CCtx* cctx, ZSTD_cParameter parameter, int value) {
    return !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, parameter, value));
}

bool configure(ZSTD_CCtx* cctx, int level, std::uint64_t size) {
    return setParameter(cctx, ZSTD_c_compressionLevel, level) && setParameter(cctx, ZSTD_c_checksumFlag, 1) &&
           !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx, size));
}

// How many of the content's bytes a reader of it can ever reach (kept),
// and how many the header's checks must count (counted, from kept on only
// counted): the header decides. A header that breaks a rule no file size
// mends is refused on its own bytes, but the rule that the control stream
// ends within the file comes before the one on its length, so where only
// that later one is broken the file's size up to the control stream's end
// still counts. Else the decoder loads controlLength bytes from the name
// block's end on (a stream short of the bits its codes call for reads on
// into what follows it), and takes literal bytes from the literal offset
// on, at most a chunk's length for each chunk.
struct Reach {
    std::uint64_t kept;
    std::uint64_t counted;
};

Reach reachOf(const HeaderBytes& bytes) {
    const KvxHeader header = parseHeader(bytes);
    switch (checkHeader(header, std::numeric_limits<std::uint64_t>::max())) {
        case HeaderProblem::kNone:
            break;
        case HeaderProblem::kControlTooShort:
            return {kHeaderSize, std::max<std::uint64_t>(kHeaderSize, header.controlLength)};
        default:
            return {kHeaderSize, kHeaderSize};
    }
    const std::uint64_t control = std::uint64_t{nameBlockEnd(header)} + header.controlLength;
    const std::uint64_t literals = std::uint64_t{header.literalOffset} + std::uint64_t{header.chunkCount} * header.chunkLength;
    const std::uint64_t reach = std::max(control, literals);
    return {reach, reach};
}

// Feeds a zstd stream through the decompressor into a sink, clipped to the
// reachable size once the content's header is out.
class Unpacker {
public:
    explicit Unpacker(korply::ByteSink& to) : to_(to) {}

    bool start() {
        context_.reset(ZSTD_createDCtx());
        out_ = buffer(ZSTD_DStreamOutSize());
        if (!context_ || !out_) {
            result_.problem = UnpackProblem::kOutOfMemory;
            return false;
        }
        return true;
    }

    // False once unpacking is over: a problem, or every reachable byte out.
    bool feed(const std::uint8_t* data, std::size_t size) {
        ZSTD_inBuffer input{data, size, 0};
        while (input.pos < input.size || pending_) {
            ZSTD_outBuffer output{out_.get(), ZSTD_DStreamOutSize(), 0};
            const std::size_t hint = ZSTD_decompressStream(context_.get(), &output, &input);
            if (ZSTD_isError(hint)) {
                result_.problem = ZSTD_getErrorCode(hint) == ZSTD_error_memory_allocation ? UnpackProblem::kOutOfMemory
                                                                                          : UnpackProblem::kDamaged;
                return false;
            }
            frameOpen_ = hint != 0;
            // A full output buffer may leave bytes inside the decompressor.
            pending_ = output.pos == output.size;
            if (!take(out_.get(), output.pos)) {
                return false;
            }
            if (output.pos == 0 && input.pos == input.size) {
                pending_ = false;
            }
        }
        return true;
    }

    UnpackResult end() {
        if (result_.problem == UnpackProblem::kNone && !done_ && frameOpen_) {
            result_.problem = UnpackProblem::kCutShort;
        }
        return result_;
    }

    void readFailed(int error) {
        result_.problem = UnpackProblem::kReadError;
        result_.error = error;
    }

private:
    bool take(const std::uint8_t* data, std::size_t size) {
        if (header_.size() > headerFill_) {
            const std::size_t part = std::min(size, header_.size() - headerFill_);
            std::memcpy(header_.data() + headerFill_, data, part);
            headerFill_ += part;
            if (headerFill_ == header_.size()) {
                const Reach reach = reachOf(header_);
                keep_ = reach.kept;
                limit_ = reach.counted;
            }
        }
        const std::uint64_t room = keep_ > result_.written ? keep_ - result_.written : 0;
        const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
        if (kept > 0 && !to_.write(data, kept)) {
            result_.problem = UnpackProblem::kWriteError;
            return false;
        }
        result_.written += kept;
        result_.content = std::min(limit_, result_.content + size);
        if (result_.content == limit_) {
            done_ = true;
            return false;
        }
        return true;
    }

    korply::ByteSink& to_;
    std::unique_ptr<ZSTD_DCtx, DecompressorFree> context_;
    std::unique_ptr<std::uint8_t[]> out_;
    HeaderBytes header_{};
    std::size_t headerFill_ = 0;
    std::uint64_t keep_ = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t limit_ = std::numeric_limits<std::uint64_t>::max();
    bool frameOpen_ = false;
    bool pending_ = false;
    bool done_ = false;
    UnpackResult result_;
};

}  // namespace

PackOutcome compressDelta(std::FILE* from, std::uint64_t size, korply::ByteSink& to, int level) {
    const std::unique_ptr<ZSTD_CCtx, CompressorFree> context(ZSTD_createCCtx());
    const std::size_t inSize = ZSTD_CStreamInSize();
    const std::size_t outSize = ZSTD_CStreamOutSize();
    const auto in = buffer(inSize);
    const auto out = buffer(outSize);
    if (!context || !in || !out || !configure(context.get(), level, size)) {
        return PackOutcome::kOutOfMemory;
    }
    if (std::fseek(from, 0, SEEK_SET) != 0) {
        return PackOutcome::kReadError;
    }
    std::uint64_t left = size;
    bool finished = false;
    while (!finished) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(inSize, left));
        if (std::fread(in.get(), 1, want, from) != want) {
            if (!std::ferror(from)) {
                errno = 0;  // the file is shorter than it was written
            }
            return PackOutcome::kReadError;
        }
        left -= want;
        const ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
        ZSTD_inBuffer input{in.get(), want, 0};
        bool taken = false;
        while (!taken) {
            ZSTD_outBuffer output{out.get(), outSize, 0};
            const std::size_t remaining = ZSTD_compressStream2(context.get(), &output, &input, mode);
            if (ZSTD_isError(remaining)) {
                return ZSTD_getErrorCode(remaining) == ZSTD_error_memory_allocation ? PackOutcome::kOutOfMemory
                                                                                    : PackOutcome::kWriteError;
            }
            if (!to.write(out.get(), output.pos)) {
                return PackOutcome::kWriteError;
            }
            finished = mode == ZSTD_e_end && remaining == 0;
            taken = mode == ZSTD_e_end ? finished : input.pos == input.size;
        }
    }
    return PackOutcome::kOk;
}

UnpackResult unpackDelta(std::FILE* from, korply::ByteSink& to) {
    Unpacker unpacker(to);
    const std::size_t inSize = ZSTD_DStreamInSize();
    const auto in = buffer(inSize);
    if (!in) {
        UnpackResult result;
        result.problem = UnpackProblem::kOutOfMemory;
        return result;
    }
    if (!unpacker.start()) {
        return unpacker.end();
    }
    for (;;) {
        const std::size_t got = std::fread(in.get(), 1, inSize, from);
        if (got == 0) {
            if (std::ferror(from)) {
                unpacker.readFailed(errno);
            }
            break;
        }
        if (!unpacker.feed(in.get(), got)) {
            break;
        }
    }
    return unpacker.end();
}

UnpackResult unpackDelta(std::span<const std::uint8_t> from, korply::ByteSink& to) {
    Unpacker unpacker(to);
    if (unpacker.start()) {
        (void)unpacker.feed(from.data(), from.size());
    }
    return unpacker.end();
}

#else  // a build without libzstd

bool zstdAvailable() { return false; }

PackOutcome compressDelta(std::FILE*, std::uint64_t, korply::ByteSink&, int) { return PackOutcome::kUnsupported; }

UnpackResult unpackDelta(std::FILE*, korply::ByteSink&) {
    UnpackResult result;
    result.problem = UnpackProblem::kUnsupported;
    return result;
}

UnpackResult unpackDelta(std::span<const std::uint8_t>, korply::ByteSink&) {
    UnpackResult result;
    result.problem = UnpackProblem::kUnsupported;
    return result;
}

#endif

}  // namespace kvx
