// kvx::generate: korvex2's delta file as a library call.
#include "fat_time.h"
#include "generation.h"
#include "kvx/kvx.hpp"
#include "stored_name.h"
#include "stored_names.h"

namespace kvx {
namespace {

using korvex::Failure;
using korvex::Generation;
using korvex::GenerationProblem;
using korvex::Step;

// The settings as korvex2's switches would set them; false for a value out
// of range.
bool configure(Generation& run, const GenerateSettings& given) {
    // chosen means the planner picks the length: chunkLength 0 passes only with optimize, so 0
    // without optimize fails the 4 to 256 check. The level is checked only when compress is set,
    // so a compressionLevel of 25 without compress passes.
    const bool chosen = given.optimize && given.chunkLength == 0;
    if ((!chosen && (given.chunkLength < 4 || given.chunkLength > 256)) || given.resyncRange < 1 ||
        given.resyncRange > 32) {
        return false;
    }
    if (given.compress && !compressionAvailable()) {
        return false;
    }
    if (given.compress && given.compressionLevel != 0 &&
        (given.compressionLevel < kMinCompressionLevel || given.compressionLevel > kMaxCompressionLevel)) {
        return false;
    }
    if (given.compress) {
        // 0 asks for the default, so with compress the level here is 1 to 19; statisticsOf reports
        // a compressed size only when this level is above 0.
        run.compressionLevel = given.compressionLevel == 0 ? kDefaultCompressionLevel : given.compressionLevel;
    }
    korvex::GeneratorSettings& settings = run.settings;
    // With chosen, 16 is written here and chunkLengthGiven is false, which leaves the length to
    // planOptimized; the length reported later is read back from settings after planning.
    settings.chunkLength = static_cast<std::int16_t>(chosen ? 16 : given.chunkLength);
    settings.resyncRange = static_cast<std::int16_t>(given.resyncRange);
    // The near search's reach in bytes either side: the default range of 8 gives 4096, and the
    // largest range, 32, gives 16384, which still fits an int16_t.
    settings.windowSize = static_cast<std::int16_t>(given.resyncRange * 512);
    settings.forceResync = given.forceResync ? 1 : 0;
    run.optimize = given.optimize;
    run.chunkLengthGiven = !chosen;
    run.state.producer = korvex::kProducerText;
    return true;
}

// Only the code is set; path, systemError and statistics stay at their defaults.
GenerateResult refused(GenerateCode code) {
    GenerateResult result;
    result.code = code;
    return result;
}

// A problem outside this list is reported as kCantWriteKvx.
GenerateCode codeOf(GenerationProblem problem) {
    switch (problem) {
        case GenerationProblem::kCantOpenOld:
            return GenerateCode::kCantOpenOld;
        case GenerationProblem::kCantOpenNew:
            return GenerateCode::kCantOpenNew;
        case GenerationProblem::kCantCreateKvx:
            return GenerateCode::kCantCreateKvx;
        case GenerationProblem::kNameTooLong:
            return GenerateCode::kNameTooLong;
        case GenerationProblem::kCantReadOld:
            return GenerateCode::kCantReadOld;
        case GenerationProblem::kCantReadNew:
            return GenerateCode::kCantReadNew;
        case GenerationProblem::kCantWriteKvx:
            return GenerateCode::kCantWriteKvx;
        case GenerationProblem::kKvxIsInput:
            return GenerateCode::kKvxIsInput;
        case GenerationProblem::kOldTooLarge:
            return GenerateCode::kOldTooLarge;
        case GenerationProblem::kNewTooLarge:
            return GenerateCode::kNewTooLarge;
        case GenerationProblem::kOutOfMemory:
            return GenerateCode::kOutOfMemory;
        case GenerationProblem::kCancelled:
            return GenerateCode::kCancelled;
    }
    return GenerateCode::kCantWriteKvx;
}

// The lambda holds progress by reference, so these events are used only within the generate call
// that owns it; NEW's position and size become done and total.
korvex::GenerationEvents eventsFor(const Progress& progress) {
    korvex::GenerationEvents events;
    if (progress) {
        events.progress = [&progress](const korvex::EncodeProgress& p) { return progress(p.newPos, p.newSize); };
    }
    return events;
}

// encodingStopped is passed on as the engine's failure event. chunkLengthKnown and encoded are not
// handed over, because generate calls them itself between the engine's steps.
korvex::GenerationEvents eventsFor(const GenerateEvents& given) {
    korvex::GenerationEvents events;
    events.encodingStarts = given.encodingStarts;
    events.encodingFailed = given.encodingStopped;
    if (given.progress) {
        events.progress = [&given](const korvex::EncodeProgress& p) {
            return given.progress({p.newPos, p.newSize, p.deltaBytes});
        };
    }
    return events;
}

// chunkLength is read from settings, so with planning it is the length the planner chose;
// compressedSize is the written size only when a compression level was set, and 0 otherwise.
GenerateStatistics statisticsOf(const Generation& run) {
    const korvex::EncodeStatistics& s = run.state.statistics;
    return {static_cast<std::uint64_t>(s.counts.notFound), static_cast<std::uint64_t>(s.counts.found),
            static_cast<std::uint64_t>(s.counts.follow),   static_cast<std::uint64_t>(s.counts.partial),
            static_cast<std::uint64_t>(s.counts.total),    s.deltaBytes,
            run.settings.chunkLength,
            run.compressionLevel > 0 ? run.writtenSize : 0};
}

// On a failure only code, path and systemError are filled. On success the statistics are taken,
// and a given Progress gets one closing call whose answer is dropped.
GenerateResult resultOf(const Generation& run, const Step& failed, const Progress& progress) {
    GenerateResult result;
    if (failed) {
        result.code = codeOf(failed->problem);
        result.path = failed->path;
        result.systemError = failed->error;
        return result;
    }
    result.statistics = statisticsOf(run);
    if (progress) {
        (void)progress(run.state.newSize, run.state.newSize);
    }
    return result;
}

// Stored as korvex2 stores them: the last component, upper-cased.
void storeNames(Generation& run, const GenerateFiles& files) {
    run.storedOld = korvex::storedNameOf(files.oldFile);
    run.storedNew = korvex::storedNameOf(files.newFile);
}

}  // namespace

const char* generateCodeText(GenerateCode code) {
    switch (code) {
        case GenerateCode::kOk:
            return "";
        case GenerateCode::kCantOpenOld:
            return "cannot open OLD";
        case GenerateCode::kCantOpenNew:
            return "cannot open NEW";
        case GenerateCode::kCantCreateKvx:
            return "cannot create the delta file";
        case GenerateCode::kNameTooLong:
            return "name too long to store (over 255 bytes)";
        case GenerateCode::kBadSetting:
            return "setting out of range, or a stored name that is no plain file name";
        case GenerateCode::kCantReadOld:
            return "cannot read OLD";
        case GenerateCode::kCantReadNew:
            return "cannot read NEW";
        case GenerateCode::kCantWriteKvx:
            return "cannot write the delta file";
        case GenerateCode::kKvxIsInput:
            return "the delta file is OLD or NEW";
        case GenerateCode::kOldTooLarge:
            return "OLD too large (4 GiB or more)";
        case GenerateCode::kNewTooLarge:
            return "NEW too large (4 GiB or more)";
        case GenerateCode::kOutOfMemory:
            return "out of memory";
        case GenerateCode::kCancelled:
            return "cancelled";
    }
    return "";
}

// The Progress is driven through GenerateEvents. Each coding step reports NEW's bytes done of its
// size, and encoded records NEW's size, so that the closing call is made only once the delta file
// is in place.
GenerateResult generate(const GenerateFiles& files, const GenerateSettings& settings, const Progress& progress) {
    GenerateEvents events;
    std::uint64_t newSize = 0;
    if (progress) {
        events.progress = [&progress](const GenerateProgress& p) { return progress(p.newDone, p.newSize); };
        events.encoded = [&newSize](const GenerateProgress& end, const GenerateStatistics&) { newSize = end.newSize; };
    }
    GenerateResult result = generate(files, settings, events);
    if (result.ok() && progress) {
        (void)progress(newSize, newSize);
    }
    return result;
}

GenerateResult generate(const GenerateFiles& files, const GenerateSettings& settings, const GenerateEvents& events) {
    Generation run;
    if (!configure(run, settings)) {
        return refused(GenerateCode::kBadSetting);
    }
    storeNames(run, files);
    // Each step runs only when no earlier step failed, and the first failure is carried to the
    // end. The stored names are checked before OLD is read, and OLD is read before NEW is opened.
    Step failed = korvex::checkStoredTexts(run);
    failed = failed ? failed : korvex::readOldFile(run, files.oldFile);
    failed = failed ? failed : korvex::openNewFile(run, files.newFile);
    // This reads as (failed || !optimize) ? failed : plan, so planning runs only with optimize and
    // no failure; chunkLengthKnown then sees the planned length, before the delta file exists.
    failed = failed || !run.optimize ? failed : korvex::planOptimized(run);
    if (!failed && events.chunkLengthKnown) {
        events.chunkLengthKnown(run.settings.chunkLength);
    }
    failed = failed ? failed : korvex::createDeltaFile(run, files.delta);
    failed = failed ? failed : korvex::writeDelta(run, eventsFor(events));
    // encoded comes after the coding but before finishDeltaFile, so a caller can see statistics
    // for a delta that then fails to be put in place; NEW's size is given as both done and size.
    if (!failed && events.encoded) {
        const korvex::EncodeStatistics& coded = run.state.statistics;
        events.encoded({coded.newSize, coded.newSize, coded.deltaBytes}, statisticsOf(run));
    }
    failed = failed ? failed : korvex::finishDeltaFile(run);
    // An empty Progress is passed, so no closing call is made here; the Progress overload above
    // makes its own.
    return resultOf(run, failed, {});
}

GenerateCode checkStoredNames(const StoredNames& names) {
    // OLD's name is checked before NEW's, and plainness before length: a 300-byte name that holds
    // a slash gives kBadSetting, not kNameTooLong.
    for (const std::string* name : {&names.oldName, &names.newName}) {
        if (!korply::isPlainFileName(*name)) {
            return GenerateCode::kBadSetting;
        }
        if (name->size() > 255) {
            return GenerateCode::kNameTooLong;
        }
    }
    return GenerateCode::kOk;
}

GenerateResult generate(std::span<const std::uint8_t> old, std::span<const std::uint8_t> newData,
                        std::vector<std::uint8_t>& delta, const GenerateSettings& settings, const Progress& progress,
                        const StoredNames& names) {
    Generation run;
    if (!configure(run, settings)) {
        return refused(GenerateCode::kBadSetting);
    }
    if (const GenerateCode code = checkStoredNames(names); code != GenerateCode::kOk) {
        return refused(code);
    }
    run.storedOld = korvex::storedNameOf(names.oldName);
    run.storedNew = korvex::storedNameOf(names.newName);
    // A newTime of 0 stores no date and time; any other value is packed into the FAT form that the
    // header keeps.
    run.newTimestamp = names.newTime != 0 ? packFatTime(static_cast<std::time_t>(names.newTime)) : 0;
    Step failed = korvex::checkStoredTexts(run);
    // The buffers take the place of reading OLD and opening NEW. This path has no events, only the
    // Progress passed to writeDelta and resultOf.
    failed = failed ? failed : korvex::takeOld(run, old);
    failed = failed ? failed : korvex::takeNew(run, newData);
    failed = failed || !run.optimize ? failed : korvex::planOptimized(run);
    failed = failed ? failed : korvex::createDeltaInMemory(run);
    failed = failed ? failed : korvex::writeDelta(run, eventsFor(progress));
    failed = failed ? failed : korvex::finishDeltaInMemory(run, delta);
    return resultOf(run, failed, progress);
}

}  // namespace kvx
