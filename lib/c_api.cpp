// The C interface over kvx/kvx.hpp. No exception may leave it: allocation
// failures become KVX_ERR_OUT_OF_MEMORY.
#include "kvx/kvx.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kvx/kvx.hpp"

// Owns the bytes handed to a C caller by the memory calls; read them through kvx_buffer_data and
// kvx_buffer_size, and give the buffer back with kvx_buffer_free.
struct kvx_buffer {
    std::vector<std::uint8_t> bytes;
};

// State kept between C calls: settings and names filled by the setters, the progress callback with
// its user pointer, and the statistics that each generate call overwrites and that
// kvx_generator_statistics and kvx_generator_delta_file_size read afterwards.
struct kvx_generator {
    kvx::GenerateSettings settings;
    kvx::StoredNames names;
    kvx_progress progress = nullptr;
    void* user = nullptr;
    kvx::GenerateStatistics statistics;
};

namespace {

// A null callback gives an empty Progress. Otherwise the pointer and user value are captured by
// value, and a nonzero return from the C callback becomes true.
kvx::Progress progressOf(kvx_progress progress, void* user) {
    if (progress == nullptr) {
        return {};
    }
    return [progress, user](std::uint64_t done, std::uint64_t total) { return progress(done, total, user) != 0; };
}

// Maps each apply code one to one. A value outside the enumerators falls through the switch and is
// reported as an invalid delta.
kvx_error errorOf(kvx::ApplyCode code) {
    switch (code) {
        case kvx::ApplyCode::kOk:
            return KVX_OK;
        case kvx::ApplyCode::kOutOfMemory:
            return KVX_ERR_OUT_OF_MEMORY;
        case kvx::ApplyCode::kCantOpenKvx:
            return KVX_ERR_CANT_OPEN_DELTA;
        case kvx::ApplyCode::kInvalidKvx:
            return KVX_ERR_INVALID_DELTA;
        case kvx::ApplyCode::kVersionMismatch:
            return KVX_ERR_VERSION_MISMATCH;
        case kvx::ApplyCode::kBadOldFile:
            return KVX_ERR_BAD_OLD;
        case kvx::ApplyCode::kCantOpenOld:
            return KVX_ERR_CANT_OPEN_OLD;
        case kvx::ApplyCode::kCantCreateNew:
            return KVX_ERR_CANT_CREATE_NEW;
        case kvx::ApplyCode::kNewCorrupted:
            return KVX_ERR_NEW_CORRUPTED;
        case kvx::ApplyCode::kSameFile:
            return KVX_ERR_SAME_FILE;
        case kvx::ApplyCode::kCancelled:
            return KVX_ERR_CANCELLED;
    }
    return KVX_ERR_INVALID_DELTA;
}

// Several generate codes share one C error: the three read and write failures become KVX_ERR_IO,
// both size limits become KVX_ERR_TOO_LARGE, and a bad setting becomes KVX_ERR_INVALID_ARGUMENT.
// An unlisted value falls through the switch to KVX_ERR_IO.
kvx_error errorOf(kvx::GenerateCode code) {
    switch (code) {
        case kvx::GenerateCode::kOk:
            return KVX_OK;
        case kvx::GenerateCode::kCantOpenOld:
            return KVX_ERR_CANT_OPEN_OLD;
        case kvx::GenerateCode::kCantOpenNew:
            return KVX_ERR_CANT_OPEN_NEW;
        case kvx::GenerateCode::kCantCreateKvx:
            return KVX_ERR_CANT_CREATE_DELTA;
        case kvx::GenerateCode::kNameTooLong:
            return KVX_ERR_NAME_TOO_LONG;
        case kvx::GenerateCode::kBadSetting:
            return KVX_ERR_INVALID_ARGUMENT;
        case kvx::GenerateCode::kCantReadOld:
        case kvx::GenerateCode::kCantReadNew:
        case kvx::GenerateCode::kCantWriteKvx:
            return KVX_ERR_IO;
        case kvx::GenerateCode::kKvxIsInput:
            return KVX_ERR_DELTA_IS_INPUT;
        case kvx::GenerateCode::kOldTooLarge:
        case kvx::GenerateCode::kNewTooLarge:
            return KVX_ERR_TOO_LARGE;
        case kvx::GenerateCode::kOutOfMemory:
            return KVX_ERR_OUT_OF_MEMORY;
        case kvx::GenerateCode::kCancelled:
            return KVX_ERR_CANCELLED;
    }
    return KVX_ERR_IO;
}

// Null data gives an empty span whatever the size. The callers have already rejected null with a
// nonzero size, so here null always comes with size 0.
std::span<const std::uint8_t> spanOf(const uint8_t* data, size_t size) {
    return data == nullptr ? std::span<const std::uint8_t>{} : std::span<const std::uint8_t>{data, size};
}

// Runs work, turning a failed allocation into KVX_ERR_OUT_OF_MEMORY.
template <typename Work>
kvx_error guarded(Work work) {
    // Only std::bad_alloc is caught here, so the work must report every other failure through its
    // kvx_error result.
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return KVX_ERR_OUT_OF_MEMORY;
    }
}

// A stored text into a C field of 256 bytes: every byte (a text is at most
// 255), then a NUL.
void copyText(const std::string& text, char (&field)[256], size_t& length) {
    // Clamped to 255, so a 300-byte text stores 255 bytes with field[255] as the NUL. The length
    // reported is the number of bytes copied, not the text's own size.
    length = std::min<std::size_t>(text.size(), sizeof field - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

void infoOf(const kvx::DeltaInfo& from, kvx_delta_info& to) {
    // Cleared first so that any C field not assigned below reads as zero. The problem is passed as
    // its enum value, which kvx_header_problem_text accepts back.
    to = kvx_delta_info{};
    to.problem = static_cast<int>(from.problem);
    to.complete = from.complete ? 1 : 0;
    copyText(from.producer, to.producer, to.producer_length);
    copyText(from.oldName, to.old_name, to.old_name_length);
    copyText(from.newName, to.new_name, to.new_name_length);
    to.old_crc = from.oldCrc;
    to.new_crc = from.newCrc;
    to.new_size = from.newSize;
    to.new_timestamp = from.newTimestamp;
    to.chunk_length = from.chunkLength;
    to.chunk_count = from.chunkCount;
    to.control_length = from.controlLength;
    to.literal_offset = from.literalOffset;
}

}  // namespace

extern "C" {

// Returns a static string for every value and never null; a value outside the enumerators gives
// "unknown error".
const char* kvx_strerror(kvx_error error) {
    switch (error) {
        case KVX_OK: return "no error";
        case KVX_ERR_OUT_OF_MEMORY: return "out of memory";
        case KVX_ERR_INVALID_ARGUMENT: return "invalid argument";
        case KVX_ERR_CANCELLED: return "cancelled";
        case KVX_ERR_CANT_OPEN_DELTA: return "cannot open the delta file";
        case KVX_ERR_INVALID_DELTA: return "invalid delta file";
        case KVX_ERR_VERSION_MISMATCH: return "delta file of another format version";
        case KVX_ERR_BAD_OLD: return "OLD is not the file the delta was made from";
        case KVX_ERR_CANT_OPEN_OLD: return "cannot open or read OLD";
        case KVX_ERR_CANT_CREATE_NEW: return "cannot create NEW";
        case KVX_ERR_NEW_CORRUPTED: return "rebuilt NEW is corrupted";
        case KVX_ERR_SAME_FILE: return "OLD and NEW are the same file";
        case KVX_ERR_CANT_OPEN_NEW: return "cannot open NEW";
        case KVX_ERR_CANT_CREATE_DELTA: return "cannot create the delta file";
        case KVX_ERR_NAME_TOO_LONG: return "file name too long to store";
        case KVX_ERR_IO: return "read or write error";
        case KVX_ERR_DELTA_IS_INPUT: return "the delta file is OLD or NEW";
        case KVX_ERR_TOO_LARGE: return "file too large (4 GiB or more)";
    }
    return "unknown error";
}

void kvx_set_signal_cleanup(int on) { kvx::setSignalCleanup(on != 0); }

// A null buffer reads as no data and size 0, and deleting null does nothing.
const uint8_t* kvx_buffer_data(const kvx_buffer* buffer) { return buffer == nullptr ? nullptr : buffer->bytes.data(); }
size_t kvx_buffer_size(const kvx_buffer* buffer) { return buffer == nullptr ? 0 : buffer->bytes.size(); }
void kvx_buffer_free(kvx_buffer* buffer) { delete buffer; }

// The nothrow form returns null when memory runs out instead of letting an exception cross into C.
kvx_generator* kvx_generator_new(void) { return new (std::nothrow) kvx_generator; }
void kvx_generator_free(kvx_generator* generator) { delete generator; }

kvx_error kvx_generator_set(kvx_generator* generator, kvx_setting setting, int value) {
    if (generator == nullptr) {
        return KVX_ERR_INVALID_ARGUMENT;
    }
    kvx::GenerateSettings& s = generator->settings;
    // The on/off settings accept exactly 0 or 1, so 2 or -1 is rejected rather than taken as true.
    const bool flag = value == 0 || value == 1;
    switch (setting) {
        case KVX_CHUNK_LENGTH:
            // 0 is accepted and stored as it is; any other length must lie from 4 to 256, the same
            // range the header check enforces.
            if (value != 0 && (value < 4 || value > 256)) {
                return KVX_ERR_INVALID_ARGUMENT;
            }
            s.chunkLength = value;
            return KVX_OK;
        case KVX_RESYNC_RANGE:
            if (value < 1 || value > 32) {
                return KVX_ERR_INVALID_ARGUMENT;
            }
            s.resyncRange = value;
            return KVX_OK;
        case KVX_FORCE_RESYNC:
            if (!flag) {
                return KVX_ERR_INVALID_ARGUMENT;
            }
            s.forceResync = value == 1;
            return KVX_OK;
        case KVX_OPTIMIZE:
            if (!flag) {
                return KVX_ERR_INVALID_ARGUMENT;
            }
            s.optimize = value == 1;
            return KVX_OK;
        case KVX_COMPRESSION:
            // Accepts -1 up to the maximum level, and any nonzero value needs zstd. Both -1 and
            // positive values turn compression on, but only a positive value is kept as the level:
            // 5 gives on with level 5, -1 gives on with level 0, and 0 gives off with level 0.
            if (value < -1 || value > kvx::kMaxCompressionLevel || (value != 0 && !kvx::compressionAvailable())) {
                return KVX_ERR_INVALID_ARGUMENT;
            }
            s.compress = value != 0;
            s.compressionLevel = value > 0 ? value : 0;
            return KVX_OK;
    }
    // Reached by a setting value outside the enumerators.
    return KVX_ERR_INVALID_ARGUMENT;
}

kvx_error kvx_generator_set_names(kvx_generator* generator, const char* old_name, const char* new_name) {
    if (generator == nullptr || old_name == nullptr || new_name == nullptr) {
        return KVX_ERR_INVALID_ARGUMENT;
    }
    return guarded([&] {
        // Works on a copy, so a pair that checkStoredNames rejects leaves the stored names, and
        // the new time already set, as they were.
        kvx::StoredNames names = generator->names;
        names.oldName = old_name;
        names.newName = new_name;
        const kvx::GenerateCode code = kvx::checkStoredNames(names);
        if (code != kvx::GenerateCode::kOk) {
            return errorOf(code);
        }
        generator->names = std::move(names);
        return KVX_OK;
    });
}

void kvx_generator_set_new_time(kvx_generator* generator, int64_t new_time) {
    if (generator != nullptr) {
        // The names and new time are used only by kvx_generate_memory; kvx_generate_files passes
        // no names to kvx::generate.
        generator->names.newTime = new_time;
    }
}

void kvx_generator_set_progress(kvx_generator* generator, kvx_progress progress, void* user) {
    if (generator != nullptr) {
        generator->progress = progress;
        generator->user = user;
    }
}

kvx_error kvx_generate_files(kvx_generator* generator, const char* old_path, const char* new_path,
                             const char* delta_path) {
    if (generator == nullptr || old_path == nullptr || new_path == nullptr || delta_path == nullptr) {
        return KVX_ERR_INVALID_ARGUMENT;
    }
    return guarded([&] {
        const kvx::GenerateResult result = kvx::generate({old_path, new_path, delta_path}, generator->settings,
                                                         progressOf(generator->progress, generator->user));
        // Statistics are kept even when generation fails, so they can still be read after an
        // error.
        generator->statistics = result.statistics;
        return errorOf(result.code);
    });
}

kvx_error kvx_generate_memory(kvx_generator* generator, const uint8_t* old_data, size_t old_size,
                              const uint8_t* new_data, size_t new_size, kvx_buffer** delta) {
    // Null data is allowed only with size 0. The output is cleared only after these checks pass,
    // so a rejected call leaves *delta untouched.
    if (generator == nullptr || delta == nullptr || (old_data == nullptr && old_size != 0) ||
        (new_data == nullptr && new_size != 0)) {
        return KVX_ERR_INVALID_ARGUMENT;
    }
    *delta = nullptr;
    return guarded([&] {
        // A bad_alloc from this new is turned into KVX_ERR_OUT_OF_MEMORY by guarded. The buffer is
        // deleted when generation fails and given to the caller only on success.
        auto* out = new kvx_buffer;
        const kvx::GenerateResult result =
            kvx::generate(spanOf(old_data, old_size), spanOf(new_data, new_size), out->bytes, generator->settings,
                          progressOf(generator->progress, generator->user), generator->names);
        generator->statistics = result.statistics;
        if (!result.ok()) {
            delete out;
            return errorOf(result.code);
        }
        *delta = out;
        return KVX_OK;
    });
}

// Reports the compressed size when it is nonzero and the plain delta size otherwise; a null
// generator gives 0.
uint64_t kvx_generator_delta_file_size(const kvx_generator* generator) {
    if (generator == nullptr) {
        return 0;
    }
    const kvx::GenerateStatistics& s = generator->statistics;
    return s.compressedSize != 0 ? s.compressedSize : s.deltaSize;
}

kvx_statistics kvx_generator_statistics(const kvx_generator* generator) {
    kvx_statistics out{};
    if (generator != nullptr) {
        const kvx::GenerateStatistics& s = generator->statistics;
        // The aggregate follows kvx_statistics' field order, so that order and this list must
        // change together. The compressed size is not part of it.
        out = {s.notFound, s.found, s.follow, s.partial, s.total, s.deltaSize, s.chunkLength};
    }
    return out;
}

kvx_error kvx_apply_files(const char* delta_path, const char* old_path, const char* new_path,
                          kvx_progress progress, void* user) {
    // The same call with no place to report a metadata error.
    return kvx_apply_files_metadata(delta_path, old_path, new_path, progress, user, nullptr);
}

kvx_error kvx_apply_files_metadata(const char* delta_path, const char* old_path, const char* new_path,
                                   kvx_progress progress, void* user, int* metadata_error) {
    // Zeroed before any check, so it reads 0 even when the call is rejected or apply fails.
    if (metadata_error != nullptr) {
        *metadata_error = 0;
    }
    if (delta_path == nullptr) {
        return KVX_ERR_INVALID_ARGUMENT;
    }
    return guarded([&] {
        kvx::ApplyFiles files;
        files.delta = delta_path;
        // A null OLD or NEW path is passed on as an empty string, not rejected here.
        files.oldFile = old_path == nullptr ? "" : old_path;
        files.newFile = new_path == nullptr ? "" : new_path;
        const kvx::ApplyResult result = kvx::apply(files, progressOf(progress, user));
        if (metadata_error != nullptr) {
            *metadata_error = result.metadataError;
        }
        return errorOf(result.code);
    });
}

kvx_error kvx_apply_memory(const uint8_t* delta, size_t delta_size, const uint8_t* old_data, size_t old_size,
                           kvx_buffer** new_data, kvx_progress progress, void* user) {
    // Unlike generation, the memory apply needs no handle, only an output pointer; a null pointer
    // with size 0 stands for empty input.
    if (new_data == nullptr || (delta == nullptr && delta_size != 0) || (old_data == nullptr && old_size != 0)) {
        return KVX_ERR_INVALID_ARGUMENT;
    }
    *new_data = nullptr;
    return guarded([&] {
        auto* out = new kvx_buffer;
        const kvx::ApplyResult result =
            kvx::apply(spanOf(delta, delta_size), spanOf(old_data, old_size), out->bytes, progressOf(progress, user));
        if (!result.ok()) {
            delete out;
            return errorOf(result.code);
        }
        *new_data = out;
        return KVX_OK;
    });
}

int kvx_check_header(const uint8_t* delta, size_t delta_size) {
    // Null data with a nonzero size is reported as the same problem a file that is not a delta
    // gives.
    if (delta == nullptr && delta_size != 0) {
        return static_cast<int>(kvx::HeaderProblem::kBadMagic);
    }
    try {
        // Inspection allocates the name strings, so running out of memory is reported as -1,
        // separately from the header problems.
        return static_cast<int>(kvx::inspect(spanOf(delta, delta_size)).problem);
    } catch (const std::bad_alloc&) {
        return -1;  // no memory for the names
    }
}

const char* kvx_header_problem_text(int problem) {
    // Accepts only 0 through kLiteralsBeyondFile's value; anything else, including -1 from
    // kvx_check_header, gives an empty text.
    if (problem < 0 || problem > static_cast<int>(kvx::HeaderProblem::kLiteralsBeyondFile)) {
        return "";
    }
    return kvx::headerProblemText(static_cast<kvx::HeaderProblem>(problem));
}

int kvx_is_compressed(const uint8_t* delta, size_t delta_size) {
    // Null data gives 0 without a look; a short span is left to isCompressed.
    return delta != nullptr && kvx::isCompressed(spanOf(delta, delta_size)) ? 1 : 0;
}

kvx_error kvx_inspect_memory(const uint8_t* delta, size_t delta_size, kvx_delta_info* info) {
    if (info == nullptr || (delta == nullptr && delta_size != 0)) {
        return KVX_ERR_INVALID_ARGUMENT;
    }
    return guarded([&] {
        // For memory, inspection has nothing to open, so the only failures are bad arguments and
        // running out of memory.
        infoOf(kvx::inspect(spanOf(delta, delta_size)), *info);
        return KVX_OK;
    });
}

kvx_error kvx_inspect_file(const char* path, kvx_delta_info* info) {
    if (path == nullptr || info == nullptr) {
        return KVX_ERR_INVALID_ARGUMENT;
    }
    return guarded([&] {
        kvx::DeltaInfo read;
        // kvx::inspect returns false only when openRegularFile gives no stream, so a missing file,
        // a directory and a FIFO all end as KVX_ERR_CANT_OPEN_DELTA.
        if (!kvx::inspect(path, read)) {
            return KVX_ERR_CANT_OPEN_DELTA;
        }
        infoOf(read, *info);
        return KVX_OK;
    });
}

}  // extern "C"
