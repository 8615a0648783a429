// One rebuild of NEW from a delta file and OLD.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include <string>

#include "block_io.h"
#include "compressed_delta.h"
#include "file_handle.h"
#include "header_check.h"
#include "kvx/delta_problem.hpp"
#include "kvx_header.h"

namespace korply {

// The applier's error codes; korply2 shows each with a fixed message and
// exits with the code as its status.
enum ErrorCode : std::int16_t {
    kOk = 0,
    kOutOfMemory = 1,
    kCantOpenKvx = 2,
    kInvalidKvx = 3,
    kVersionMismatch = 4,
    kBadOldFile = 6,
    kCantOpenOld = 7,
    kCantCreateNew = 8,
    kNewCorrupted = 9,
    kSameFile = 10,
    // Not korply2's: a caller of the library asked to stop (keepGoing).
    kCancelled = 12,
};

class ApplyJob {
public:
    ApplyJob();
    virtual ~ApplyJob() = default;

    ApplyJob(const ApplyJob&) = delete;
    ApplyJob& operator=(const ApplyJob&) = delete;

    void setSteps(std::int16_t count);

    // Rebuilds NEW. An empty oldName or newName is filled with the name
    // stored in the delta file. Returns 0 or an error code, which also
    // stays in errorCode().
    std::int16_t run(const std::string& kvxName, std::string& oldName, std::string& newName);

    // NEW replaces OLD: run takes OLD's name as NEW's too, and puts NEW in
    // OLD's place only once it is complete and its CRC-32 checked.
    void setInPlace(bool on) { inPlace_ = on; }

    // NEW goes to this stream instead of a file (a null device for a run
    // that only checks): no NEW name is chosen, no file is created, and a
    // CRC-32 failure is known only once every byte went out.
    void setOutput(std::FILE* stream) { output_ = stream; }

    // Rebuilds NEW into newData from a delta file and OLD in memory, with the
    // same checks and outcomes as run (no names are looked up).
    std::int16_t runInMemory(std::span<const std::uint8_t> delta, std::span<const std::uint8_t> old,
                             std::vector<std::uint8_t>& newData);

    // Decodes every chunk from the delta file at its current position (right
    // after the name block) and OLD into NEW. Returns 0, kOutOfMemory when
    // the control stream cannot be held, or kNewCorrupted at once when a
    // chunk needs a literal byte beyond the end of the delta file: the
    // chunks before it are written, that one and the rest are not.
    std::int16_t decode(std::FILE* oldStream, std::FILE* newStream, std::FILE* kvxStream);

    // Decode with the plain chunk-by-chunk decoder, the definition the fast
    // one is checked against.
    void useReferenceDecoder(bool on) { referenceDecoder_ = on; }

    std::int16_t errorCode() const { return errorCode_; }

    // After a failure that the system can explain: the file it concerns
    // and the errno (0 for failures it cannot, such as a CRC-32 mismatch).
    const std::string& failedPath() const { return failedPath_; }
    int failedErrno() const { return failedErrno_; }

    // After a successful run: 0, or the errno of a permission-bit or date
    // setting on NEW that failed. NEW is complete and in place then, with
    // the bits or the date its file system gave it; the code stays kOk.
    int metadataError() const { return metadataError_; }

    // Which rule the delta file's header broke, after kInvalidKvx or
    // kVersionMismatch from its checks (kNone otherwise).
    kvx::HeaderProblem headerProblem() const { return headerProblem_; }

    // Whether the delta was a compressed one, and after kInvalidKvx what
    // was wrong with its compressed stream (kNone: the content's header).
    bool compressed() const { return compressed_; }

    // What the delta file did wrong where its header passed, when known.
    kvx::DeltaProblem deltaProblem() const { return deltaProblem_; }
    const kvx::KvxHeader& header() const { return header_; }
    // The names the delta file stores, once its header passed.
    const std::string& storedOldName() const { return storedOldName_; }
    const std::string& storedNewName() const { return storedNewName_; }
    kvx::UnpackProblem unpackProblem() const { return unpackProblem_; }

    // CRC-32 of the bytes decode wrote to NEW, also when it stopped early.
    std::uint32_t writtenCrc() const { return writtenCrc_; }

protected:
    friend class JobObserver;

    // What a run reports as it goes; the job itself prints nothing. The
    // producer text as stored (control characters and all), once the
    // header has passed its checks; then, while decoding, a begin, steps
    // spread over the chunks (setSteps) and an end, also after an early stop.
    virtual void producerRead(const std::string& /*text*/) {}
    virtual void progressBegin() {}
    virtual void progressStep() {}
    virtual void progressEnd() {}
    // Asked after each step: false stops decoding with kCancelled.
    virtual bool keepGoing() { return true; }

private:
    std::int16_t fail(std::int16_t code) {
        errorCode_ = code;
        return code;
    }
    std::int16_t fail(std::int16_t code, const std::string& path, int error) {
        failedPath_ = path;
        failedErrno_ = error;
        return fail(code);
    }

    std::int16_t unpackIfCompressed(kvx::FileHandle& kvxFile, const std::string& kvxName);
    std::int16_t unpackFailed(const kvx::UnpackResult& unpacked, const std::string& kvxName,
                              const std::string& scratchDirectory);
    std::int16_t readHeader(std::FILE* kvxFile);
    std::int16_t runUnpacked(std::span<const std::uint8_t> delta, std::uint64_t contentSize,
                             std::span<const std::uint8_t> old, std::vector<std::uint8_t>& newData);
    std::int16_t readNames(std::FILE* kvxStream);
    std::int16_t openOld(std::string& oldName, bool& foundInLowerCase, kvx::FileHandle& oldFile,
                         std::optional<OldSource>& oldSource);
    std::int16_t chooseNew(const std::string& oldName, std::FILE* oldFile, bool oldFoundInLowerCase,
                           std::string& newName);
    std::int16_t rebuild(kvx::FileHandle& oldFile, std::optional<OldSource>& oldSource, std::FILE* kvxStream,
                         const std::string& newName);
    std::int16_t decode(OldSource& old, std::FILE* oldStream, std::FILE* newStream, std::FILE* kvxStream);
    std::int16_t rebuildInto(kvx::FileHandle& oldFile, std::optional<OldSource>& oldSource, std::FILE* kvxStream);
    std::int16_t decodingFailed(std::int16_t code);

    bool referenceDecoder_ = false;
    bool inPlace_ = false;
    std::int16_t errorCode_ = kOk;
    std::int32_t steps_ = 0;
    kvx::KvxHeader header_;
    kvx::HeaderProblem headerProblem_ = kvx::HeaderProblem::kNone;
    bool compressed_ = false;
    std::optional<std::uint64_t> contentSize_;  // a compressed delta's, as counted
    std::FILE* output_ = nullptr;
    kvx::DeltaProblem deltaProblem_ = kvx::DeltaProblem::kNone;
    kvx::UnpackProblem unpackProblem_ = kvx::UnpackProblem::kNone;
    std::string storedOldName_;
    std::string storedNewName_;
    std::string producerText_;
    std::uint32_t writtenCrc_ = 0;
    std::string failedPath_;
    int failedErrno_ = 0;
    int metadataError_ = 0;
};

}  // namespace korply
