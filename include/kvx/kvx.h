/* The korvex2/korply2 engine for C and for bindings from other languages:
 * opaque handles, one error enum and kvx_strerror. The C++ interface,
 * kvx/kvx.hpp, says more about each operation. */
#ifndef KVX_KVX_H
#define KVX_KVX_H

#include <stddef.h>
#include <stdint.h>

#include "kvx/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum kvx_error {
    KVX_OK = 0,
    KVX_ERR_OUT_OF_MEMORY,
    KVX_ERR_INVALID_ARGUMENT,    /* a null pointer or a setting out of range */
    KVX_ERR_CANCELLED,           /* the progress callback returned 0 */
    /* applying */
    KVX_ERR_CANT_OPEN_DELTA,
    KVX_ERR_INVALID_DELTA,       /* kvx_check_header names the rule */
    KVX_ERR_VERSION_MISMATCH,
    KVX_ERR_BAD_OLD,             /* OLD's CRC-32 is not the recorded one */
    KVX_ERR_CANT_OPEN_OLD,
    KVX_ERR_CANT_CREATE_NEW,
    KVX_ERR_NEW_CORRUPTED,
    KVX_ERR_SAME_FILE,
    /* generating */
    KVX_ERR_CANT_OPEN_NEW,
    KVX_ERR_CANT_CREATE_DELTA,
    KVX_ERR_NAME_TOO_LONG,
    KVX_ERR_IO,                  /* a read or write failed */
    KVX_ERR_DELTA_IS_INPUT,
    KVX_ERR_TOO_LARGE
} kvx_error;

/* A short English text for the error; never null. */
KVX_API const char* kvx_strerror(kvx_error error);

/* Called with how much is done of total; return 0 to stop the work. */
typedef int (*kvx_progress)(uint64_t done, uint64_t total, void* user);

/* 0: files written are not removed when a signal ends the process, and no
 * signal handler is installed; 1 (the default): they are. See
 * kvx::setSignalCleanup in kvx.hpp. */
KVX_API void kvx_set_signal_cleanup(int on);

/* Bytes the library made (a delta, or a rebuilt NEW). */
typedef struct kvx_buffer kvx_buffer;
KVX_API const uint8_t* kvx_buffer_data(const kvx_buffer* buffer);
KVX_API size_t kvx_buffer_size(const kvx_buffer* buffer);
KVX_API void kvx_buffer_free(kvx_buffer* buffer);

/* ---- generating: settings on a handle, statistics of its last run ---- */
typedef struct kvx_generator kvx_generator;

typedef enum kvx_setting {
    KVX_CHUNK_LENGTH,  /* 4 to 256 (16); 0 with KVX_OPTIMIZE: chosen for the pair */
    KVX_RESYNC_RANGE,  /* 1 to 32 (8) */
    KVX_FORCE_RESYNC,  /* 0 or 1 (1) */
    KVX_OPTIMIZE,      /* 0 or 1 (0) */
    /* 0 (0): the delta file as it is; 1 to 19: compressed at that zstd
     * level, -1: at the default level. A compressed delta file is a zstd
     * stream of the plain one; applying and inspecting take both kinds. */
    KVX_COMPRESSION
} kvx_setting;

typedef struct kvx_statistics {
    uint64_t not_found, found, follow, partial, total;
    uint64_t delta_size;
    int chunk_length;
} kvx_statistics;

KVX_API kvx_generator* kvx_generator_new(void);
KVX_API void kvx_generator_free(kvx_generator* generator);
/* KVX_ERR_INVALID_ARGUMENT for a value outside the range above; the setting
 * then stays as it was. */
KVX_API kvx_error kvx_generator_set(kvx_generator* generator, kvx_setting setting, int value);
/* The names kvx_generate_memory stores (default "OLD" and "NEW"): stored
 * upper-cased, as korvex2 stores its files' names. KVX_ERR_INVALID_ARGUMENT
 * for a name that is no plain file name (empty, "." or "..", a slash,
 * backslash, drive prefix or control character), KVX_ERR_NAME_TOO_LONG past
 * 255 bytes; the names then stay as they were. */
KVX_API kvx_error kvx_generator_set_names(kvx_generator* generator, const char* old_name, const char* new_name);
/* NEW's date and time that kvx_generate_memory stores, as seconds since
 * 1970 (a time_t); 0, the default, stores none. */
KVX_API void kvx_generator_set_new_time(kvx_generator* generator, int64_t new_time);
KVX_API void kvx_generator_set_progress(kvx_generator* generator, kvx_progress progress, void* user);
KVX_API kvx_error kvx_generate_files(kvx_generator* generator, const char* old_path, const char* new_path,
                                     const char* delta_path);
KVX_API kvx_error kvx_generate_memory(kvx_generator* generator, const uint8_t* old_data, size_t old_size,
                                      const uint8_t* new_data, size_t new_size, kvx_buffer** delta);
/* After a successful run. */
KVX_API kvx_statistics kvx_generator_statistics(const kvx_generator* generator);
/* Bytes of the delta file the last successful run wrote, compressed or not. */
KVX_API uint64_t kvx_generator_delta_file_size(const kvx_generator* generator);

/* ---- applying ---- */
/* old_path or new_path null: the names stored in the delta file. */
KVX_API kvx_error kvx_apply_files(const char* delta_path, const char* old_path, const char* new_path,
                                  kvx_progress progress, void* user);
/* The same; with KVX_OK, *metadata_error (unless null) is 0, or the errno of
 * a permission-bit or date setting on NEW that failed: NEW is complete,
 * checked and in place all the same (a file system without them, say). */
KVX_API kvx_error kvx_apply_files_metadata(const char* delta_path, const char* old_path, const char* new_path,
                                           kvx_progress progress, void* user, int* metadata_error);
KVX_API kvx_error kvx_apply_memory(const uint8_t* delta, size_t delta_size, const uint8_t* old_data, size_t old_size,
                                   kvx_buffer** new_data, kvx_progress progress, void* user);

/* ---- inspecting ---- */
/* The first rule the header of a delta file in memory breaks (0: none; -1:
 * out of memory), and its text. */
KVX_API int kvx_check_header(const uint8_t* delta, size_t delta_size);
KVX_API const char* kvx_header_problem_text(int problem);

/* What a delta file's header and name block say. The texts are as stored,
 * with a NUL added; a hostile delta may hold a NUL or control bytes in
 * them, so their lengths are given too. */
typedef struct kvx_delta_info {
    int problem;   /* as kvx_check_header: 0 when the header passes */
    int complete;  /* 1: the file held the whole header and, when read, the names */
    char producer[256];
    char old_name[256];
    char new_name[256];
    size_t producer_length, old_name_length, new_name_length;
    uint32_t old_crc, new_crc, new_size;
    uint32_t new_timestamp; /* FAT time in the low, date in the high half */
    uint16_t chunk_length;
    uint32_t chunk_count, control_length, literal_offset;
} kvx_delta_info;

/* 1 when the bytes begin a compressed delta file (a zstd stream), else 0.
 * The calls here and kvx_check_header read the delta file inside it. */
KVX_API int kvx_is_compressed(const uint8_t* delta, size_t delta_size);

/* The names are read only when the header passes. */
KVX_API kvx_error kvx_inspect_memory(const uint8_t* delta, size_t delta_size, kvx_delta_info* info);
/* KVX_ERR_CANT_OPEN_DELTA when the file cannot be opened or is no regular file. */
KVX_API kvx_error kvx_inspect_file(const char* path, kvx_delta_info* info);

#ifdef __cplusplus
}
#endif

#endif
