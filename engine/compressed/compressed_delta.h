// Compressed delta files: a standard zstd stream whose content is a whole
// delta file, byte for byte. Any zstd decompressor gives the delta file
// back; korply2 and the library unpack it themselves, told apart from a
// plain delta file by the stream's first bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "byte_sink.h"

namespace kvx {

// Whether this build has libzstd; without it nothing is compressed or
// unpacked (kUnsupported), though compressed files are still told apart.
bool zstdAvailable();

// True when the bytes begin a zstd frame: a compressed delta file. A plain
// one begins "KVX".
bool startsCompressed(std::span<const std::uint8_t> first);

enum class PackOutcome { kOk, kReadError, kWriteError, kOutOfMemory, kUnsupported };

// Compresses the first `size` bytes of `from` (read from its start) into
// `to` as one zstd frame at zstd's level (1 to 19).
// The frame records the content's size and checksum.
PackOutcome compressDelta(std::FILE* from, std::uint64_t size, korply::ByteSink& to, int level);

enum class UnpackProblem : std::uint8_t {
    kNone,
    kDamaged,     // not a zstd stream that unpacks, or its checksum differs
    kCutShort,    // the stream ends inside a frame
    kReadError,   // reading the compressed file failed (error says why)
    kWriteError,  // the unpacked bytes could not all be kept
    kOutOfMemory,
    kUnsupported,  // a build without libzstd
};

struct UnpackResult {
    UnpackProblem problem = UnpackProblem::kNone;
    int error = 0;              // errno of a read error
    std::uint64_t written = 0;  // bytes handed to the sink
    // Bytes of content unpacked, those handed on and those only counted:
    // the size a reader's checks of the header take for the content's.
    std::uint64_t content = 0;
};

// Unpacks a compressed delta file into `to`. The unpacking stops once it
// has every byte the content's header lets a reader reach (its control
// stream and as many literal bytes as NEW can take): the rest could not
// change what is rebuilt, and a small file that unpacks to far more than
// that costs neither the disk nor the time. A reader of the unpacked bytes
// therefore sees the outcome the whole content would give, taking
// `content` for its size.
UnpackResult unpackDelta(std::FILE* from, korply::ByteSink& to);
UnpackResult unpackDelta(std::span<const std::uint8_t> from, korply::ByteSink& to);

}  // namespace kvx
