// kvx::inspect: a delta file's header and names, checked; the texts of
// the header's problems.
#include <algorithm>

#include "byte_sink.h"
#include "compressed_delta.h"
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
    info.version.assign(h.version.data(), std::find(h.version.begin(), h.version.end(), '\0'));
    info.fileSize = fileSize;
    info.contentSize = fileSize;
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

// The header and longest name block there can be; the rest let go.
class HeadSink : public korply::ByteSink {
public:
    bool write(const std::uint8_t* data, std::size_t n) override {
        const std::size_t part = std::min(n, kHeadSize - std::min(kHeadSize, head.size()));
        head.insert(head.end(), data, data + part);
        return true;
    }
    static constexpr std::size_t kHeadSize = kHeaderSize + 3 * 255;
    std::vector<std::uint8_t> head;
};

// The delta file inside a compressed one, unpacked as far as korply2 would.
template <typename Source>
DeltaInfo describeCompressed(Source&& from, std::uint64_t fileSize) {
    HeadSink sink;
    const UnpackResult unpacked = unpackDelta(from, sink);
    // A stream that does not unpack holds no header: as a file that is no
    // delta file.
    DeltaInfo info;
    info.problem = HeaderProblem::kBadMagic;
    if (unpacked.problem == UnpackProblem::kDamaged || unpacked.problem == UnpackProblem::kReadError) {
        info.compressedProblem = CompressedProblem::kDamaged;
    } else if (unpacked.problem == UnpackProblem::kCutShort) {
        info.compressedProblem = CompressedProblem::kCutShort;
    } else if (unpacked.problem == UnpackProblem::kUnsupported) {
        info.compressedProblem = CompressedProblem::kUnsupported;
    } else {
        info = describe(sink.head, unpacked.content);
    }
    info.compressed = true;
    info.fileSize = fileSize;
    return info;
}

}  // namespace

bool isCompressed(std::span<const std::uint8_t> first) { return startsCompressed(first); }

bool compressionAvailable() { return zstdAvailable(); }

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

DeltaInfo inspect(std::span<const std::uint8_t> delta) {
    return startsCompressed(delta) ? describeCompressed(delta, delta.size()) : describe(delta, delta.size());
}

bool inspect(const std::string& path, DeltaInfo& info) {
    const OpenedFile opened = openRegularFile(path);
    if (!opened.file) {
        return false;
    }
    // The header and the longest name block there can be.
    std::vector<std::uint8_t> head(kHeaderSize + 3 * 255);
    head.resize(std::fread(head.data(), 1, head.size(), opened.file.get()));
    if (startsCompressed(head)) {
        std::rewind(opened.file.get());
        info = describeCompressed(opened.file.get(), opened.size);
        return true;
    }
    info = describe(head, opened.size);
    return true;
}

}  // namespace kvx
