// ApplyJob in process: chunk decoding and the OLD cursor, header checks,
// the progress bar, NEW's date and time.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "apply_job.h"
#include "console_job.h"
#include "crc32.h"
#include "kvx_header.h"
#include "test_support.h"

namespace {

using testing_support::Bytes;
using testing_support::join;
using testing_support::DeltaBuilder;
using testing_support::patchHeader;
using testing_support::Random;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// What the job prints, kept in memory.
using Console = testing_support::MemoryStream;

// Each test builds a delta with DeltaBuilder, gets its header from testing_support::describe for
// an OLD, an expected NEW and a chunk length, appends chunk codes, writes the delta (and usually
// OLD) into a fresh Workspace and runs ApplyJob through Workspace::apply. The checks cover the
// returned code, NEW's bytes, the console text and the exact set of names left in the directory,
// which shows that no other file is left behind and that a rejected or corrupted run leaves
// new.bin absent or untouched. Table cases run under SCOPED_TRACE so that a failure names its
// case, and the decoding and progress tables run once with each decoder.
std::set<std::string> entriesOf(const TempDir& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Copies bytes [at, at + count) with no bounds check, so callers keep at + count within bytes.
Bytes slice(const Bytes& bytes, std::size_t at, std::size_t count) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
}

// count literal bytes first, first + 1, ... (mod 256).
Bytes literals(std::size_t count, std::uint8_t first) {
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The sum wraps in the cast, so literals(3, 0xFF) gives 0xFF, 0x00, 0x01.
        out[i] = static_cast<std::uint8_t>(first + i);
    }
    return out;
}

// Expected console text up to the first mark: the scale, a carriage return that sends the cursor
// back, then the bar's opening; the progress test appends one '#' per mark and a newline.
const std::string kBar = "Working: 0% |     +     | 100%\rWorking: 0% |";

// delta.kvx, old.bin and new.bin in a fresh directory, applied by one job
// with both names given.
struct Workspace {
    // Declared before the paths because members are initialized in declaration order, and the path
    // initializers call dir.file.
    TempDir dir;
    std::string kvxPath = dir.file("delta.kvx");
    std::string oldPath = dir.file("old.bin");
    std::string newPath = dir.file("new.bin");

    struct Outcome {
        int code;
        std::string output;
    };

    // Also checks that the code run returns equals what errorCode() reports afterwards, so the two
    // never disagree.
    Outcome apply(korply::ApplyJob& job, Console& console) {
        std::string oldName = oldPath;
        std::string newName = newPath;
        const int code = job.run(kvxPath, oldName, newName);
        EXPECT_EQ(code, job.errorCode());
        return {code, console.text()};
    }
    // Uses a fresh in-memory console for each run, so the output holds only this job's text.
    Outcome apply(bool referenceDecoder = false) {
        Console console;
        korply::ConsoleJob job(console.file());
        job.useReferenceDecoder(referenceDecoder);
        return apply(job, console);
    }
};

// ---------------------------------------------------------------- decoding

TEST(ApplyJobDecode, EachChunkCodeAndTheOldCursor) {
    // 0x13000 bytes, so in the short-read case Found(0x12FFC) gets only 4 bytes and the chunk's
    // other 4 keep OLD[4..8) from the chunk before; the Follow and Found(0xFFFFFF) after it read
    // nothing and repeat that chunk. In every case the script has one more chunk code than NEW's
    // data needs: a 16-byte NEW in chunks of 8 takes three Follows.
    const Bytes old = Random(41).bytes(0x13000);
    struct Case {
        const char* what;
        std::uint16_t chunkLength;
        std::function<void(DeltaBuilder&)> chunks;
        Bytes expectedNew;
    };
    const std::vector<Case> cases = {
        {"Follow takes OLD at the cursor", 8, [](DeltaBuilder& d) { d.follow().follow().follow(); },
         slice(old, 0, 16)},
        {"NotFound takes literals and leaves the cursor", 8,
         [](DeltaBuilder& d) {
             // NotFound leaves the cursor at 8, so the Follow after the literals yields
             // OLD[8..16), not OLD[16..24).
             d.follow().notFound().literal(literals(8, 0xA0)).follow().follow();
         },
         join({slice(old, 0, 8), literals(8, 0xA0), slice(old, 8, 8)})},
        {"Partial with all flags 1 keeps OLD and moves the cursor", 8,
         [](DeltaBuilder& d) {
             // Flags of 1 copy OLD at the cursor and the cursor moves by 8, so this matches two
             // Follows.
             d.partial({1, 1, 1, 1, 1, 1, 1, 1}).follow().follow();
         },
         slice(old, 0, 16)},
        {"Partial with all flags 0 takes literals and still moves the cursor", 8,
         [](DeltaBuilder& d) {
             // Even with every byte from the literal stream the cursor moves by 8, so the Follow
             // gives OLD[8..16).
             d.partial({0, 0, 0, 0, 0, 0, 0, 0}).literal(literals(8, 0xA0)).follow().follow();
         },
         join({literals(8, 0xA0), slice(old, 8, 8)})},
        {"Partial zero flags take the next literals in byte order", 8,
         [](DeltaBuilder& d) {
             // The NotFound leaves the cursor at 0, so the Partial below reads its kept bytes from
             // OLD[0..8).
             d.notFound().literal(literals(8, 0xA0));
             // Flags 1,0,1,1,0,0,1,0 keep old[0], old[2], old[3] and old[6] and fill positions 1,
             // 4, 5 and 7 with 0xB0 to 0xB3 in order.
             d.partial({1, 0, 1, 1, 0, 0, 1, 0}).literal(literals(4, 0xB0)).follow();
         },
         join({literals(8, 0xA0), Bytes{old[0], 0xB0, old[2], old[3], 0xB1, 0xB2, old[6], 0xB3}})},
        {"Found reads at its 24-bit offset and Follow continues behind it", 8,
         [](DeltaBuilder& d) { d.found(0x012345).follow().found(3).follow().follow(); },
         join({slice(old, 0x012345, 16), slice(old, 3, 16)})},
        {"a short last chunk has newSize modulo chunkLength bytes", 8,
         [](DeltaBuilder& d) {
             // NEW is 11 bytes, so the last chunk is 11 mod 8 = 3 bytes; the Partial needs 3
             // flags, and its kept middle byte is old[9] because the first Follow moved the cursor
             // to 8.
             d.follow().partial({0, 1, 0}).literal({0xC0, 0xC1}).follow();
         },
         join({slice(old, 0, 8), Bytes{0xC0, old[9], 0xC1}})},
        {"an empty NEW is the closing chunk alone", 8, [](DeltaBuilder& d) { d.follow(); },
         Bytes{}},
        {"chunks of 256 bytes", 256,
         [](DeltaBuilder& d) {
             // Found(1000) reads OLD[1000..1256) and leaves the cursor at 1256; the NotFound keeps
             // it there for the Follow.
             d.found(1000).notFound().literal(literals(256, 0)).follow().follow();
         },
         join({slice(old, 1000, 256), literals(256, 0), slice(old, 1256, 256)})},
        {"a short read leaves the rest of the chunk as the chunk before had it", 8,
         [](DeltaBuilder& d) { d.follow().found(0x12FFC).follow().found(0xFFFFFF).follow(); },
         join({slice(old, 0, 8), slice(old, 0x12FFC, 4), slice(old, 4, 4), slice(old, 0x12FFC, 4),
               slice(old, 4, 4), slice(old, 0x12FFC, 4), slice(old, 4, 4)})},
        {"chunks of 4 bytes", 4,
         [](DeltaBuilder& d) {
             // Found(0xFFFF) reads 4 bytes and the Follow continues at 0x10003, so together they
             // give 8 contiguous bytes of OLD.
             d.partial({0, 1, 1, 0}).literal({0xD0, 0xD1}).found(0xFFFF).follow().follow();
         },
         join({Bytes{0xD0, old[1], old[2], 0xD1}, slice(old, 0xFFFF, 8)})},
    };
    // Both decoders must produce the same NEW, code and directory for each script.
    for (const bool reference : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (reference ? ", reference decoder" : ""));
            Workspace ws;
            DeltaBuilder delta;
            // The header is set before the chunk codes are added.
            testing_support::describe(delta.header, old, c.expectedNew, c.chunkLength);
            c.chunks(delta);
            writeFile(ws.kvxPath, delta.build());
            writeFile(ws.oldPath, old);

            const auto outcome = ws.apply(reference);
            EXPECT_EQ(outcome.code, korply::kOk);
            EXPECT_EQ(readFile(ws.newPath), c.expectedNew);
            // Exactly these three names: a run that succeeds leaves no other file in the
            // directory.
            EXPECT_EQ(entriesOf(ws.dir),
                      (std::set<std::string>{"delta.kvx", "new.bin", "old.bin"}));
        }
    }
}

TEST(ApplyJobDecode, FewerChunksThanNewNeedsStopEarlyAndTheCrcJudges) {
    // OLD of 16 bytes in chunks of 4: five chunk codes, as used below, but the header admits only
    // 2 chunks.
    const Bytes old = Random(42).bytes(16);
    for (const bool crcOfWhatIsWritten : {false, true}) {
        SCOPED_TRACE(crcOfWhatIsWritten ? "newCrc of the 8 bytes" : "newCrc of all 16");
        Workspace ws;
        DeltaBuilder delta;
        testing_support::describe(delta.header, old, old, 4);
        if (crcOfWhatIsWritten) {
            // The CRC-32 of the first 8 bytes, which is what two chunks of 4 write.
            delta.header.newCrc = kvx::crc32Block(old.data(), 8, 0);
        }
        delta.follow().follow().follow().follow().follow();
        // The job decodes just these 2 chunks, so NEW is 8 bytes and only the CRC test decides
        // whether it is kept.
        delta.header.chunkCount = 2;
        delta.keepChunkCount = true;
        writeFile(ws.kvxPath, delta.build());
        writeFile(ws.oldPath, old);

        const auto outcome = ws.apply();
        EXPECT_EQ(outcome.code, crcOfWhatIsWritten ? korply::kOk : korply::kNewCorrupted);
        // A NEW that fails its CRC-32 test is not put in place.
        if (crcOfWhatIsWritten) {
            EXPECT_EQ(readFile(ws.newPath), slice(old, 0, 8));
        } else {
            // The failed NEW is removed as well, so new.bin does not exist afterwards.
            EXPECT_EQ(entriesOf(ws.dir), (std::set<std::string>{"delta.kvx", "old.bin"}));
        }
    }
}

// ---------------------------------------------------------------- header checks

TEST(ApplyJobHeader, HostileValuesAreRejectedBeforeOldOrNewIsTouched) {
    // A valid delta for a NEW of 24 bytes in chunks of 8 (4 chunks). OLD is
    // missing, so a header that passes the checks ends with code 6 at OLD's
    // CRC-32; one that is rejected ends with code 3 before that. NEW exists
    // and must stay as it is either way.
    const Bytes old = Random(43).bytes(24);
    struct Case {
        const char* what;
        std::function<void(kvx::KvxHeader&, std::uint32_t fileSize)> change;
        int code;
    };
    const std::vector<Case> cases = {
        {"the delta as built", [](kvx::KvxHeader&, std::uint32_t) {}, korply::kBadOldFile},
        {"chunkLength 0",
         [](kvx::KvxHeader& h, std::uint32_t) {
             // chunkCount is zeroed too, so only the chunk length can cause the rejection.
             h.chunkLength = 0;
             h.chunkCount = 0;
         },
         korply::kInvalidKvx},
        {"chunkLength 3", [](kvx::KvxHeader& h, std::uint32_t) { h.chunkLength = 3; },
         korply::kInvalidKvx},
        {"chunkLength 4", [](kvx::KvxHeader& h, std::uint32_t) { h.chunkLength = 4; },
         korply::kBadOldFile},
        {"chunkLength 256",
         [](kvx::KvxHeader& h, std::uint32_t) {
             // 24 bytes in chunks of 256 need one data chunk plus the closing code, so the header
             // stays consistent and 256 is accepted as the top length.
             h.chunkLength = 256;
             h.chunkCount = 2;
         },
         korply::kBadOldFile},
        {"chunkLength 257",
         [](kvx::KvxHeader& h, std::uint32_t) {
             // The same consistent count as the 256 case, so 257 is rejected for its length alone;
             // with 3 and 4, this brackets the accepted lengths at 4 to 256.
             h.chunkLength = 257;
             h.chunkCount = 2;
         },
         korply::kInvalidKvx},
        {"chunkLength 65535",
         [](kvx::KvxHeader& h, std::uint32_t) {
             h.chunkLength = 0xFFFF;
             h.chunkCount = 1;
         },
         korply::kInvalidKvx},
        {"chunkCount one above what NEW needs",
         [](kvx::KvxHeader& h, std::uint32_t) { h.chunkCount = 5; }, korply::kInvalidKvx},
        {"chunkCount 0xFFFFFFFF",
         [](kvx::KvxHeader& h, std::uint32_t) { h.chunkCount = 0xFFFFFFFF; }, korply::kInvalidKvx},
        {"chunkCount 4 for an empty NEW", [](kvx::KvxHeader& h, std::uint32_t) { h.newSize = 0; },
         korply::kInvalidKvx},
        {"chunkCount 0", [](kvx::KvxHeader& h, std::uint32_t) { h.chunkCount = 0; },
         korply::kBadOldFile},
        {"controlLength 0", [](kvx::KvxHeader& h, std::uint32_t) { h.controlLength = 0; },
         korply::kInvalidKvx},
        {"controlLength one short of the name block",
         [](kvx::KvxHeader& h, std::uint32_t) { h.controlLength = kvx::nameBlockEnd(h) - 1; },
         korply::kInvalidKvx},
        {"controlLength at the end of the name block: no bits for 4 chunks",
         [](kvx::KvxHeader& h, std::uint32_t) { h.controlLength = kvx::nameBlockEnd(h); },
         korply::kInvalidKvx},
        {"controlLength at the end of the name block for no chunks",
         [](kvx::KvxHeader& h, std::uint32_t) {
             // With no chunks an empty control stream suffices, so this passes where the 4-chunk
             // case above fails.
             h.controlLength = kvx::nameBlockEnd(h);
             h.chunkCount = 0;
         },
         korply::kBadOldFile},
        {"a control stream of two bits for each of 4 chunks",
         [](kvx::KvxHeader& h, std::uint32_t) { h.controlLength = kvx::nameBlockEnd(h) + 1; },
         korply::kBadOldFile},
        {"a control stream of 8 bits for 5 chunks",
         [](kvx::KvxHeader& h, std::uint32_t) {
             // 40 bytes in chunks of 8 would allow up to 6 chunks, so 5 is an accepted count, but
             // at two bits each 5 chunks need 10 bits and the stream holds 8.
             h.newSize = 40;
             h.chunkCount = 5;
         },
         korply::kInvalidKvx},
        {"a control stream of 8 bits for a NEW of 4 GiB less a byte",
         [](kvx::KvxHeader& h, std::uint32_t) {
             // The count is what expectedChunkCount gives for this size, so only the control
             // stream's 8 bits are too few.
             h.newSize = 0xFFFFFFFF;
             h.chunkCount = static_cast<std::uint32_t>(kvx::expectedChunkCount(h.newSize, h.chunkLength));
         },
         korply::kInvalidKvx},
        {"controlLength the whole file",
         [](kvx::KvxHeader& h, std::uint32_t size) { h.controlLength = size; },
         korply::kBadOldFile},
        {"controlLength one past the file",
         [](kvx::KvxHeader& h, std::uint32_t size) { h.controlLength = size + 1; },
         korply::kInvalidKvx},
        {"controlLength 0xFFFFFFFF",
         [](kvx::KvxHeader& h, std::uint32_t) { h.controlLength = 0xFFFFFFFF; },
         korply::kInvalidKvx},
        {"literalOffset at the end of the file",
         [](kvx::KvxHeader& h, std::uint32_t size) { h.literalOffset = size; },
         korply::kBadOldFile},
        {"literalOffset one past the file",
         [](kvx::KvxHeader& h, std::uint32_t size) { h.literalOffset = size + 1; },
         korply::kInvalidKvx},
        {"literalOffset 0xFFFFFFFF",
         [](kvx::KvxHeader& h, std::uint32_t) { h.literalOffset = 0xFFFFFFFF; },
         korply::kInvalidKvx},
    };
    // OLD is never written, so a header that passes every check ends with kBadOldFile and a
    // rejected one with kInvalidKvx.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Workspace ws;
        DeltaBuilder delta;
        testing_support::describe(delta.header, old, old, 8);
        delta.follow().follow().follow().follow();
        Bytes bytes = delta.build();
        // Taken before patching, so the size-relative cases refer to the delta as built.
        const auto fileSize = static_cast<std::uint32_t>(bytes.size());
        patchHeader(bytes, [&](kvx::KvxHeader& h) { c.change(h, fileSize); });
        writeFile(ws.kvxPath, bytes);
        // A NEW already present must survive both outcomes unchanged.
        writeFile(ws.newPath, testing_support::toBytes("previous NEW"));

        EXPECT_EQ(ws.apply().code, c.code);
        EXPECT_EQ(readFile(ws.newPath), testing_support::toBytes("previous NEW"));
        // No old.bin appears and no other file is created by a rejected or failed run.
        EXPECT_EQ(entriesOf(ws.dir), (std::set<std::string>{"delta.kvx", "new.bin"}));
    }
}

// ---------------------------------------------------------------- progress

TEST(ApplyJobProgress, MarksFollowTheChunkCount) {
    struct Case {
        std::uint32_t chunkCount;
        std::size_t marks;
    };
    // Up to 10 chunks every chunk gets a mark; from there on the marks fall
    // every (chunkCount - 1) / 10 chunks.
    const Case cases[] = {{0, 0},   {1, 1},   {5, 5},   {10, 10}, {11, 11},
                          {20, 20}, {21, 11}, {30, 15}, {101, 11}};
    for (const bool reference : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("chunkCount " + std::to_string(c.chunkCount) +
                         (reference ? ", reference decoder" : ""));
            Workspace ws;
            // For chunks of 4, n chunk codes describe 4 * (n - 1) bytes, the last code closing;
            // chunkCount 0 gives an empty NEW whose count is set to 0 below.
            const std::size_t newSize = c.chunkCount == 0 ? 0 : 4 * (c.chunkCount - 1);
            const Bytes old = Random(c.chunkCount).bytes(newSize);
            DeltaBuilder delta;
            testing_support::describe(delta.header, old, old, 4);
            // Traced: chunkCount 30 gives a step of (30 - 1) / 10 = 2, marks at chunks 0, 2, ...,
            // 28, so 15 marks.
            for (std::uint32_t i = 0; i < c.chunkCount; ++i) {
                delta.follow();
            }
            delta.header.chunkCount = c.chunkCount;
            delta.keepChunkCount = true;
            writeFile(ws.kvxPath, delta.build());
            writeFile(ws.oldPath, old);

            const auto outcome = ws.apply(reference);
            EXPECT_EQ(outcome.code, korply::kOk);
            EXPECT_EQ(outcome.output,
                      "KVX file produced by: test\n\n" + kBar + std::string(c.marks, '#') + "\n");
            EXPECT_EQ(readFile(ws.newPath), old);
        }
    }
}

// Records the progress hooks in call order, 'B' for begin, 'S' for each step and 'E' for end,
// instead of drawing.
class RecordingJob : public korply::ConsoleJob {
public:
    using ConsoleJob::ConsoleJob;
    std::string calls;

protected:
    void progressBegin() override { calls += 'B'; }
    void progressStep() override { calls += 'S'; }
    void progressEnd() override { calls += 'E'; }
};

TEST(ApplyJobProgress, DecodingDrawsThroughTheVirtualOperations) {
    struct Case {
        std::int16_t steps;  // 0: as constructed
        std::uint32_t chunkCount;
        const char* calls;
    };
    const Case cases[] = {
        {0, 5, "BSSSSSE"}, {0, 21, "BSSSSSSSSSSSE"}, {2, 9, "BSSSE"},  // marks at chunks 0, 4 and 8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("chunkCount " + std::to_string(c.chunkCount));
        Workspace ws;
        // Every case has a chunkCount of at least 5, so 4 * (chunkCount - 1) never wraps.
        const Bytes old = Random(44).bytes(4 * (c.chunkCount - 1));
        DeltaBuilder delta;
        testing_support::describe(delta.header, old, old, 4);
        for (std::uint32_t i = 0; i < c.chunkCount; ++i) {
            delta.follow();
        }
        writeFile(ws.kvxPath, delta.build());
        writeFile(ws.oldPath, old);

        Console console;
        RecordingJob job(console.file());
        if (c.steps != 0) {
            // A step count of 2 on 9 chunks gives marks every (9 - 1) / 2 = 4 chunks; cases with
            // steps 0 keep the constructed setting, which for 21 chunks gives 11 marks.
            job.setSteps(c.steps);
        }
        const auto outcome = ws.apply(job, console);
        EXPECT_EQ(outcome.code, korply::kOk);
        EXPECT_EQ(job.calls, c.calls);
        // The overrides replace all bar drawing, so only the producer lines reach the console.
        EXPECT_EQ(outcome.output, "KVX file produced by: test\n\n");
    }
}

// ---------------------------------------------------------------- date and time

TEST(ApplyJobTimestamp, NewGetsTheRecordedLastWriteTimeOnly) {
    const Bytes old = Random(45).bytes(40);
    const std::time_t recorded = testing_support::makeLocalTime(1999, 6, 15, 13, 45, 58);
    struct Case {
        const char* what;
        std::uint32_t newTimestamp;
        bool corruptCrc;
        bool stampExpected;
    };
    const Case cases[] = {
        {"a valid date and time", 0x26CF6DBDu, false, true},
        {"a NEW whose CRC-32 fails is not left to be dated", 0x26CF6DBDu, true, false},
        {"date word 0 leaves the time as written", 0x00006DBDu, false, false},
        {"hour 24 leaves the time as written", 0x26CFC000u, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Workspace ws;
        DeltaBuilder delta;
        // 40 bytes in chunks of 16 are 3 data chunks plus the closing code, hence four Follows.
        testing_support::describe(delta.header, old, old, 16);
        delta.header.newTimestamp = c.newTimestamp;
        if (c.corruptCrc) {
            // Flipping one bit makes NEW fail its CRC-32, so the job removes it and returns
            // kNewCorrupted.
            delta.header.newCrc ^= 1;
        }
        delta.follow().follow().follow().follow();
        writeFile(ws.kvxPath, delta.build());
        writeFile(ws.oldPath, old);

        // Read before the run; the 2-second slack below allows for clocks and file times with
        // coarse resolution.
        const std::time_t before = std::time(nullptr);
        EXPECT_EQ(ws.apply().code, c.corruptCrc ? korply::kNewCorrupted : korply::kOk);
        if (c.corruptCrc) {
            EXPECT_EQ(entriesOf(ws.dir), (std::set<std::string>{"delta.kvx", "old.bin"}));
            continue;
        }
        const auto written = std::chrono::file_clock::to_sys(std::filesystem::last_write_time(ws.newPath));
        const auto seconds = std::chrono::floor<std::chrono::seconds>(written);
        if (c.stampExpected) {
            EXPECT_EQ(std::chrono::system_clock::to_time_t(seconds), recorded);
            // The recorded stamp has whole seconds, so the written time must have no fraction
            // left.
            EXPECT_EQ((written - seconds).count(), 0);
        } else {
            // An unusable stamp leaves the modification time at the moment of writing, at or after
            // the start of the run.
            EXPECT_GE(std::chrono::system_clock::to_time_t(seconds), before - 2);
        }
        // The access time is not the recorded stamp: it stays as written.
        EXPECT_GE(testing_support::accessTime(ws.newPath), before - 2);
    }
}

}  // namespace
