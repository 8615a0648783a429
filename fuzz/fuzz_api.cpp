// The public interface on any delta file and OLD in memory, as a program
// that links the library calls it: kvx::inspect and kvx_check_header on the
// delta, then kvx::apply and kvx_apply_memory. Nothing of the engine's
// inside is used, and NEW is checked against a CRC-32 of this file's own.
//
// Input:
//   byte 0      bit 0: the header gets OLD's CRC-32, so that decoding is
//               reached; bit 1: the progress callback stops the run at its
//               call number byte 1; bit 7: the compressed variant
//   byte 1      that call number
//   bytes 2-3   OLD's length, little-endian (at most what follows)
//   bytes 4-8   with bit 7 only: how the delta file is wrapped in zstd
//               frames (compressed_wrapping.h)
//   then        OLD, and the delta file as the rest
//
// Every run must keep the interface's promises: inspect and the C check
// name the same problem, and apply reports that problem when it refuses
// the header; the code is one the interface documents for memory; progress
// never goes back or past its total; a stop asked for ends in kCancelled
// and only then; a NEW returned has the CRC-32 the header records and the
// size its chunks make (the recorded size, or less for a delta whose chunks
// fall short of it), after an OLD with the recorded CRC-32; the C interface
// gives the same outcome and the same bytes.
//
// The compressed variant checks the plain delta file as above, and then the
// wrapped one. When the stream unpacks (every frame, a skippable one too, by
// libzstd on its own here), inspect, the C checks and both applies must give
// exactly what they give for its content as a plain delta file, progress
// calls and NEW's bytes included. A damaged or cut stream may instead be
// refused, as kInvalidKvx naming that very problem, by inspect and apply
// alike: no header problem, no progress, no NEW; it must, when the stream
// unpacks whole.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <cstdint>
#include <vector>

#include "compressed_wrapping.h"
#include "fuzz_support.h"
#include "kvx/kvx.h"
#include "kvx/kvx.hpp"

namespace {

using fuzzing::Bytes;

constexpr std::uint8_t kMatchOldCrc = 1;
constexpr std::uint8_t kStop = 2;
constexpr std::uint8_t kCompressed = 128;
constexpr std::size_t kPrefix = 4;
constexpr std::size_t kOldCrcAt = 11;  // the header's field for OLD's CRC-32

// The standard CRC-32 (IEEE 802.3), bit by bit: an oracle that shares
// nothing with the library's table-driven and carry-less versions.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// Decoding writes up to min(newSize, chunkCount * chunkLength) bytes;
// inputs that would write more than this say nothing a smaller one would
// not and only cost time.
constexpr std::uint64_t kMaxNewBytes = 1u << 20;

kvx_error expectedCError(kvx::ApplyCode code) {
    switch (code) {
        case kvx::ApplyCode::kOk:
            return KVX_OK;
        case kvx::ApplyCode::kOutOfMemory:
            return KVX_ERR_OUT_OF_MEMORY;
        case kvx::ApplyCode::kInvalidKvx:
            return KVX_ERR_INVALID_DELTA;
        case kvx::ApplyCode::kVersionMismatch:
            return KVX_ERR_VERSION_MISMATCH;
        case kvx::ApplyCode::kBadOldFile:
            return KVX_ERR_BAD_OLD;
        case kvx::ApplyCode::kNewCorrupted:
            return KVX_ERR_NEW_CORRUPTED;
        case kvx::ApplyCode::kCancelled:
            return KVX_ERR_CANCELLED;
        default:
            fuzzing::fail("code %d is none that applying in memory documents", static_cast<int>(code));
    }
}

// Calls of the progress callback, and its answer: false at call stopAt.
struct ProgressLog {
    std::vector<std::array<std::uint64_t, 2>> calls;
    std::size_t stopAt = ~std::size_t{0};

    kvx::Progress progress() {
        return [this](std::uint64_t done, std::uint64_t total) {
            calls.push_back({done, total});
            return calls.size() - 1 != stopAt;
        };
    }
};

// Progress rises to a fixed total. A false answer stops the run at once
// with kCancelled, unless it answers the closing call (done == total),
// which comes when the work is done.
void checkProgress(const ProgressLog& log, kvx::ApplyCode code) {
    for (std::size_t i = 0; i < log.calls.size(); ++i) {
        const auto [done, total] = log.calls[i];
        if (done > total || (i > 0 && (done < log.calls[i - 1][0] || total != log.calls[0][1]))) {
            fuzzing::fail("progress call %zu: %llu of %llu after %llu of %llu", i, static_cast<unsigned long long>(done),
                          static_cast<unsigned long long>(total),
                          static_cast<unsigned long long>(i > 0 ? log.calls[i - 1][0] : 0),
                          static_cast<unsigned long long>(i > 0 ? log.calls[i - 1][1] : 0));
        }
    }
    const bool stopped = log.stopAt < log.calls.size();
    if (stopped && log.stopAt + 1 != log.calls.size()) {
        fuzzing::fail("progress called %zu times after it asked to stop", log.calls.size() - log.stopAt - 1);
    }
    const bool closing = stopped && log.calls.back()[0] == log.calls.back()[1];
    if (code == kvx::ApplyCode::kCancelled ? !stopped : stopped && !closing) {
        fuzzing::fail("code %d after a callback that %s", static_cast<int>(code),
                      stopped ? "asked to stop" : "never asked to stop");
    }
    if (code == kvx::ApplyCode::kOk && !log.calls.empty() && log.calls.back()[0] != log.calls.back()[1]) {
        fuzzing::fail("a run that succeeded ended its progress short of its total");
    }
}

// Unpacking more than this would only cost the fuzzer's memory and time:
// the delta files made from an input of a few kilobytes hold far less.
constexpr std::size_t kMaxContent = 64u << 20;

// Everything the interface makes of one delta file and OLD.
struct ApiOutcome {
    kvx::DeltaInfo info;
    int cProblem = 0;
    int cCompressed = 0;
    kvx_error cInspectError = KVX_OK;
    kvx_delta_info cInfo{};
    kvx::ApplyResult result;
    Bytes rebuilt;
    std::vector<std::array<std::uint64_t, 2>> calls;
    kvx_error cError = KVX_OK;
    std::optional<Bytes> cRebuilt;
};

ApiOutcome runApi(const Bytes& delta, const Bytes& old, std::size_t stopAt) {
    ApiOutcome o;
    o.info = kvx::inspect(delta);
    o.cProblem = kvx_check_header(delta.data(), delta.size());
    o.cCompressed = kvx_is_compressed(delta.data(), delta.size());
    o.cInspectError = kvx_inspect_memory(delta.data(), delta.size(), &o.cInfo);
    ProgressLog log;
    log.stopAt = stopAt;
    o.rebuilt = {0xEE};  // replaced by a NEW
    o.result = kvx::apply(delta, old, o.rebuilt, log.progress());
    o.calls = log.calls;
    struct Stop {
        std::size_t calls = 0;
        std::size_t at;
    } stop{0, stopAt};
    const kvx_progress cProgress = [](std::uint64_t, std::uint64_t, void* user) {
        Stop& s = *static_cast<Stop*>(user);
        return s.calls++ == s.at ? 0 : 1;
    };
    kvx_buffer* cRebuilt = nullptr;
    o.cError = kvx_apply_memory(delta.data(), delta.size(), old.data(), old.size(), &cRebuilt, cProgress, &stop);
    if (cRebuilt != nullptr) {
        o.cRebuilt = Bytes(kvx_buffer_data(cRebuilt), kvx_buffer_data(cRebuilt) + kvx_buffer_size(cRebuilt));
    }
    kvx_buffer_free(cRebuilt);
    return o;
}

bool sameInfo(const kvx::DeltaInfo& a, const kvx::DeltaInfo& b) {
    return a.problem == b.problem && a.complete == b.complete && a.producer == b.producer && a.oldName == b.oldName &&
           a.newName == b.newName && a.oldCrc == b.oldCrc && a.newCrc == b.newCrc && a.newSize == b.newSize &&
           a.newTimestamp == b.newTimestamp && a.chunkLength == b.chunkLength && a.chunkCount == b.chunkCount &&
           a.controlLength == b.controlLength && a.literalOffset == b.literalOffset;
}

bool sameInfo(const kvx_delta_info& a, const kvx_delta_info& b) {
    const auto sameText = [](const char* x, std::size_t xLength, const char* y, std::size_t yLength) {
        return xLength == yLength && xLength < 256 && std::memcmp(x, y, xLength) == 0;
    };
    return a.problem == b.problem && a.complete == b.complete &&
           sameText(a.producer, a.producer_length, b.producer, b.producer_length) &&
           sameText(a.old_name, a.old_name_length, b.old_name, b.old_name_length) &&
           sameText(a.new_name, a.new_name_length, b.new_name, b.new_name_length) && a.old_crc == b.old_crc &&
           a.new_crc == b.new_crc && a.new_size == b.new_size && a.new_timestamp == b.new_timestamp &&
           a.chunk_length == b.chunk_length && a.chunk_count == b.chunk_count &&
           a.control_length == b.control_length && a.literal_offset == b.literal_offset;
}

// The delta wrapped as the input says: what its content gives as a plain
// delta file, or a stream refused as it is.
void checkCompressed(const Bytes& delta, const fuzzing::WrapParameters& wrap, const Bytes& old, std::size_t stopAt) {
    const std::optional<fuzzing::Wrapping> wrapping = fuzzing::wrapAndUnpack(delta, wrap, kMaxContent);
    if (!wrapping) {
        return;
    }
    const Bytes& wrapped = wrapping->stream;
    const fuzzing::Unpacked& unpacked = wrapping->unpacked;
    const Bytes& content = wrapping->content;
    const kvx::DeltaInfo plainInfo = kvx::inspect(content);
    if (plainInfo.problem == kvx::HeaderProblem::kNone &&
        std::min<std::uint64_t>(plainInfo.newSize, std::uint64_t{plainInfo.chunkCount} * plainInfo.chunkLength) >
            kMaxNewBytes) {
        return;
    }
    const ApiOutcome got = runApi(wrapped, old, stopAt);
    if (!got.info.compressed || got.cCompressed != 1 || !got.result.compressed) {
        fuzzing::fail("a zstd stream not taken as a compressed delta (inspect %d, C %d, apply %d)",
                      static_cast<int>(got.info.compressed), got.cCompressed, static_cast<int>(got.result.compressed));
    }
    if (got.info.compressedProblem != got.result.compressedProblem) {
        fuzzing::fail("inspect sees compressed problem %d, apply %d", static_cast<int>(got.info.compressedProblem),
                      static_cast<int>(got.result.compressedProblem));
    }
    if (got.info.compressedProblem != kvx::CompressedProblem::kNone) {
        const kvx::CompressedProblem expected =
            unpacked.status == fuzzing::Unpacked::kDamaged    ? kvx::CompressedProblem::kDamaged
            : unpacked.status == fuzzing::Unpacked::kCutShort ? kvx::CompressedProblem::kCutShort
                                                              : kvx::CompressedProblem::kNone;
        if (got.info.compressedProblem != expected) {
            fuzzing::fail("the compressed stream is reported as problem %d; unpacked alone it ends %d",
                          static_cast<int>(got.info.compressedProblem), static_cast<int>(unpacked.status));
        }
        const int badMagic = static_cast<int>(kvx::HeaderProblem::kBadMagic);
        if (got.info.problem != kvx::HeaderProblem::kBadMagic || got.cProblem != badMagic ||
            got.cInspectError != KVX_OK || got.cInfo.problem != badMagic) {
            fuzzing::fail("inspect of a refused stream: problem %d, C %d, C inspect %d with %d",
                          static_cast<int>(got.info.problem), got.cProblem, static_cast<int>(got.cInspectError),
                          got.cInfo.problem);
        }
        if (got.result.code != kvx::ApplyCode::kInvalidKvx || got.result.headerProblem != kvx::HeaderProblem::kNone ||
            got.rebuilt != Bytes{0xEE} || !got.calls.empty() || got.cError != KVX_ERR_INVALID_DELTA || got.cRebuilt) {
            fuzzing::fail("apply of a refused stream: code %d, header problem %d, %zu bytes, %zu progress calls, C %d",
                          static_cast<int>(got.result.code), static_cast<int>(got.result.headerProblem),
                          got.rebuilt.size(), got.calls.size(), static_cast<int>(got.cError));
        }
        return;
    }
    const ApiOutcome want = runApi(content, old, stopAt);
    if (!sameInfo(got.info, want.info) || got.cProblem != want.cProblem || got.cInspectError != want.cInspectError ||
        !sameInfo(got.cInfo, want.cInfo)) {
        fuzzing::fail("inspect of the compressed delta: problem %d (C %d), complete %d, names %zu/%zu/%zu; of its "
                      "content: problem %d (C %d), complete %d, names %zu/%zu/%zu",
                      static_cast<int>(got.info.problem), got.cProblem, static_cast<int>(got.info.complete),
                      got.info.producer.size(), got.info.oldName.size(), got.info.newName.size(),
                      static_cast<int>(want.info.problem), want.cProblem, static_cast<int>(want.info.complete),
                      want.info.producer.size(), want.info.oldName.size(), want.info.newName.size());
    }
    if (got.result.code != want.result.code || got.result.headerProblem != want.result.headerProblem ||
        got.result.compressedProblem != want.result.compressedProblem || got.rebuilt != want.rebuilt ||
        got.calls != want.calls) {
        fuzzing::fail("apply of the compressed delta: code %d, header problem %d, %zu bytes, %zu progress calls; of "
                      "its content: code %d, header problem %d, %zu bytes, %zu progress calls",
                      static_cast<int>(got.result.code), static_cast<int>(got.result.headerProblem),
                      got.rebuilt.size(), got.calls.size(), static_cast<int>(want.result.code),
                      static_cast<int>(want.result.headerProblem), want.rebuilt.size(), want.calls.size());
    }
    if (got.cError != want.cError || got.cRebuilt != want.cRebuilt) {
        fuzzing::fail("kvx_apply_memory on the compressed delta says %d, on its content %d (or other bytes)",
                      static_cast<int>(got.cError), static_cast<int>(want.cError));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kPrefix) {
        return -1;
    }
    const std::uint8_t mode = data[0];
    const bool compressed = (mode & kCompressed) != 0;
    const std::size_t prefix = kPrefix + (compressed ? fuzzing::kWrapParameterBytes : 0);
    if (size < prefix) {
        return -1;
    }
    const std::size_t oldSize = std::min<std::size_t>(data[2] | (std::size_t{data[3]} << 8), size - prefix);
    const Bytes old(data + prefix, data + prefix + oldSize);
    Bytes delta(data + prefix + oldSize, data + size);
    const std::uint32_t oldCrc = crc32(old.data(), old.size());
    if ((mode & kMatchOldCrc) != 0) {
        for (std::size_t i = 0; i < 4 && kOldCrcAt + i < delta.size(); ++i) {
            delta[kOldCrcAt + i] = static_cast<std::uint8_t>(oldCrc >> (8 * i));
        }
    }

    const kvx::DeltaInfo info = kvx::inspect(delta);
    const int cProblem = kvx_check_header(delta.data(), delta.size());
    if (cProblem != static_cast<int>(info.problem)) {
        fuzzing::fail("kvx_check_header says %d, inspect %d", cProblem, static_cast<int>(info.problem));
    }
    if (info.problem == kvx::HeaderProblem::kNone && !info.complete) {
        fuzzing::fail("a header that passes with names beyond the bytes given");
    }
    const std::uint64_t written = std::min<std::uint64_t>(info.newSize, std::uint64_t{info.chunkCount} * info.chunkLength);
    if (info.problem == kvx::HeaderProblem::kNone && written > kMaxNewBytes) {
        return -1;
    }

    ProgressLog log;
    if ((mode & kStop) != 0) {
        log.stopAt = data[1];
    }
    Bytes rebuilt = {0xEE};  // replaced by a NEW
    const kvx::ApplyResult result = kvx::apply(delta, old, rebuilt, log.progress());
    const kvx_error cExpected = expectedCError(result.code);
    if (!result.path.empty() || result.systemError != 0 || result.metadataError != 0) {
        fuzzing::fail("a file named in memory: '%s', errno %d, metadata %d", result.path.c_str(), result.systemError,
                      result.metadataError);
    }
    // A delta that is a zstd stream which does not unpack holds no header:
    // inspect takes it for no delta file, apply refuses the stream, and both
    // name the same problem with it.
    if (info.compressedProblem != result.compressedProblem) {
        fuzzing::fail("inspect names compressed problem %d, apply %d", static_cast<int>(info.compressedProblem),
                      static_cast<int>(result.compressedProblem));
    }
    const bool refusedStream = result.compressedProblem != kvx::CompressedProblem::kNone;
    if (refusedStream && (result.code != kvx::ApplyCode::kInvalidKvx ||
                          result.headerProblem != kvx::HeaderProblem::kNone ||
                          info.problem != kvx::HeaderProblem::kBadMagic)) {
        fuzzing::fail("a refused stream: apply ends %d naming header problem %d; inspect names %d",
                      static_cast<int>(result.code), static_cast<int>(result.headerProblem),
                      static_cast<int>(info.problem));
    }
    // Only the header check names a problem, and only the one inspect names.
    const bool refusedHeader = !refusedStream && (result.code == kvx::ApplyCode::kInvalidKvx ||
                                                  result.code == kvx::ApplyCode::kVersionMismatch);
    if (!refusedStream && (result.headerProblem != (refusedHeader ? info.problem : kvx::HeaderProblem::kNone) ||
                           (refusedHeader && info.problem == kvx::HeaderProblem::kNone))) {
        fuzzing::fail("apply ends %d naming header problem %d; inspect names %d", static_cast<int>(result.code),
                      static_cast<int>(result.headerProblem), static_cast<int>(info.problem));
    }
    if (!refusedStream && info.problem != kvx::HeaderProblem::kNone && !refusedHeader) {
        fuzzing::fail("apply ends %d on a header inspect refuses (%d)", static_cast<int>(result.code),
                      static_cast<int>(info.problem));
    }
    if (result.code == kvx::ApplyCode::kBadOldFile && oldCrc == info.oldCrc) {
        fuzzing::fail("OLD refused with the recorded CRC-32 %08x", static_cast<unsigned>(oldCrc));
    }
    checkProgress(log, result.code);
    if (result.ok()) {
        if (oldCrc != info.oldCrc) {
            fuzzing::fail("NEW rebuilt from an OLD of CRC-32 %08x, not the recorded %08x", static_cast<unsigned>(oldCrc),
                          static_cast<unsigned>(info.oldCrc));
        }
        // Chunks that fall short of the recorded size make a shorter NEW,
        // which passes when the CRC-32 of its bytes is the recorded one.
        const std::uint32_t newCrc = crc32(rebuilt.data(), rebuilt.size());
        if (rebuilt.size() != written || newCrc != info.newCrc) {
            fuzzing::fail("NEW of %zu bytes, CRC-32 %08x; the header records %u bytes in chunks that make %llu, %08x",
                          rebuilt.size(), static_cast<unsigned>(newCrc), static_cast<unsigned>(info.newSize),
                          static_cast<unsigned long long>(written), static_cast<unsigned>(info.newCrc));
        }
    }

    // The C interface, stopped at the same call.
    struct Stop {
        std::size_t calls = 0;
        std::size_t at = ~std::size_t{0};
    } stop;
    if ((mode & kStop) != 0) {
        stop.at = data[1];
    }
    const kvx_progress cProgress = [](std::uint64_t, std::uint64_t, void* user) {
        Stop& s = *static_cast<Stop*>(user);
        return s.calls++ == s.at ? 0 : 1;
    };
    kvx_buffer* cRebuilt = nullptr;
    const kvx_error cError =
        kvx_apply_memory(delta.data(), delta.size(), old.data(), old.size(), &cRebuilt, cProgress, &stop);
    if (cError != cExpected) {
        fuzzing::fail("kvx_apply_memory says %d (%s) where apply ends %d", static_cast<int>(cError),
                      kvx_strerror(cError), static_cast<int>(result.code));
    }
    if ((cError == KVX_OK) != (cRebuilt != nullptr)) {
        fuzzing::fail("kvx_apply_memory: %d with %s buffer", static_cast<int>(cError), cRebuilt ? "a" : "no");
    }
    if (cRebuilt != nullptr &&
        Bytes(kvx_buffer_data(cRebuilt), kvx_buffer_data(cRebuilt) + kvx_buffer_size(cRebuilt)) != rebuilt) {
        fuzzing::fail("kvx_apply_memory rebuilt other bytes than apply");
    }
    kvx_buffer_free(cRebuilt);
    if (compressed) {
        checkCompressed(delta, fuzzing::WrapParameters::from(data + kPrefix), old,
                        (mode & kStop) != 0 ? data[1] : ~std::size_t{0});
    }
    return 0;
}
