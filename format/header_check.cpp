#include "header_check.h"

namespace kvx {

HeaderProblem checkHeader(const KvxHeader& h, std::uint64_t fileSize) {
    if (!hasValidMagic(h)) {
        return HeaderProblem::kBadMagic;
    }
    if (!hasValidVersion(h)) {
        return HeaderProblem::kVersionMismatch;
    }
    if (h.chunkLength < kMinChunkLength || h.chunkLength > kMaxChunkLength) {
        return HeaderProblem::kChunkLengthOutOfRange;
    }
    if (h.chunkCount > expectedChunkCount(h.newSize, h.chunkLength)) {
        return HeaderProblem::kTooManyChunks;
    }
    if (h.controlLength < nameBlockEnd(h)) {
        return HeaderProblem::kControlBeforeNameBlock;
    }
    if (h.controlLength > fileSize) {
        return HeaderProblem::kControlBeyondFile;
    }
    // Every chunk takes at least its two code bits. A shorter stream would
    // be read on past its end for every chunk behind it: a delta of a few
    // dozen bytes could have NEW written to its full size.
    const std::uint64_t controlBits = 8 * std::uint64_t{h.controlLength - nameBlockEnd(h)};
    if (controlBits < 2 * std::uint64_t{h.chunkCount}) {
        return HeaderProblem::kControlTooShort;
    }
    if (h.literalOffset > fileSize) {
        return HeaderProblem::kLiteralsBeyondFile;
    }
    return HeaderProblem::kNone;
}

}  // namespace kvx
