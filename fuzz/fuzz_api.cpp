// The public interface on any delta file and OLD in memory, as a program
// that links the library calls it: kvx::inspect and kvx_check_header on the
// delta, then kvx::apply and kvx_apply_memory. Nothing of the engine's
// inside is used, and NEW is checked against a CRC-32 of this file's own.
//
// Input:
//   byte 0      bit 0: the header gets OLD's CRC-32, so that decoding is
//               reached; bit 1: the progress callback stops the run at its
//               call number byte 1
//   byte 1      that call number
//   bytes 2-3   OLD's length, little-endian (at most what follows)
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
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "kvx/kvx.h"
#include "kvx/kvx.hpp"

namespace {

using fuzzing::Bytes;

constexpr std::uint8_t kMatchOldCrc = 1;
constexpr std::uint8_t kStop = 2;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kPrefix) {
        return -1;
    }
    const std::uint8_t mode = data[0];
    const std::size_t oldSize = std::min<std::size_t>(data[2] | (std::size_t{data[3]} << 8), size - kPrefix);
    const Bytes old(data + kPrefix, data + kPrefix + oldSize);
    Bytes delta(data + kPrefix + oldSize, data + size);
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
    // Only the header check names a problem, and only the one inspect names.
    const bool refusedHeader =
        result.code == kvx::ApplyCode::kInvalidKvx || result.code == kvx::ApplyCode::kVersionMismatch;
    if (result.headerProblem != (refusedHeader ? info.problem : kvx::HeaderProblem::kNone) ||
        (refusedHeader && info.problem == kvx::HeaderProblem::kNone)) {
        fuzzing::fail("apply ends %d naming header problem %d; inspect names %d", static_cast<int>(result.code),
                      static_cast<int>(result.headerProblem), static_cast<int>(info.problem));
    }
    if (info.problem != kvx::HeaderProblem::kNone && !refusedHeader) {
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
    return 0;
}
