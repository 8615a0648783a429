#include "apply_job.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "bit_reader.h"
#include "block_io.h"
#include "byte_sink.h"
#include "decoder.h"
#include "crc32.h"
#include "fat_time.h"
#include "header_check.h"
#include "file_handle.h"
#include "names.h"
#include "opened_file.h"
#include "pending_file.h"
#include "scratch_file.h"
#include "stored_names.h"

namespace korply {
namespace {

bool readText(std::FILE* file, std::size_t length, std::string& text) {
    text.assign(length, '\0');
    return std::fread(text.data(), 1, length, file) == length;
}

// The applier's code for a header that breaks a rule: another version has
// its own, every other problem makes the file invalid.
std::int16_t codeFor(kvx::HeaderProblem problem) {
    switch (problem) {
        case kvx::HeaderProblem::kNone:
            return kOk;
        case kvx::HeaderProblem::kVersionMismatch:
            return kVersionMismatch;
        default:
            return kInvalidKvx;
    }
}

}  // namespace

// The decoder's reports, handed to the job's virtual operations.
class JobObserver : public DecodeObserver {
public:
    explicit JobObserver(ApplyJob& job) : job_(job) {}
    void begin() override { job_.progressBegin(); }
    void step() override { job_.progressStep(); }
    void end() override { job_.progressEnd(); }
    bool keepGoing() override { return job_.keepGoing(); }

private:
    ApplyJob& job_;
};

std::int16_t ApplyJob::decode(std::FILE* oldStream, std::FILE* newStream, std::FILE* kvxStream) {
    OldSource old(::fileno(oldStream), kvx::regularFileSize(oldStream).value_or(0));
    return decode(old, oldStream, newStream, kvxStream);
}

// OLD as the fast decoder reads it (mapped where it can be), and as a
// stream for the reference decoder.
std::int16_t ApplyJob::decode(OldSource& old, std::FILE* oldStream, std::FILE* newStream, std::FILE* kvxStream) {
    JobObserver observer(*this);
    const DecodeOutcome outcome =
        referenceDecoder_ ? decodeReference(header_, oldStream, newStream, kvxStream, steps_, observer)
                          : decodeFast(header_, old, newStream, kvxStream, steps_, observer);
    writtenCrc_ = outcome.writtenCrc;
    return outcome.code;
}

ApplyJob::ApplyJob() { setSteps(10); }

void ApplyJob::setSteps(std::int16_t count) { steps_ = count; }

std::int16_t ApplyJob::run(const std::string& kvxName, std::string& oldName,
                           std::string& newName) {
    // A FIFO, a device or a directory is refused before anything is read.
    kvx::OpenedFile kvxOpened = kvx::openRegularFile(kvxName);
    kvx::FileHandle kvxFile = std::move(kvxOpened.file);
    if (!kvxFile) {
        return fail(kCantOpenKvx, kvxName, kvxOpened.error);
    }
    if (unpackIfCompressed(kvxFile, kvxName) != kOk || readHeader(kvxFile.get()) != kOk) {
        return errorCode_;
    }
    bool oldFoundInLowerCase = false;
    kvx::FileHandle oldFile;
    std::optional<OldSource> oldSource;
    if (openOld(oldName, oldFoundInLowerCase, oldFile, oldSource) != kOk) {
        return errorCode_;
    }
    if (output_ != nullptr) {
        return rebuildInto(oldFile, oldSource, kvxFile.get());
    }
    if (chooseNew(oldName, oldFile.get(), oldFoundInLowerCase, newName) != kOk) {
        return errorCode_;
    }
    return rebuild(oldFile, oldSource, kvxFile.get(), newName);
}

// A compressed delta file is unpacked into an anonymous scratch file in the
// temporary directory, which then stands in for it: every check and outcome
// is that of the delta file it holds. The stream is unpacked as far as a
// reader of that content can reach, so a small file that unpacks to
// gigabytes costs no more than the content it claims.
std::int16_t ApplyJob::unpackIfCompressed(kvx::FileHandle& kvxFile, const std::string& kvxName) {
    std::uint8_t first[4] = {};
    const std::size_t got = std::fread(first, 1, sizeof first, kvxFile.get());
    if (!kvx::startsCompressed({first, got})) {
        if (std::fseek(kvxFile.get(), 0, SEEK_SET) != 0) {
            return fail(kCantOpenKvx, kvxName, errno);
        }
        return kOk;
    }
    compressed_ = true;
    const std::string directory = kvx::temporaryDirectory();
    kvx::FileHandle scratch(kvx::openScratchFile(directory));
    if (!scratch) {
        return fail(kCantOpenKvx, directory, errno);
    }
    if (std::fseek(kvxFile.get(), 0, SEEK_SET) != 0) {
        return fail(kCantOpenKvx, kvxName, errno);
    }
    StreamSink sink(scratch.get());
    errno = 0;
    const kvx::UnpackResult unpacked = kvx::unpackDelta(kvxFile.get(), sink);
    if (unpacked.problem != kvx::UnpackProblem::kNone) {
        return unpackFailed(unpacked, kvxName, directory);
    }
    if (std::fflush(scratch.get()) != 0 || std::fseek(scratch.get(), 0, SEEK_SET) != 0) {
        return fail(kCantOpenKvx, directory, errno);
    }
    kvxFile = std::move(scratch);
    contentSize_ = unpacked.content;
    return kOk;
}

std::int16_t ApplyJob::unpackFailed(const kvx::UnpackResult& unpacked, const std::string& kvxName,
                                    const std::string& scratchDirectory) {
    switch (unpacked.problem) {
        case kvx::UnpackProblem::kNone:
            return kOk;
        case kvx::UnpackProblem::kDamaged:
        case kvx::UnpackProblem::kCutShort:
        case kvx::UnpackProblem::kUnsupported:
            unpackProblem_ = unpacked.problem;
            return fail(kInvalidKvx, kvxName, 0);
        case kvx::UnpackProblem::kReadError:
            return fail(kCantOpenKvx, kvxName, unpacked.error);
        case kvx::UnpackProblem::kWriteError:
            return fail(kCantOpenKvx, scratchDirectory, errno);
        case kvx::UnpackProblem::kOutOfMemory:
            return fail(kOutOfMemory);
    }
    return fail(kInvalidKvx);
}

// The header, checked before anything else is read, and the name block.
std::int16_t ApplyJob::readHeader(std::FILE* kvxFile) {
    // A short file leaves the rest of the header zero, which fails below.
    kvx::HeaderBytes bytes{};
    const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), kvxFile);
    (void)got;
    header_ = kvx::parseHeader(bytes);
    // A size that cannot be had is 0: no control stream fits in it.
    headerProblem_ =
        kvx::checkHeader(header_, contentSize_ ? *contentSize_ : kvx::regularFileSize(kvxFile).value_or(0));
    if (headerProblem_ != kvx::HeaderProblem::kNone) {
        return fail(codeFor(headerProblem_));
    }
    return readNames(kvxFile);
}

// OLD by the name given or stored, opened and checked by its CRC-32. It is
// opened and mapped once: the mapping that the CRC-32 was taken from is the
// one decoding copies from.
std::int16_t ApplyJob::openOld(std::string& oldName, bool& foundInLowerCase, kvx::FileHandle& oldFile,
                               std::optional<OldSource>& oldSource) {
    if (oldName.empty()) {
        if (!isPlainFileName(storedOldName_)) {
            deltaProblem_ = kvx::DeltaProblem::kStoredOldNameNotPlain;
            return fail(kInvalidKvx);
        }
        oldName = resolveIgnoringCase(storedOldName_);
        foundInLowerCase = oldName != storedOldName_ && oldName == lowerCased(storedOldName_);
    }
    kvx::OpenedFile opened = kvx::openRegularFile(oldName);
    kvx::FileCrc oldCrc;
    if (opened.file) {
        oldSource.emplace(::fileno(opened.file.get()), opened.size);
        oldCrc = oldSource->crc();
    } else {
        static_cast<kvx::Status&>(oldCrc) = opened;
    }
    if (oldCrc.problem == kvx::FileProblem::kOutOfMemory) {
        return fail(kOutOfMemory);
    }
    if (oldCrc.problem == kvx::FileProblem::kReadError) {
        return fail(kCantOpenOld, oldName, oldCrc.error);
    }
    // An OLD that cannot be opened or is no regular file counts as missing:
    // it fails the CRC-32 test unless the recorded one is that of no bytes,
    // and then the open below.
    if ((oldCrc.ok() ? oldCrc.value : 0) != header_.oldCrc) {
        return fail(kBadOldFile, oldName, kvx::openErrorOf(oldName));
    }
    oldFile = std::move(opened.file);
    if (!oldFile) {
        return fail(kCantOpenOld, oldName, kvx::openErrorOf(oldName));
    }
    return kOk;
}

// NEW's name: OLD's in place, else the one given or stored; never OLD.
std::int16_t ApplyJob::chooseNew(const std::string& oldName, std::FILE* oldFile, bool oldFoundInLowerCase,
                                 std::string& newName) {
    if (inPlace_) {
        newName = oldName;
        return kOk;
    }
    if (newName.empty()) {
        if (!isPlainFileName(storedNewName_)) {
            deltaProblem_ = kvx::DeltaProblem::kStoredNewNameNotPlain;
            return fail(kInvalidKvx);
        }
        newName = newNameFor(storedNewName_, oldFoundInLowerCase);
    }
    // Equal names, or one file reached by two names (a link, a directory in
    // the path): writing NEW would replace OLD.
    const auto oldId = kvx::fileIdOf(oldFile);
    const auto newId = kvx::fileIdOf(newName);
    if (kvx::equalIgnoringAsciiCase(oldName, newName) || (oldId && newId && *oldId == *newId)) {
        return fail(kSameFile);
    }
    return kOk;
}

// The header check guarantees the whole name block is in the file.
std::int16_t ApplyJob::readNames(std::FILE* kvxStream) {
    if (!readText(kvxStream, header_.producerLength, producerText_) ||
        !readText(kvxStream, header_.oldNameLength, storedOldName_) ||
        !readText(kvxStream, header_.newNameLength, storedNewName_)) {
        return fail(kInvalidKvx);
    }
    producerRead(producerText_);
    return kOk;
}

// In memory the fast decoder reads the delta file's and OLD's bytes as they
// are and collects NEW in a vector.
std::int16_t ApplyJob::runInMemory(std::span<const std::uint8_t> delta, std::span<const std::uint8_t> old,
                                   std::vector<std::uint8_t>& newData) {
    if (kvx::startsCompressed(delta)) {
        compressed_ = true;
        VectorSink unpacked;
        const kvx::UnpackResult result = kvx::unpackDelta(delta, unpacked);
        if (unpacked.failed()) {
            return fail(kOutOfMemory);
        }
        if (result.problem != kvx::UnpackProblem::kNone) {
            return unpackFailed(result, {}, {});
        }
        return runUnpacked(unpacked.bytes(), result.content, old, newData);
    }
    return runUnpacked(delta, delta.size(), old, newData);
}

// The header is checked against contentSize: a compressed delta unpacked
// only as far as a reader reaches may be counted further than kept.
std::int16_t ApplyJob::runUnpacked(std::span<const std::uint8_t> delta, std::uint64_t contentSize,
                                   std::span<const std::uint8_t> old, std::vector<std::uint8_t>& newData) {
    kvx::HeaderBytes bytes{};
    std::copy_n(delta.begin(), std::min(delta.size(), bytes.size()), bytes.begin());
    header_ = kvx::parseHeader(bytes);
    headerProblem_ = kvx::checkHeader(header_, contentSize);
    if (headerProblem_ != kvx::HeaderProblem::kNone) {
        return fail(codeFor(headerProblem_));
    }
    // The header check has put the name block, the start of the control
    // stream and the literal offset within the delta's bytes.
    const auto text = [&delta](std::size_t& at, std::size_t length) {
        const auto* from = reinterpret_cast<const char*>(delta.data() + at);
        at += length;
        return std::string(from, length);
    };
    std::size_t at = kvx::kHeaderSize;
    producerText_ = text(at, header_.producerLength);
    storedOldName_ = text(at, header_.oldNameLength);
    storedNewName_ = text(at, header_.newNameLength);
    producerRead(producerText_);
    if (kvx::crc32Block(old.data(), old.size(), 0) != header_.oldCrc) {
        return fail(kBadOldFile);
    }
    // As from a file: controlLength bytes from the end of the name block on,
    // those beyond the delta's end reading as all ones.
    kvx::BitReader control(delta.data() + at, std::min<std::size_t>(header_.controlLength, delta.size() - at));
    OldSource oldSource(old);
    LiteralSource literals(delta.subspan(header_.literalOffset));
    VectorSink sink;
    NewSink out(sink);
    JobObserver observer(*this);
    const DecodeOutcome outcome = decodeFast(header_, control, oldSource, literals, out, steps_, observer);
    writtenCrc_ = outcome.writtenCrc;
    if (outcome.code != kOk) {
        return decodingFailed(outcome.code);
    }
    if (sink.failed()) {
        return fail(kOutOfMemory);
    }
    newData = std::move(sink.bytes());
    if (writtenCrc_ != header_.newCrc) {
        deltaProblem_ = kvx::DeltaProblem::kNewCrcDiffers;
        return fail(kNewCorrupted);
    }
    return kOk;
}

// Writes NEW beside its place and puts it there only when it is complete and
// its CRC-32 is the recorded one: every failure leaves what stood under NEW's
// name (OLD itself, in place) as it was.
std::int16_t ApplyJob::rebuild(kvx::FileHandle& oldFile, std::optional<OldSource>& oldSource, std::FILE* kvxStream,
                              const std::string& newName) {
    std::FILE* const oldStream = oldFile.get();
    // A NEW created fresh takes OLD's permission bits: an executable stays
    // one.
    kvx::PendingFile newFile(newName, ".korply2", kvx::permissionsOf(oldStream));
    if (!newFile.status().ok()) {
        return fail(kCantCreateNew, newFile.failedPath(), newFile.status().error);
    }
    // Room for what decoding writes when it completes, and no more: a NEW
    // put in place holds nothing beyond its end.
    kvx::reserveRoom(newFile.stream(),
                     std::min<std::uint64_t>(header_.newSize, std::uint64_t{header_.chunkCount} * header_.chunkLength));
    errno = 0;
    const std::int16_t decoded = decode(*oldSource, oldStream, newFile.stream(), kvxStream);
    if (decoded != kOk) {
        return decodingFailed(decoded);
    }
    // A write that failed (a full disk, say) leaves any earlier NEW as it was.
    if (std::ferror(newFile.stream()) != 0) {
        return fail(kNewCorrupted, newName, errno);
    }
    if (!newFile.finish(kvx::unpackFatTime(header_.newTimestamp))) {
        return fail(kNewCorrupted, newName, newFile.status().error);
    }
    if (writtenCrc_ != header_.newCrc) {
        deltaProblem_ = kvx::DeltaProblem::kNewCrcDiffers;
        return fail(kNewCorrupted);
    }
    // Only the rename is left; it was checked to be possible before decoding.
    // OLD is closed first: Windows replaces no file that is open, and in
    // place NEW replaces OLD.
    oldSource.reset();
    oldFile.reset();
    if (!newFile.commit()) {
        return fail(kCantCreateNew, newName, newFile.status().error);
    }
    metadataError_ = newFile.metadataError();
    return kOk;
}

// Decoding stops early with kNewCorrupted only where the literal bytes run
// out.
std::int16_t ApplyJob::decodingFailed(std::int16_t code) {
    if (code == kNewCorrupted) {
        deltaProblem_ = kvx::DeltaProblem::kLiteralsRunOut;
    }
    return fail(code);
}

// NEW into the output stream: the same decoding and checks, nothing put in
// place.
std::int16_t ApplyJob::rebuildInto(kvx::FileHandle& oldFile, std::optional<OldSource>& oldSource,
                                   std::FILE* kvxStream) {
    errno = 0;
    const std::int16_t decoded = decode(*oldSource, oldFile.get(), output_, kvxStream);
    if (decoded != kOk) {
        return decodingFailed(decoded);
    }
    if (std::fflush(output_) != 0 || std::ferror(output_) != 0) {
        return fail(kNewCorrupted, {}, errno);
    }
    if (writtenCrc_ != header_.newCrc) {
        deltaProblem_ = kvx::DeltaProblem::kNewCrcDiffers;
        return fail(kNewCorrupted);
    }
    return kOk;
}

}  // namespace korply
