// kvx::inspect: a delta file's header and names, checked; the texts of
// the header's problems.
#include <algorithm>

#include "opened_file.h"
#include "header_check.h"
#include "kvx/kvx.hpp"
#include "kvx_header.h"

namespace kvx {
namespace {

// Only the name block's bytes that the file holds are taken.
std::string textAt(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t length) {
    if (at >= bytes.size()) {
        return {};
    }
    const std::size_t end = at + std::min(length, bytes.size() - at);
    return {bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(end)};
}

// The header from the first bytes (the rest zero, as korply2 reads a short
// file), checked against a file of fileSize bytes; the names from `names`,
// which start right after the header.
DeltaInfo describe(std::span<const std::uint8_t> head, std::uint64_t fileSize) {
    HeaderBytes raw{};
    std::copy_n(head.begin(), std::min(head.size(), raw.size()), raw.begin());
    const KvxHeader h = parseHeader(raw);
    DeltaInfo info;
    info.problem = checkHeader(h, fileSize);
    info.oldCrc = h.oldCrc;
    info.newCrc = h.newCrc;
    info.newSize = h.newSize;
    info.newTimestamp = h.newTimestamp;
    info.chunkLength = h.chunkLength;
    info.chunkCount = h.chunkCount;
    info.controlLength = h.controlLength;
    info.literalOffset = h.literalOffset;
    info.complete = head.size() >= kHeaderSize;
    if (info.problem == HeaderProblem::kNone) {
        // The check has bounded the name block by the file's size.
        info.producer = textAt(head, kHeaderSize, h.producerLength);
        info.oldName = textAt(head, kHeaderSize + h.producerLength, h.oldNameLength);
        info.newName = textAt(head, kHeaderSize + h.producerLength + h.oldNameLength, h.newNameLength);
        info.complete = head.size() >= nameBlockEnd(h);
    }
    return info;
}

}  // namespace

const char* headerProblemText(HeaderProblem problem) {
    switch (problem) {
        case HeaderProblem::kNone:
            return "";
        case HeaderProblem::kBadMagic:
            return "not a KVX delta file";
        case HeaderProblem::kVersionMismatch:
            return "another format version";
        case HeaderProblem::kChunkLengthOutOfRange:
            return "chunk length outside 4 to 256";
        case HeaderProblem::kTooManyChunks:
            return "more chunks than NEW's size needs";
        case HeaderProblem::kControlBeforeNameBlock:
            return "control stream ends inside the name block";
        case HeaderProblem::kControlBeyondFile:
            return "control stream ends beyond the file";
        case HeaderProblem::kControlTooShort:
            return "control stream shorter than two bits a chunk";
        case HeaderProblem::kLiteralsBeyondFile:
            return "literal area starts beyond the file";
    }
    return "";
}

DeltaInfo inspect(std::span<const std::uint8_t> delta) { return describe(delta, delta.size()); }

bool inspect(const std::string& path, DeltaInfo& info) {
    const OpenedFile opened = openRegularFile(path);
    if (!opened.file) {
        return false;
    }
    // The header and the longest name block there can be.
    std::vector<std::uint8_t> head(kHeaderSize + 3 * 255);
    head.resize(std::fread(head.data(), 1, head.size(), opened.file.get()));
    info = describe(head, opened.size);
    return true;
}

}  // namespace kvx
