// kvx::apply: korply2's rebuild as a library call.
#include <algorithm>

#include "apply_job.h"
#include "file_handle.h"
#include "kvx/kvx.hpp"
#include "names.h"
#include "opened_file.h"

namespace kvx {
namespace {

// The step count of the overloads that take none, and the cap for a given one: EventsJob clamps
// steps into 1 to kMaxSteps, so 0 becomes 1 and 5000 becomes 1000, which also keeps the value
// within the int16_t that setSteps takes.
constexpr int kSteps = 100;
constexpr int kMaxSteps = 1000;

// An ApplyJob that hands what it reports to ApplyEvents.
class EventsJob : public korply::ApplyJob {
public:
    // With closingCall, step is called once more at the end, with every
    // step done, as Progress has it.
    EventsJob(const ApplyEvents& events, int steps, bool closingCall = false)
        : events_(events), steps_(static_cast<std::uint64_t>(std::clamp(steps, 1, kMaxSteps))),
          closingCall_(closingCall) {
        setSteps(static_cast<std::int16_t>(steps_));
    }

protected:
    void producerRead(const std::string& text) override {
        if (events_.producerRead) {
            events_.producerRead(text);
        }
    }
    void progressBegin() override {
        if (events_.decodingStarts) {
            events_.decodingStarts();
        }
    }
    // done_ counts the calls, so the first call reports 0 before any chunk is decoded. A job that
    // calls this more often than steps_ times reports done == total for the extra calls, through
    // the min. Once the callback returns false it is not called again, and keepGoing passes that
    // stop on to the job.
    void progressStep() override {
        // The first step comes before the first chunk.
        if (events_.step && !stopped_) {
            stopped_ = !events_.step(std::min(done_, steps_), steps_);
        }
        ++done_;
    }
    // The closing call is made only for a Progress caller and only when no stop was asked for, and
    // its answer is dropped because the decoding is over; decodingEnds is called either way, an
    // early stop included.
    void progressEnd() override {
        if (closingCall_ && events_.step && !stopped_) {
            (void)events_.step(steps_, steps_);
        }
        if (events_.decodingEnds) {
            events_.decodingEnds();
        }
    }
    bool keepGoing() override { return !stopped_; }

private:
    // Held by reference: each apply overload builds or receives its ApplyEvents before the job and
    // keeps it alive for as long as the job lives.
    const ApplyEvents& events_;
    std::uint64_t steps_;
    bool closingCall_;
    std::uint64_t done_ = 0;
    bool stopped_ = false;
};

// Any korply code not listed here is reported as kInvalidKvx.
ApplyCode codeOf(std::int16_t code) {
    switch (code) {
        case korply::kOk:
            return ApplyCode::kOk;
        case korply::kOutOfMemory:
            return ApplyCode::kOutOfMemory;
        case korply::kCantOpenKvx:
            return ApplyCode::kCantOpenKvx;
        case korply::kInvalidKvx:
            return ApplyCode::kInvalidKvx;
        case korply::kVersionMismatch:
            return ApplyCode::kVersionMismatch;
        case korply::kBadOldFile:
            return ApplyCode::kBadOldFile;
        case korply::kCantOpenOld:
            return ApplyCode::kCantOpenOld;
        case korply::kCantCreateNew:
            return ApplyCode::kCantCreateNew;
        case korply::kNewCorrupted:
            return ApplyCode::kNewCorrupted;
        case korply::kSameFile:
            return ApplyCode::kSameFile;
        case korply::kCancelled:
            return ApplyCode::kCancelled;
        default:
            return ApplyCode::kInvalidKvx;
    }
}

// The CRC pair is filled only with kNewCrcDiffers. sameStoredNames needs a non-empty stored OLD
// name, so two empty names do not count as the same.
ApplyResult resultOf(const korply::ApplyJob& job, std::int16_t code) {
    ApplyResult result;
    result.code = codeOf(code);
    result.headerProblem = job.headerProblem();
    result.deltaProblem = job.deltaProblem();
    if (result.deltaProblem == DeltaProblem::kNewCrcDiffers) {
        result.rebuiltCrc = job.writtenCrc();
        result.recordedCrc = job.header().newCrc;
    }
    result.sameStoredNames = !job.storedOldName().empty() &&
                             equalIgnoringAsciiCase(job.storedOldName(), job.storedNewName());
    result.compressed = job.compressed();
    // kNone, and any unpack problem not listed, leave compressedProblem at kNone.
    switch (job.unpackProblem()) {
        case UnpackProblem::kDamaged:
            result.compressedProblem = CompressedProblem::kDamaged;
            break;
        case UnpackProblem::kCutShort:
            result.compressedProblem = CompressedProblem::kCutShort;
            break;
        case UnpackProblem::kUnsupported:
            result.compressedProblem = CompressedProblem::kUnsupported;
            break;
        default:
            break;
    }
    result.path = job.failedPath();
    result.systemError = job.failedErrno();
    return result;
}

ApplyResult run(EventsJob& job, const ApplyFiles& files) {
    // A given newStream takes NEW whether or not checkOnly is set. With checkOnly alone, NEW goes
    // to the null device, so every check runs but the bytes are thrown away. In both cases newFile
    // and inPlace are not looked at, and newName stays empty.
    if (files.checkOnly || files.newStream != nullptr) {
        FileHandle nowhere(files.newStream == nullptr ? openNullDevice() : nullptr);
        if (files.newStream == nullptr && !nowhere) {
            ApplyResult result;
            result.code = ApplyCode::kOutOfMemory;
            return result;
        }
        job.setOutput(files.newStream != nullptr ? files.newStream : nowhere.get());
        std::string oldName = files.oldFile;
        std::string newName;
        return resultOf(job, job.run(files.delta, oldName, newName));
    }
    // Refused before job.run, so the delta is not opened and nothing is read or written.
    if (files.inPlace && !files.newFile.empty()) {
        ApplyResult result;
        result.code = ApplyCode::kSameFile;
        return result;
    }
    job.setInPlace(files.inPlace);
    std::string oldName = files.oldFile;
    std::string newName = files.newFile;
    // The names go in as copies that the job may change; newName as it stands after the run is the
    // path a metadata error names.
    ApplyResult result = resultOf(job, job.run(files.delta, oldName, newName));
    // A permission or date failure is kept only when NEW made it into place; with any other code
    // it is 0.
    result.metadataError = result.ok() ? job.metadataError() : 0;
    if (result.metadataError != 0) {
        result.path = newName;
    }
    return result;
}

}  // namespace

const char* applyCodeText(ApplyCode code) {
    switch (code) {
        case ApplyCode::kOk:
            return "";
        case ApplyCode::kOutOfMemory:
            return "out of memory";
        case ApplyCode::kCantOpenKvx:
            return "cannot open the delta file";
        case ApplyCode::kInvalidKvx:
            return "invalid delta file";
        case ApplyCode::kVersionMismatch:
            return "delta file of another format version";
        case ApplyCode::kBadOldFile:
            return "OLD is not the file the delta was made from";
        case ApplyCode::kCantOpenOld:
            return "cannot open or read OLD";
        case ApplyCode::kCantCreateNew:
            return "cannot create NEW";
        case ApplyCode::kNewCorrupted:
            return "rebuilt NEW is corrupted";
        case ApplyCode::kSameFile:
            return "OLD and NEW are the same file";
        case ApplyCode::kCancelled:
            return "cancelled";
    }
    return "";
}

const char* deltaProblemText(DeltaProblem problem) {
    switch (problem) {
        case DeltaProblem::kNone:
            return "";
        case DeltaProblem::kStoredOldNameNotPlain:
            return "the OLD name it stores is no plain file name";
        case DeltaProblem::kStoredNewNameNotPlain:
            return "the NEW name it stores is no plain file name";
        case DeltaProblem::kLiteralsRunOut:
            return "the delta file ends before the literal bytes its chunks need (cut short?)";
        case DeltaProblem::kNewCrcDiffers:
            return "the rebuilt NEW's CRC-32 is not the recorded one";
    }
    return "";
}

const char* compressedProblemText(CompressedProblem problem) {
    switch (problem) {
        case CompressedProblem::kNone:
            return "";
        case CompressedProblem::kDamaged:
            return "compressed delta file is damaged";
        case CompressedProblem::kCutShort:
            return "compressed delta file is cut short";
        case CompressedProblem::kUnsupported:
            return "compressed delta file, and this build reads none (built without zstd)";
    }
    return "";
}

ApplyResult apply(const ApplyFiles& files, const Progress& progress) { return apply(files, progress, kSteps); }

// closingCall is true here, so a Progress gets its last done == total call; events is declared
// before job and outlives it.
ApplyResult apply(const ApplyFiles& files, const Progress& progress, int steps) {
    ApplyEvents events;
    events.step = progress;
    EventsJob job(events, steps, true);
    return run(job, files);
}

// No closing call here: decodingEnds marks the end for an ApplyEvents caller.
ApplyResult apply(const ApplyFiles& files, const ApplyEvents& events, int steps) {
    EventsJob job(events, steps);
    return run(job, files);
}

// Uses the default 100 steps with a closing call. No file is written, so there is no metadata
// error or path to fill.
ApplyResult apply(std::span<const std::uint8_t> delta, std::span<const std::uint8_t> old,
                  std::vector<std::uint8_t>& newData, const Progress& progress) {
    ApplyEvents events;
    events.step = progress;
    EventsJob job(events, kSteps, true);
    return resultOf(job, job.runInMemory(delta, old, newData));
}

}  // namespace kvx
