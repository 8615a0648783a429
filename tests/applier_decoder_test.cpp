// The fast decoder must write exactly what the chunk-by-chunk reference
// decoder writes, for well-formed and for damaged delta files alike, and
// from files as from bytes in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <span>
#include <unistd.h>
#include <string>

#include "apply_job.h"
#include "bit_reader.h"
#include "byte_sink.h"
#include "console_job.h"
#include "block_io.h"
#include "crc32.h"
#include "decoder.h"
#include "file_handle.h"
#include "header_check.h"
#include "test_support.h"

namespace {

using testing_support::Bytes;
using testing_support::DeltaBuilder;
using testing_support::Random;
using testing_support::TempDir;

struct Outcome {
    std::int16_t code = -1;
    Bytes newBytes;
    std::string console;
    std::uint32_t writtenCrc = 0;  // of what decoding wrote, NEW kept or not
    bool newKept = false;
};

Outcome apply(const TempDir& dir, const Bytes& delta, bool reference) {
    const std::string kvx = dir.file("d.kvx");
    testing_support::writeFile(kvx, delta);
    std::string oldName = dir.file("old.bin");
    std::string newName = dir.file(reference ? "ref.bin" : "fast.bin");
    std::remove(newName.c_str());
    std::FILE* console = std::tmpfile();
    Outcome outcome;
    {
        korply::ConsoleJob job(console);
        job.useReferenceDecoder(reference);
        outcome.code = job.run(kvx, oldName, newName);
        outcome.writtenCrc = job.writtenCrc();
    }
    std::rewind(console);
    char block[4096];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, console)) > 0) {
        outcome.console.append(block, got);
    }
    std::fclose(console);
    if (std::FILE* f = std::fopen(newName.c_str(), "rb")) {
        std::fclose(f);
        outcome.newKept = true;
        outcome.newBytes = testing_support::readFile(newName);
    }
    return outcome;
}

// The decoder's reports as a trace ('<' begin, '.' step, '>' end); it asks
// to stop at step stopAt (counted from 1; 0 never).
class TracingObserver : public korply::DecodeObserver {
public:
    explicit TracingObserver(int stopAt) : stopAt_(stopAt) {}
    void begin() override { trace += '<'; }
    void step() override {
        trace += '.';
        ++steps_;
    }
    void end() override { trace += '>'; }
    bool keepGoing() override { return steps_ != stopAt_; }

    std::string trace;

private:
    int stopAt_;
    int steps_ = 0;
};

struct Decoded {
    std::int16_t code = -1;
    Bytes written;  // all the decoder wrote, also when it stopped early
    std::uint32_t writtenCrc = 0;
    std::string trace;
};

constexpr std::int32_t kSteps = 10;

// The reference decoder on the files apply() left in dir, read as korply2
// reads them.
Decoded decodeReferenceFromFiles(const TempDir& dir, const kvx::KvxHeader& h, int stopAt) {
    const kvx::FileHandle kvxFile(std::fopen(dir.file("d.kvx").c_str(), "rb"));
    const kvx::FileHandle oldFile(std::fopen(dir.file("old.bin").c_str(), "rb"));
    const kvx::FileHandle newFile(std::tmpfile());
    Decoded d;
    if (!kvxFile || !oldFile || !newFile || std::fseek(kvxFile.get(), static_cast<long>(kvx::nameBlockEnd(h)), SEEK_SET) != 0) {
        ADD_FAILURE() << "cannot open the files";
        return d;
    }
    TracingObserver observer(stopAt);
    const korply::DecodeOutcome outcome =
        korply::decodeReference(h, oldFile.get(), newFile.get(), kvxFile.get(), kSteps, observer);
    d.code = outcome.code;
    d.writtenCrc = outcome.writtenCrc;
    d.trace = observer.trace;
    std::rewind(newFile.get());
    std::uint8_t block[4096];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, newFile.get())) > 0) {
        d.written.insert(d.written.end(), block, block + got);
    }
    return d;
}

// The fast decoder on the same bytes in memory, as kvx::apply hands them.
Decoded decodeFastFromMemory(const Bytes& delta, const Bytes& old, const kvx::KvxHeader& h, int stopAt) {
    const std::size_t controlAt = kvx::nameBlockEnd(h);
    kvx::BitReader control(delta.data() + controlAt, std::min<std::size_t>(h.controlLength, delta.size() - controlAt));
    korply::OldSource oldSource{std::span<const std::uint8_t>(old)};
    korply::LiteralSource literals(std::span<const std::uint8_t>(delta).subspan(h.literalOffset));
    korply::VectorSink sink;
    korply::NewSink out(sink);
    TracingObserver observer(stopAt);
    const korply::DecodeOutcome outcome = korply::decodeFast(h, control, oldSource, literals, out, kSteps, observer);
    return {outcome.code, sink.bytes(), outcome.writtenCrc, observer.trace};
}

// The fast decoder over bytes in memory against the reference over files,
// run through and stopped at the second step.
void expectSameDecodingInMemory(const TempDir& dir, const Bytes& delta, const std::string& what) {
    kvx::HeaderBytes bytes{};
    std::copy_n(delta.begin(), std::min(delta.size(), bytes.size()), bytes.begin());
    const kvx::KvxHeader h = kvx::parseHeader(bytes);
    if (kvx::checkHeader(h, delta.size()) != kvx::HeaderProblem::kNone) {
        return;  // refused before decoding, from files and memory alike
    }
    const Bytes old = testing_support::readFile(dir.file("old.bin"));
    for (const int stopAt : {0, 2}) {
        const Decoded ref = decodeReferenceFromFiles(dir, h, stopAt);
        const Decoded fast = decodeFastFromMemory(delta, old, h, stopAt);
        ASSERT_EQ(ref.code, fast.code) << what << ", stop at " << stopAt;
        ASSERT_EQ(ref.written, fast.written) << what << ", stop at " << stopAt;
        ASSERT_EQ(ref.writtenCrc, fast.writtenCrc) << what << ", stop at " << stopAt;
        ASSERT_EQ(ref.trace, fast.trace) << what << ", stop at " << stopAt;
    }
}

void expectSameOutcome(const TempDir& dir, const Bytes& delta, const std::string& what) {
    const Outcome ref = apply(dir, delta, true);
    const Outcome fast = apply(dir, delta, false);
    ASSERT_EQ(ref.code, fast.code) << what;
    ASSERT_EQ(ref.console, fast.console) << what;
    ASSERT_EQ(ref.newBytes, fast.newBytes) << what;
    ASSERT_EQ(ref.writtenCrc, fast.writtenCrc) << what;
    ASSERT_EQ(ref.newKept, fast.newKept) << what;
    expectSameDecodingInMemory(dir, delta, what);
}

// A random control stream over OLD: every code, Found offsets inside and
// beyond OLD, Follow runs that cross OLD's end, literal areas of any length.
Bytes randomDelta(Random& r, const Bytes& old, const Bytes& claimedNew) {
    DeltaBuilder b;
    testing_support::describe(b.header, old, claimedNew, static_cast<std::uint16_t>(4 + r.below(253)));
    const std::uint32_t chunkLength = b.header.chunkLength;
    const std::uint64_t chunks = (claimedNew.size() + chunkLength - 1) / chunkLength + 1;
    const std::uint64_t count = r.below(5) == 0 ? r.below(chunks + 1) : chunks;
    for (std::uint64_t i = 0; i < count; ++i) {
        switch (r.below(6)) {
            case 0:
            case 1:
            case 2:
                b.follow();
                break;
            case 3: {
                std::vector<int> flags(chunkLength);
                for (int& f : flags) {
                    f = static_cast<int>(r.below(2));
                }
                b.partial(flags);
                break;
            }
            case 4:
                b.found(static_cast<std::uint32_t>(r.below(old.size() + 64)));
                break;
            default:
                b.notFound();
                break;
        }
    }
    b.literal(r.bytes(r.below(3 * chunkLength * 4 + 1)));
    return b.build();
}

TEST(FastDecoder, MatchesTheReferenceOnRandomAndDamagedFiles) {
    TempDir dir;
    Random r(4242);
    for (int round = 0; round < 60; ++round) {
        const Bytes old = r.bytes(r.below(3) == 0 ? r.below(40) : r.below(5000));
        testing_support::writeFile(dir.file("old.bin"), old);
        const Bytes claimedNew = r.bytes(r.below(4000));
        Bytes delta = randomDelta(r, old, claimedNew);
        expectSameOutcome(dir, delta, "round " + std::to_string(round));
        // The same file cut short: the literal area ends early.
        if (delta.size() > 60) {
            delta.resize(delta.size() - r.below(20));
            expectSameOutcome(dir, delta, "cut, round " + std::to_string(round));
        }
    }
}

TEST(FastDecoder, MatchesTheReferenceOnLongRuns) {
    // Runs of Follow chunks far longer than any buffer, broken by the other
    // codes, and a run that crosses OLD's end.
    TempDir dir;
    Random r(7);
    const Bytes old = r.bytes(3 << 20);
    testing_support::writeFile(dir.file("old.bin"), old);
    Bytes newBytes(old.begin(), old.begin() + (2 << 20));
    DeltaBuilder b;
    testing_support::describe(b.header, old, newBytes, 16);
    const std::uint32_t chunks = static_cast<std::uint32_t>(newBytes.size() / 16);
    for (std::uint32_t i = 0; i < chunks; ++i) {
        if (i == chunks / 2) {
            b.found(static_cast<std::uint32_t>(old.size() - 40 * 16));  // the rest runs off OLD's end
        } else if (i % 5000 == 17) {
            b.notFound().literal(r.bytes(16));
        } else {
            b.follow();
        }
    }
    b.follow();
    expectSameOutcome(dir, b.build(), "long runs");
}

TEST(FastDecoder, MatchesTheReferenceOnRunsOfOneCode) {
    // Runs of one code around the 16 chunks the decoder takes in one step,
    // ending where OLD or the literal area ends, or beyond it, with progress
    // marks falling inside them.
    TempDir dir;
    Random r(11);
    for (const bool follow : {true, false}) {
        for (const std::uint32_t run : {1u, 2u, 15u, 16u, 17u, 33u, 700u}) {
            for (const std::uint32_t shortBy : {0u, 1u, 5u, 40u}) {
                const auto chunkLength = static_cast<std::uint32_t>(4 + r.below(29));
                const Bytes old = r.bytes(follow ? run * chunkLength - std::min(shortBy, run * chunkLength) : 100);
                testing_support::writeFile(dir.file("old.bin"), old);
                const Bytes newBytes = r.bytes(run * chunkLength + r.below(chunkLength));
                DeltaBuilder b;
                testing_support::describe(b.header, old, newBytes, static_cast<std::uint16_t>(chunkLength));
                b.partial(std::vector<int>(chunkLength, 1));
                for (std::uint32_t i = 0; i < run; ++i) {
                    follow ? b.follow() : b.notFound();
                }
                b.found(3);
                b.literal(r.bytes(follow ? 0 : run * chunkLength - std::min(shortBy, run * chunkLength)));
                expectSameOutcome(dir, b.build(),
                                  std::string(follow ? "follow" : "not found") + " run " + std::to_string(run) +
                                      " short by " + std::to_string(shortBy));
            }
        }
    }
}

TEST(FastDecoder, MatchesTheReferenceAcrossItsBufferBoundaries) {
    // NEW's buffer (1 MiB) holds whole chunks only, so it is handed on
    // after bufferChunks of them, where a run of chunks is cut in two and a
    // chunk that reads short takes the bytes of the chunk before from the
    // buffer handed on. Lengths that divide 1 MiB and lengths that do not.
    constexpr std::uint32_t kBufferBytes = 1 << 20;
    TempDir dir;
    Random r(31);
    const Bytes old = r.bytes(3 << 20);
    testing_support::writeFile(dir.file("old.bin"), old);
    const auto oldSize = static_cast<std::uint32_t>(old.size());
    struct Case {
        const char* what;
        std::uint16_t chunkLength;
        // The chunks from index `at` (the first of a buffer) on, before it
        // and after it Follow chunks from where OLD's cursor stands.
        std::function<void(DeltaBuilder&, std::uint32_t at, std::uint32_t& index, Random&)> around;
    };
    const std::vector<Case> cases = {
        {"a Follow run across the boundary", 7, [](DeltaBuilder&, std::uint32_t, std::uint32_t&, Random&) {}},
        {"Found beyond OLD's end first in a buffer", 12,
         [&](DeltaBuilder& b, std::uint32_t at, std::uint32_t& index, Random&) {
             for (; index < at; ++index) {
                 b.follow();
             }
             b.found(oldSize + 100).follow().found(5);
             index += 3;
         }},
        {"Partial cut short by OLD's end first in a buffer", 16,
         [&](DeltaBuilder& b, std::uint32_t at, std::uint32_t& index, Random& random) {
             for (; index + 1 < at; ++index) {
                 b.follow();
             }
             std::vector<int> flags(16);
             for (int& f : flags) {
                 f = static_cast<int>(random.below(2));
             }
             const auto zeros = static_cast<std::size_t>(std::count(flags.begin(), flags.end(), 0));
             b.found(oldSize - 16 - 2).partial(flags).literal(random.bytes(zeros)).follow().found(0);
             index += 4;
         }},
        {"a NotFound run across the boundary", 256,
         [&](DeltaBuilder& b, std::uint32_t at, std::uint32_t& index, Random& random) {
             for (; index + 3 < at; ++index) {
                 b.follow();
             }
             for (int i = 0; i < 6; ++i) {
                 b.notFound();
             }
             b.literal(random.bytes(6 * 256));
             index += 6;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint32_t bufferChunks = kBufferBytes / c.chunkLength;
        // Two boundaries, and a last chunk short of a whole one.
        const Bytes newBytes = r.bytes(std::size_t{2} * bufferChunks * c.chunkLength + c.chunkLength * 40 + 3);
        DeltaBuilder b;
        testing_support::describe(b.header, old, newBytes, c.chunkLength);
        const auto chunks = static_cast<std::uint32_t>((newBytes.size() + c.chunkLength - 1) / c.chunkLength);
        std::uint32_t index = 0;
        for (const std::uint32_t at : {bufferChunks, 2 * bufferChunks}) {
            c.around(b, at, index, r);
        }
        for (; index < chunks; ++index) {
            b.follow();
        }
        b.follow();
        expectSameOutcome(dir, b.build(), c.what);
    }
}

// A mapped OLD that another process cuts to nothing faults on the first
// read of a block: the block is done again without the mapping, and OLD
// reads as empty from then on, exactly as the reference reads an empty OLD.
TEST(FastDecoder, ReadsAnOldCutToNothingWhileMappedAsTheReferenceReadsAnEmptyOne) {
    TempDir dir;
    Random r(41);
    const Bytes old = r.bytes(5 * 4096);
    testing_support::writeFile(dir.file("old.bin"), old);
    const Bytes newBytes = r.bytes(2070);  // the 207 chunks below
    DeltaBuilder b;
    testing_support::describe(b.header, old, newBytes, 10);
    b.follow().follow().notFound().follow().found(4000).follow().partial({1, 0, 1, 0, 0, 1, 1, 1, 1, 0});
    for (int i = 0; i < 200; ++i) {
        i % 7 == 3 ? b.notFound() : i % 11 == 5 ? b.found(static_cast<std::uint32_t>(r.below(old.size()))) : b.follow();
    }
    b.literal(r.bytes(1000));
    const Bytes delta = b.build();
    testing_support::writeFile(dir.file("d.kvx"), delta);
    kvx::HeaderBytes bytes{};
    std::copy_n(delta.begin(), bytes.size(), bytes.begin());
    const kvx::KvxHeader h = kvx::parseHeader(bytes);

    const kvx::Descriptor fd(::open(dir.file("old.bin").c_str(), O_RDONLY));
    ASSERT_TRUE(fd);
    korply::OldSource oldSource(fd.get(), old.size());
    // Windows refuses to cut short a mapped file.
    if (::truncate(dir.file("old.bin").c_str(), 0) != 0) {
        GTEST_SKIP() << "this system does not cut short a mapped file";
    }
    const std::size_t controlAt = kvx::nameBlockEnd(h);
    kvx::BitReader control(delta.data() + controlAt, std::min<std::size_t>(h.controlLength, delta.size() - controlAt));
    korply::LiteralSource literals(std::span<const std::uint8_t>(delta).subspan(h.literalOffset));
    korply::VectorSink sink;
    Decoded fast;
    {
        korply::NewSink out(sink);
        TracingObserver observer(0);
        const korply::DecodeOutcome outcome = korply::decodeFast(h, control, oldSource, literals, out, kSteps, observer);
        fast = {outcome.code, sink.bytes(), outcome.writtenCrc, observer.trace};
    }
    const Decoded ref = decodeReferenceFromFiles(dir, h, 0);
    EXPECT_TRUE(oldSource.isCutShort());
    EXPECT_EQ(fast.code, korply::kOk);
    EXPECT_EQ(fast.code, ref.code);
    EXPECT_EQ(fast.written, ref.written);
    EXPECT_EQ(fast.writtenCrc, ref.writtenCrc);
    EXPECT_EQ(fast.trace, ref.trace);
    EXPECT_EQ(fast.written.size(), newBytes.size());
}

// A control stream far too short for the chunks the header claims is
// refused before OLD is looked at (OLD is missing here, which would be 6),
// whichever decoder is chosen.
TEST(FastDecoder, AControlStreamTooShortForItsChunksIsRefusedByBoth) {
    TempDir dir;
    const Bytes delta = testing_support::tinyDeltaClaimingFourGiB();
    ASSERT_EQ(delta.size(), 69u);
    for (const bool reference : {false, true}) {
        SCOPED_TRACE(reference ? "reference" : "fast");
        const Outcome outcome = apply(dir, delta, reference);
        EXPECT_EQ(outcome.code, korply::kInvalidKvx);
        EXPECT_EQ(outcome.console, "");
        EXPECT_FALSE(outcome.newKept);
    }
}

// A chunk that needs a literal byte the file does not hold stops decoding
// there, in both decoders alike: code 9, the marks up to that chunk and the
// line end, the chunks before it written (their CRC-32), no NEW kept.
TEST(FastDecoder, StopsLikeTheReferenceWhereTheLiteralsRunOut) {
    TempDir dir;
    const Bytes old = Random(21).bytes(64);
    testing_support::writeFile(dir.file("old.bin"), old);
    const Bytes literals = Random(22).bytes(400);
    const auto take = [&](std::size_t n) { return Bytes(literals.begin(), literals.begin() + static_cast<std::ptrdiff_t>(n)); };
    const auto oldBytes = [&](std::size_t n) { return Bytes(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(n)); };
    struct Case {
        const char* what;
        std::function<void(DeltaBuilder&)> chunks;  // and their literal bytes
        std::uint32_t newSize;
        std::uint32_t stopsAt;  // index of the chunk that runs out
        Bytes written;          // what comes before it
    };
    const std::vector<Case> cases = {
        {"NotFound first, no literal area", [](DeltaBuilder& b) { b.notFound().follow(); }, 8, 0, {}},
        {"NotFound one byte short after Follow chunks",
         [&](DeltaBuilder& b) { b.follow().follow().follow().notFound().follow().literal(take(7)); }, 32, 3,
         oldBytes(24)},
        {"Partial that needs 3 bytes where 2 are left",
         [&](DeltaBuilder& b) { b.partial({0, 1, 0, 1, 1, 1, 1, 0}).follow().literal(take(2)); }, 8, 0, {}},
        {"Partial all kept, then NotFound with nothing left",
         [](DeltaBuilder& b) { b.partial(std::vector<int>(8, 1)).notFound().follow(); }, 16, 1, oldBytes(8)},
        {"a run of 40 NotFound chunks one byte short",
         [&](DeltaBuilder& b) {
             for (int i = 0; i < 40; ++i) {
                 b.notFound();
             }
             b.follow().literal(take(319));
         },
         320, 39, take(312)},
        {"Partial all replaced behind a run of NotFound chunks",
         [&](DeltaBuilder& b) {
             for (int i = 0; i < 20; ++i) {
                 b.notFound();
             }
             b.partial(std::vector<int>(8, 0)).follow().literal(take(163));
         },
         168, 20, take(160)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeltaBuilder b;
        b.header.chunkLength = 8;
        b.header.oldCrc = kvx::crc32Block(old.data(), old.size(), 0);
        b.header.newSize = c.newSize;
        c.chunks(b);
        const Bytes delta = b.build();
        const std::uint32_t interval = (b.header.chunkCount - 1) / 10;
        std::size_t marks = 0;
        for (std::uint32_t i = 0; i <= c.stopsAt; ++i) {
            marks += interval == 0 || i % interval == 0 ? 1u : 0u;
        }
        for (const bool reference : {false, true}) {
            SCOPED_TRACE(reference ? "reference" : "fast");
            const Outcome outcome = apply(dir, delta, reference);
            EXPECT_EQ(outcome.code, korply::kNewCorrupted);
            EXPECT_EQ(outcome.console, "KVX file produced by: test\n\nWorking: 0% |     +     | 100%\rWorking: 0% |" +
                                           std::string(marks, '#') + "\n");
            EXPECT_EQ(outcome.writtenCrc, kvx::crc32Block(c.written.data(), c.written.size(), 0));
            EXPECT_FALSE(outcome.newKept);
        }
        expectSameOutcome(dir, delta, c.what);
    }
}

// Over bytes in memory the sources deliver what they deliver over the same
// bytes in a file, short reads at the end included.
TEST(Sources, BytesInMemoryReadAsTheSameBytesInAFile) {
    TempDir dir;
    const std::string path = dir.file("bytes.bin");
    const Bytes bytes = Random(9).bytes(200000);
    testing_support::writeFile(path, bytes);
    const kvx::Descriptor fd(::open(path.c_str(), O_RDONLY));
    ASSERT_TRUE(fd);
    const std::span<const std::uint8_t> all(bytes);
    struct Read {
        std::uint64_t offset;
        std::size_t n;
    };
    const std::vector<Read> oldReads = {{0, 0}, {0, 100}, {199990, 20}, {200000, 1}, {250000, 5}, {1, 199999}, {5, 7}};
    korply::OldSource fromFile(fd.get(), bytes.size());
    korply::OldSource inMemory(all);
    EXPECT_EQ(inMemory.size(), fromFile.size());
    for (const Read& read : oldReads) {
        // One byte more than asked for, which must stay as it is.
        Bytes a(read.n + 1, 0xAA);
        Bytes b(read.n + 1, 0xAA);
        EXPECT_EQ(inMemory.copy(read.offset, b.data(), read.n), fromFile.copy(read.offset, a.data(), read.n))
            << read.offset << " " << read.n;
        EXPECT_EQ(a, b) << read.offset << " " << read.n;
    }
    EXPECT_EQ(inMemory.crc().value, fromFile.crc().value);

    // The literal area from some offset on: bytes in runs longer and shorter
    // than the read buffer, one at a time, and on past the end.
    for (const std::uint64_t start : {std::uint64_t{0}, std::uint64_t{12345}, std::uint64_t{bytes.size()}}) {
        korply::LiteralSource literalsFromFile(fd.get(), start, bytes.size());
        korply::LiteralSource literalsInMemory(all.subspan(start));
        ASSERT_TRUE(literalsInMemory.status().ok());
        for (const std::size_t n : {std::size_t{3}, std::size_t{0}, std::size_t{1}, std::size_t{70000},
                                    std::size_t{100}, std::size_t{150000}, std::size_t{10}}) {
            EXPECT_EQ(literalsInMemory.remaining(), literalsFromFile.remaining()) << start << " " << n;
            if (n == 1) {
                EXPECT_EQ(literalsInMemory.getByte(), literalsFromFile.getByte()) << start;
                continue;
            }
            Bytes a(n + 1, 0xAA);
            Bytes b(n + 1, 0xAA);
            EXPECT_EQ(literalsInMemory.copy(b.data(), n), literalsFromFile.copy(a.data(), n)) << start << " " << n;
            EXPECT_EQ(a, b) << start << " " << n;
        }
        EXPECT_EQ(literalsInMemory.getByte(), -1);
        EXPECT_EQ(literalsInMemory.remaining(), 0u);
    }
}

TEST(OldSource, AFileCutShortWhileMappedReadsShortInsteadOfFaulting) {
    TempDir dir;
    const std::string path = dir.file("old.bin");
    const Bytes old = Random(5).bytes(3 * 4096);
    testing_support::writeFile(path, old);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        korply::OldSource source(fd, old.size());
        std::uint8_t block[4096];
        ASSERT_EQ(source.copy(0, block, sizeof block), sizeof block);
        EXPECT_EQ(Bytes(block, block + sizeof block), Bytes(old.begin(), old.begin() + 4096));

        // Another process cuts OLD down to one page: the pages behind it
        // fault. Windows refuses to cut short a mapped file.
        if (::truncate(path.c_str(), 4096) != 0) {
            ::close(fd);
            GTEST_SKIP() << "this system does not cut short a mapped file";
        }
        EXPECT_EQ(source.copy(2 * 4096, block, sizeof block), 0u);
        EXPECT_EQ(source.copy(0, block, sizeof block), 0u);  // nothing more after that
    }
    {
        // The CRC-32 reads on with pread to where the file ends now.
        ASSERT_EQ(::truncate(path.c_str(), 3 * 4096), 0);
        korply::OldSource source(fd, old.size());
        ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
        EXPECT_EQ(source.crc().value, kvx::crc32Block(old.data(), 4096, 0));
    }
    ::close(fd);
}

// A large OLD is summed up in two halves at once (where there are two
// processors): when the file is cut short under them, in either half, the
// CRC-32 still reads on to wherever the file ends now.
TEST(OldSource, CrcInTwoHalvesOfAFileCutShortUnderIt) {
    constexpr std::size_t kMiB = 1 << 20;
    TempDir dir;
    const std::string path = dir.file("old.bin");
    const Bytes old = Random(7).bytes(8 * kMiB + 4321);
    for (const std::size_t cutTo : {old.size(), 6 * kMiB + 100, kMiB + 5, std::size_t{0}}) {
        testing_support::writeFile(path, old);
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        {
            korply::OldSource source(fd, old.size());
            if (::truncate(path.c_str(), static_cast<off_t>(cutTo)) != 0) {
                ::close(fd);
                GTEST_SKIP() << "this system does not cut short a mapped file";
            }
            const kvx::FileCrc crc = source.crc();
            EXPECT_TRUE(crc.ok()) << "cut to " << cutTo;
            EXPECT_EQ(crc.value, kvx::crc32Block(old.data(), cutTo, 0)) << "cut to " << cutTo;
        }
        ::close(fd);
    }
}

TEST(OldSource, CrcOfAFileIsTheStreamedOne) {
    TempDir dir;
    Random r(6);
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{(1 << 20) + 3}, std::size_t{4 << 20},
                                   std::size_t{(9 << 20) + 7}}) {
        const std::string path = dir.file("old.bin");
        testing_support::writeFile(path, r.bytes(size));
        const kvx::FileCrc mapped = korply::oldFileCrc(path.c_str());
        EXPECT_TRUE(mapped.ok()) << size;
        EXPECT_EQ(mapped.value, kvx::crc32File(path.c_str()).value) << size;
    }
    EXPECT_EQ(korply::oldFileCrc(dir.file("missing").c_str()).problem, kvx::FileProblem::kCantOpen);
    EXPECT_EQ(korply::oldFileCrc("/dev/null").problem, kvx::FileProblem::kNotRegular);
    EXPECT_EQ(korply::oldFileCrc("/dev/zero").problem, kvx::FileProblem::kNotRegular);
}

}  // namespace
