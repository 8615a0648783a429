// The korvex2/korply2 engine as a library: write a delta file from OLD and
// NEW, rebuild NEW from a delta file and OLD, and look into a delta file.
// Each direction works on files or on bytes in memory. The library prints
// nothing and throws nothing of its own (a std::bad_alloc from a result's
// strings or vectors aside); every outcome is a result value.
//
// Files are handled as korvex2 and korply2 handle them: only regular files
// are read, and the file written (NEW or the delta file) goes to a
// temporary file beside its name and is renamed into place only when it is
// complete and checked, so a failed or cancelled run leaves what was there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "kvx/export.h"
#include "kvx/delta_problem.hpp"
#include "kvx/header_problem.hpp"

namespace kvx {

inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 21;

// Called as the work goes on with how much of it is done, up to total; a
// last call has done == total. Returning false stops the work, which then
// ends with its kCancelled code and leaves no file behind; the answer to
// that last call is not heeded, as the work is done by then.
using Progress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// A file that apply or generate writes from files is removed when a signal
// ends the process before the file is complete (as korvex2 and korply2 do):
// each such call installs handlers for SIGINT, SIGTERM, SIGHUP, SIGPIPE and
// SIGXFSZ (ignored ones stay ignored) that remove the file, restore the
// default action and raise the signal again. A program that owns its signals
// turns this off, before its first such call: the library then leaves every
// signal's disposition as it is, and a file being written when the process
// ends stays behind beside its target as ".korply2-" or ".korvex2-" and six
// letters. On by default; it holds for the whole process.
KVX_API void setSignalCleanup(bool on);

// ------------------------------------------------------------------ apply

// How applying ended.
enum class ApplyCode : int {
    kOk,
    kOutOfMemory,
    kCantOpenKvx,
    kInvalidKvx,       // headerProblem says which rule, if a header one
    kVersionMismatch,
    kBadOldFile,       // OLD's CRC-32 is not the recorded one
    kCantOpenOld,
    kCantCreateNew,
    kNewCorrupted,     // NEW's CRC-32 differs, or the delta ran out of literals
    kSameFile,
    kCancelled,        // a stop asked for by Progress
};

// What was wrong with a compressed delta file, with kInvalidKvx.
enum class CompressedProblem : std::uint8_t {
    kNone,
    kDamaged,   // the zstd stream does not unpack, or its checksum differs
    kCutShort,  // the zstd stream ends inside a frame
    kUnsupported,  // a library built without zstd reads none
};

// Whether this library was built with zstd: without it compress is
// refused (kBadSetting) and a compressed delta fails with kUnsupported.
KVX_API bool compressionAvailable();

// A short English text for the problem ("" for kNone).
KVX_API const char* compressedProblemText(CompressedProblem problem);

struct ApplyResult {
    ApplyCode code = ApplyCode::kOk;
    HeaderProblem headerProblem = HeaderProblem::kNone;
    DeltaProblem deltaProblem = DeltaProblem::kNone;
    // With kNewCrcDiffers: NEW's CRC-32 as rebuilt, and as recorded.
    std::uint32_t rebuiltCrc = 0;
    std::uint32_t recordedCrc = 0;
    // The delta file stores one name for OLD and NEW (ignoring case): made
    // from two versions of one file, it is applied in place.
    bool sameStoredNames = false;
    // The delta was a compressed one (known once its first bytes are read),
    // and what was wrong with its stream, if that failed it.
    bool compressed = false;
    CompressedProblem compressedProblem = CompressedProblem::kNone;
    std::string path;     // the file a system error concerns
    int systemError = 0;  // that error (errno), 0 for none
    // With kOk from files: 0, or the errno of a permission-bit or date
    // setting on NEW that failed (a file system without them, say); NEW is
    // complete, checked and in place all the same, and path names it.
    int metadataError = 0;
    bool ok() const { return code == ApplyCode::kOk; }
};

// A short English text for the code ("" for kOk).
KVX_API const char* applyCodeText(ApplyCode code);

struct ApplyFiles {
    std::string delta;
    // Empty: the name stored in the delta file, looked up in the current
    // directory as korply2 does.
    std::string oldFile;
    std::string newFile;
    bool inPlace = false;  // NEW replaces OLD (with a newFile too: kSameFile)
    // Every check of a real run, NEW rebuilt and its CRC-32 tested, but
    // written nowhere (korply2 --test); newFile and inPlace are not used.
    bool checkOnly = false;
    // NEW written to this stream instead of a file (korply2 --stdout): no
    // date is set, and a CRC-32 failure is known only after every byte went
    // out (kNewCorrupted then). newFile and inPlace are not used.
    std::FILE* newStream = nullptr;
};

// NEW is what the delta's chunks make and passes when its CRC-32 is the
// recorded one, as korply2 checks it: as long as the NEW size the header
// records, or shorter for a delta whose chunks fall short of that size.
KVX_API ApplyResult apply(const ApplyFiles& files, const Progress& progress = {});
// The same with progress in about `steps` steps (1 to 1000; the call above
// takes 100, korply2 draws its bar in 10): a call before each step's
// chunks, then the last call. done counts the steps, up to total = steps;
// a delta of few chunks has fewer steps, one of many chunks up to twice as
// many (those past the total report done == total too).
KVX_API ApplyResult apply(const ApplyFiles& files, const Progress& progress, int steps);
// What applying reports as it goes, each member when set: the producer
// text as stored (any bytes), once the header has passed its checks; then
// the decoding's start, a call before each step's chunks with the steps
// done of the total (false stops, as with Progress), and its end, also after
// an early stop. korply2 draws its producer line and bar from these.
struct ApplyEvents {
    std::function<void(const std::string& producer)> producerRead;
    std::function<void()> decodingStarts;
    std::function<bool(std::uint64_t done, std::uint64_t total)> step;
    std::function<void()> decodingEnds;
};
KVX_API ApplyResult apply(const ApplyFiles& files, const ApplyEvents& events, int steps);
// NEW rebuilt into newData (replaced) from a delta file and OLD in memory.
KVX_API ApplyResult apply(std::span<const std::uint8_t> delta, std::span<const std::uint8_t> old,
                          std::vector<std::uint8_t>& newData, const Progress& progress = {});

// --------------------------------------------------------------- generate

struct GenerateSettings {
    int chunkLength = 16;     // 4 to 256; 0 with optimize: chosen for the pair
    int resyncRange = 8;      // 1 to 32: the near search looks r x 512 bytes either side
    bool forceResync = true;  // the wide search over 1/16 of OLD either side
    bool optimize = false;    // korvex2 -O: the smallest delta the planner finds
    // korvex2 -Z: the delta file compressed, a zstd stream whose content is
    // the delta file as it would be written otherwise; apply and inspect
    // take both kinds. The level is 1 to 19, or 0 for the default one.
    bool compress = false;
    int compressionLevel = 0;
};

inline constexpr int kMinCompressionLevel = 1;
inline constexpr int kMaxCompressionLevel = 19;
// Measured on real pairs: within a few percent of level 19's size, at a
// small part of -O's time even where the delta hardly compresses.
inline constexpr int kDefaultCompressionLevel = 9;

// How generating ended.
enum class GenerateCode : int {
    kOk,
    kCantOpenOld,
    kCantOpenNew,
    kCantCreateKvx,
    kNameTooLong,    // a stored name or the producer text over 255 bytes
    kBadSetting,     // a setting out of range, or a stored name no plain file name
    kCantReadOld,
    kCantReadNew,
    kCantWriteKvx,
    kKvxIsInput,     // the delta file is OLD or NEW
    kOldTooLarge,    // 4 GiB or more
    kNewTooLarge,
    kOutOfMemory,
    kCancelled,      // a stop asked for by Progress
};

struct GenerateStatistics {
    std::uint64_t notFound = 0;  // chunks of each code, the closing one included
    std::uint64_t found = 0;
    std::uint64_t follow = 0;
    std::uint64_t partial = 0;
    std::uint64_t total = 0;
    std::uint64_t deltaSize = 0;  // bytes of the delta file (before compression)
    int chunkLength = 0;          // as used (chosen, with optimize)
    std::uint64_t compressedSize = 0;  // bytes of the compressed delta file, with compress
};

struct GenerateResult {
    GenerateCode code = GenerateCode::kOk;
    std::string path;
    int systemError = 0;
    GenerateStatistics statistics;  // when ok
    bool ok() const { return code == GenerateCode::kOk; }
};

// A short English text for the code ("" for kOk).
KVX_API const char* generateCodeText(GenerateCode code);

struct GenerateFiles {
    std::string oldFile;
    std::string newFile;
    std::string delta;
};

KVX_API GenerateResult generate(const GenerateFiles& files, const GenerateSettings& settings = {},
                                const Progress& progress = {});

// Where a generation stands, for a caller that shows more than a share
// done: korvex2 draws its progress line from this.
struct GenerateProgress {
    std::uint64_t newDone = 0;     // NEW's bytes coded so far
    std::uint64_t newSize = 0;
    std::uint64_t deltaBytes = 0;  // bytes of the delta file so far
};

// The steps of a generation from files as they happen, each called when
// set, in this order.
struct GenerateEvents {
    // OLD is read and NEW opened (with optimize, planned too): the chunk
    // length the delta will use, before the delta file is created.
    std::function<void(int chunkLength)> chunkLengthKnown;
    // The delta file is created and NEW's coding begins.
    std::function<void()> encodingStarts;
    // As NEW's coding goes on; false stops the work (kCancelled).
    std::function<bool(const GenerateProgress&)> progress;
    // NEW's coding stopped before its end, on a failure or a stop; the
    // result says which.
    std::function<void()> encodingStopped;
    // NEW is coded: where it ended and the statistics, before the delta
    // file is completed and put in place, which can still fail.
    std::function<void(const GenerateProgress& end, const GenerateStatistics& statistics)> encoded;
};

// The same as generate(files, settings, progress) with the steps above in
// place of the Progress (no closing progress call: encoded ends the coding).
KVX_API GenerateResult generate(const GenerateFiles& files, const GenerateSettings& settings,
                                const GenerateEvents& events);

// The names stored in a delta made in memory, and NEW's date and time
// (a time_t; 0 stores none).
struct StoredNames {
    std::string oldName = "OLD";
    std::string newName = "NEW";
    std::int64_t newTime = 0;
};

// The names are stored upper-cased, as korvex2 stores its files' names.
// kBadSetting for a name that is no plain file name (empty, "." or "..", a
// slash, backslash, drive prefix or control character: korply2 would
// refuse the delta), kNameTooLong for one of more than 255 bytes.
KVX_API GenerateCode checkStoredNames(const StoredNames& names);

KVX_API GenerateResult generate(std::span<const std::uint8_t> old, std::span<const std::uint8_t> newData,
                                std::vector<std::uint8_t>& delta, const GenerateSettings& settings = {},
                                const Progress& progress = {}, const StoredNames& names = {});

// ---------------------------------------------------------------- inspect

struct DeltaInfo {
    // A compressed delta file: what follows is the delta file inside it,
    // unless compressedProblem says it could not be had (problem is then
    // kBadMagic).
    bool compressed = false;
    CompressedProblem compressedProblem = CompressedProblem::kNone;
    HeaderProblem problem = HeaderProblem::kNone;  // the first rule the header breaks
    bool complete = false;  // the file held the whole header (and names, when they are read)
    std::string producer;   // as stored; may hold any bytes
    std::string oldName;
    std::string newName;
    std::uint32_t oldCrc = 0;
    std::uint32_t newCrc = 0;
    std::uint32_t newSize = 0;
    std::uint32_t newTimestamp = 0;  // FAT time in the low, date in the high half
    std::uint16_t chunkLength = 0;
    std::uint32_t chunkCount = 0;
    std::uint32_t controlLength = 0;
    std::uint32_t literalOffset = 0;
    std::string version;           // the format version field, up to its NUL ("1.20")
    std::uint64_t fileSize = 0;    // bytes of the file, as stored (compressed, when it is)
    std::uint64_t contentSize = 0;  // bytes of the delta file (inside a compressed one:
                                    // as far as a reader of it reaches)
};

// Whether the bytes begin a compressed delta file (a zstd stream).
KVX_API bool isCompressed(std::span<const std::uint8_t> first);

// The header and names of a delta file in memory, checked as korply2 checks
// them; names are read only when the header passes. A compressed one is
// unpacked as korply2 unpacks it.
KVX_API DeltaInfo inspect(std::span<const std::uint8_t> delta);
// The same for a file; false when it cannot be opened or is no regular
// file (info is then left as it was).
KVX_API bool inspect(const std::string& path, DeltaInfo& info);

}  // namespace kvx
