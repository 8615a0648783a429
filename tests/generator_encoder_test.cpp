// The chunk encoder, run in process on files in a temporary directory: the
// codes it chooses, the literal bytes, the header fields it fills, and what
// it prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "chunk_encoder.h"
#include "console_report.h"
#include "crc32.h"
#include "file_handle.h"
#include "generator_settings.h"
#include "kvx_header.h"
#include "test_support.h"

namespace {

using korvex::EncodeResult;
using korvex::GeneratorSettings;
using korvex::GeneratorState;
using testing_support::Bytes;
using testing_support::chunkCodes;
using testing_support::DecodedDelta;
using testing_support::Random;
using testing_support::TempDir;

// What the driver puts through the writer before the encoder runs: the
// header and a name block of 12 + 7 + 7 bytes, 81 bytes in all.
const std::string kProducer = "korvex2 1.21";
const std::string kOldName = "OLD.BIN";
const std::string kNewName = "NEW.BIN";
constexpr std::uint32_t kPrefix = 81;

struct Encoded {
    EncodeResult result = EncodeResult::kOk;
    GeneratorSettings settings;  // the searches as the encoder ran them
    Bytes file;
    DecodedDelta delta;
    std::string console;
    std::set<std::string> leftovers;  // entries of the delta's directory besides NEW and the delta
};

struct Options {
    GeneratorSettings settings;
    std::int64_t newSizeExtra = 0;   // claims NEW is longer than it is
    bool readOnlyDelta = false;      // the delta stream refuses writes
    bool missingDirectory = false;   // the delta's directory does not exist
    korvex::IndexPolicy indexPolicy = korvex::IndexPolicy::kWhenItPays;
};

std::string readAll(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char block[4096];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
        text.append(block, got);
    }
    return text;
}

// Sets up the run state as the driver does, runs encodeChunks, completes the
// header as the driver does, and takes the results apart.
Encoded encode(const Bytes& oldBytes, const Bytes& newBytes, const Options& options = {}) {
    TempDir dir;
    const std::string newPath = dir.file("new.bin");
    const std::string kvxPath = dir.file("delta.kvx");
    testing_support::writeFile(newPath, newBytes);
    if (options.readOnlyDelta) {
        testing_support::writeFile(kvxPath, {});
    }

    Encoded out;
    out.settings = options.settings;
    kvx::FileHandle console(std::tmpfile());
    kvx::FileHandle newFile(std::fopen(newPath.c_str(), "rb"));
    kvx::FileHandle kvxFile(std::fopen(kvxPath.c_str(), options.readOnlyDelta ? "rb" : "w+b"));
    if (!console || !newFile || !kvxFile) {
        ADD_FAILURE() << "cannot set up the encoder's files";
        return out;
    }
    {
        GeneratorState state;
        state.oldSize = oldBytes.size();
        state.oldImage.reset(new std::uint8_t[oldBytes.empty() ? 1 : oldBytes.size()]);
        if (!oldBytes.empty()) {
            std::memcpy(state.oldImage.get(), oldBytes.data(), oldBytes.size());
        }
        state.newFile = newFile.get();
        state.newSize = static_cast<std::uint64_t>(static_cast<std::int64_t>(newBytes.size()) + options.newSizeExtra);
        state.kvxFile = kvxFile.get();
        state.kvxDirectory = options.missingDirectory ? dir.file("missing") + "/" : dir.path().string() + "/";
        // Drawn as korvex2 draws them.
        std::FILE* shown = console.get();
        state.progress = [shown](const korvex::EncodeProgress& p) {
            korvex::printProgress(shown, kvx::GenerateProgress{p.newPos, p.newSize, p.deltaBytes});
            return true;
        };
        state.producer = kProducer;
        state.indexPolicy = options.indexPolicy;

        kvx::KvxHeader& header = state.header;
        header.producerLength = static_cast<std::uint8_t>(kProducer.size());
        header.oldNameLength = static_cast<std::uint8_t>(kOldName.size());
        header.newNameLength = static_cast<std::uint8_t>(kNewName.size());
        header.newSize = static_cast<std::uint32_t>(newBytes.size());
        header.chunkLength = static_cast<std::uint16_t>(options.settings.chunkLength);
        state.writer.attach(state.kvxFile);
        const kvx::HeaderBytes first = kvx::serializeHeader(header);
        state.writer.putBytes(first.data(), first.size());
        for (const std::string* text : {&kProducer, &kOldName, &kNewName}) {
            state.writer.putBytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
        }

        korvex::printWorking(shown);
        out.result = korvex::encodeChunks(state, out.settings);
        if (out.result == EncodeResult::kOk) {
            const korvex::EncodeStatistics& s = state.statistics;
            const korvex::ChunkCounts& c = s.counts;
            const kvx::GenerateStatistics counted{
                static_cast<std::uint64_t>(c.notFound), static_cast<std::uint64_t>(c.found),
                static_cast<std::uint64_t>(c.follow),   static_cast<std::uint64_t>(c.partial),
                static_cast<std::uint64_t>(c.total),    s.deltaBytes,
                0};
            korvex::printFinished(shown, {s.newSize, s.newSize, s.deltaBytes}, counted,
                                  out.settings.showStatistics == 1);
            out.settings.windowSize = state.statistics.windowSize;
            out.settings.forceResync = state.statistics.forceResync;
        }

        header.controlLength = static_cast<std::uint32_t>(state.writer.byteCount());
        state.writer.attach(nullptr);
        if (out.result == EncodeResult::kOk) {
            const kvx::HeaderBytes complete = kvx::serializeHeader(header);
            std::fseek(state.kvxFile, 0, SEEK_SET);
            std::fwrite(complete.data(), 1, complete.size(), state.kvxFile);
        }
    }
    kvxFile.reset();
    newFile.reset();
    out.console = readAll(console.get());
    out.file = testing_support::readFile(kvxPath);
    out.delta = testing_support::decodeDelta(out.file);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name != "new.bin" && name != "delta.kvx") {
            out.leftovers.insert(name);
        }
    }
    return out;
}

GeneratorSettings withChunk(std::int16_t chunkLength) {
    GeneratorSettings s;
    s.chunkLength = chunkLength;
    return s;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A chunk of OLD in which only the bytes at `keep` stay equal.
Bytes alteredExcept(const Bytes& oldChunk, std::initializer_list<std::size_t> keep) {
    Bytes out = oldChunk;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (std::find(keep.begin(), keep.end(), i) == keep.end()) {
            out[i] = static_cast<std::uint8_t>(out[i] ^ 0x5A);
        }
    }
    return out;
}

// Every successful run: the header fields the encoder fills agree with the
// stream it wrote, and the delta holds nothing else.
void expectConsistent(const Encoded& e, const Bytes& newBytes) {
    ASSERT_EQ(e.result, EncodeResult::kOk);
    const kvx::KvxHeader& h = e.delta.header;
    EXPECT_EQ(h.newCrc, kvx::crc32Block(newBytes.data(), newBytes.size(), 0));
    EXPECT_EQ(h.chunkCount, kvx::expectedChunkCount(newBytes.size(), h.chunkLength));
    EXPECT_EQ(e.delta.chunks.size(), h.chunkCount);
    EXPECT_EQ(h.literalOffset, h.controlLength);
    EXPECT_EQ(h.literalOffset, kPrefix + e.delta.control.size());
    EXPECT_TRUE(e.leftovers.empty()) << *e.leftovers.begin();
}

// ---------------------------------------------------------------------------

// OLD and NEW identical, 3200 bytes, default settings: everything follows
// except the chunk that ends exactly at OLD's end, which is not compared and
// is found by the search instead.
TEST(EncodeChunks, IdenticalPairOf3200Bytes) {
    Random random(3200);
    const Bytes old = random.bytes(3200);
    GeneratorSettings settings;
    settings.showStatistics = 1;
    const Encoded e = encode(old, old, {settings});
    expectConsistent(e, old);

    EXPECT_EQ(chunkCodes(e.delta), "F*199 @3184 F");
    EXPECT_TRUE(e.delta.literals.empty());
    EXPECT_EQ(e.delta.header.chunkCount, 201u);
    EXPECT_EQ(e.settings.windowSize, 3200);  // lowered to OLD's size
    EXPECT_EQ(e.settings.forceResync, 0);    // 3200 > 3200 / 16
    EXPECT_EQ(e.settings.chunkLength, 16);
    EXPECT_EQ(e.settings.resyncRange, 8);

    // progressInterval 18: a line before chunks 17, 35, ... 197, showing
    // the bytes written out so far (the writer's pending byte excluded).
    const std::string expected =
        "Working..."
        "\rWorking...(8%)   KVX size: 85 bytes   Rate: 31%  "
        "\rWorking...(17%)   KVX size: 89 bytes   Rate: 15%  "
        "\rWorking...(26%)   KVX size: 94 bytes   Rate: 11%  "
        "\rWorking...(35%)   KVX size: 98 bytes   Rate: 8%  "
        "\rWorking...(44%)   KVX size: 103 bytes   Rate: 7%  "
        "\rWorking...(53%)   KVX size: 107 bytes   Rate: 6%  "
        "\rWorking...(62%)   KVX size: 112 bytes   Rate: 5%  "
        "\rWorking...(71%)   KVX size: 116 bytes   Rate: 5%  "
        "\rWorking...(80%)   KVX size: 121 bytes   Rate: 4%  "
        "\rWorking...(89%)   KVX size: 125 bytes   Rate: 4%  "
        "\rWorking...(98%)   KVX size: 130 bytes   Rate: 4%  "
        "\rWorking...(100%)   KVX size: 135 bytes   Rate: 4%  \n\n"
        "Not found:        0 chunks\n"
        "    Found:        1 chunks\n"
        "   Follow:      200 chunks\n"
        "  Partial:        0 chunks\n\n"
        "    Total:      201 chunks\n\n";
    EXPECT_EQ(e.console, expected);
    EXPECT_EQ(e.file.size(), 135u);
}

// Fewer than 100 chunks: a progress line before every chunk; a percentage
// with nothing to divide by shows 0%.
TEST(EncodeChunks, ProgressBeforeEveryChunkOfAShortNew) {
    const Bytes old = testing_support::toBytes("0123456789abcdefghij");
    const Bytes neu = testing_support::toBytes("012345X7ZZZZcdefgh");
    const Encoded e = encode(old, neu, {withChunk(4)});
    expectConsistent(e, neu);
    EXPECT_EQ(chunkCodes(e.delta), "F P:1101 N @12 F*2");
    EXPECT_EQ(e.delta.literals, testing_support::toBytes("XZZZZ"));
    EXPECT_EQ(e.console,
              "Working..."
              "\rWorking...(0%)   KVX size: 80 bytes   Rate: 0%  "
              "\rWorking...(22%)   KVX size: 81 bytes   Rate: 2025%  "
              "\rWorking...(44%)   KVX size: 81 bytes   Rate: 1012%  "
              "\rWorking...(66%)   KVX size: 86 bytes   Rate: 716%  "
              "\rWorking...(88%)   KVX size: 89 bytes   Rate: 556%  "
              "\rWorking...(100%)   KVX size: 89 bytes   Rate: 494%  "
              "\rWorking...(100%)   KVX size: 91 bytes   Rate: 505%  \n\n");
}

TEST(EncodeChunks, EmptyNew) {
    Random random(5);
    const Bytes old = random.bytes(100);
    GeneratorSettings settings;
    settings.showStatistics = 1;
    const Encoded e = encode(old, {}, {settings});
    expectConsistent(e, {});
    EXPECT_EQ(chunkCodes(e.delta), "F");
    EXPECT_EQ(e.delta.control, Bytes{0x00});
    EXPECT_EQ(e.delta.header.chunkCount, 1u);
    EXPECT_EQ(e.delta.header.newCrc, 0u);
    EXPECT_EQ(e.console,
              "Working..."
              "\rWorking...(0%)   KVX size: 80 bytes   Rate: 0%  "
              "\rWorking...(100%)   KVX size: 82 bytes   Rate: 0%  \n\n"
              "Not found:        0 chunks\n"
              "    Found:        0 chunks\n"
              "   Follow:        1 chunks\n"
              "  Partial:        0 chunks\n\n"
              "    Total:        1 chunks\n\n");
}

// ---------------------------------------------------------------------------
// How single chunks are classified, and where the OLD cursor goes.

struct ClassifyCase {
    const char* name;
    Bytes old;
    Bytes neu;
    GeneratorSettings settings;
    std::string codes;
    Bytes literals;
};

std::vector<ClassifyCase> classifyCases() {
    Random random(77);
    const Bytes old64 = random.bytes(64);
    const Bytes old32 = random.bytes(32);
    const Bytes old256 = random.bytes(256);
    const Bytes old512 = random.bytes(512);
    const Bytes old200 = random.bytes(200);
    const Bytes inserted = random.bytes(32);

    std::vector<ClassifyCase> cases;
    {
        // 2 equal bytes of 16 is not more than 16 / 8: searched, not found.
        const Bytes chunk = alteredExcept(slice(old64, 0, 16), {3, 9});
        cases.push_back({"2 of 16 equal", old64, chunk, {}, "N F", chunk});
    }
    {
        const Bytes chunk = alteredExcept(slice(old64, 0, 16), {3, 9, 15});
        Bytes literals;
        for (std::size_t i = 0; i < 16; ++i) {
            if (i != 3 && i != 9 && i != 15) {
                literals.push_back(chunk[i]);
            }
        }
        cases.push_back({"3 of 16 equal", old64, chunk, {}, "P:0001000001000001 F", literals});
    }
    {
        // A short final chunk: 5 / 8 is 0, so one equal byte makes it Partial.
        const Bytes tail = alteredExcept(slice(old64, 16, 21), {2});
        const Bytes neu = concat({slice(old64, 0, 16), tail});
        cases.push_back({"short chunk, 1 equal", old64, neu, {}, "F P:00100 F",
                         Bytes{tail[0], tail[1], tail[3], tail[4]}});
    }
    {
        const Bytes tail = alteredExcept(slice(old64, 16, 21), {});
        const Bytes neu = concat({slice(old64, 0, 16), tail});
        cases.push_back({"short chunk, none equal", old64, neu, {}, "F N F", tail});
    }
    {
        // The second chunk would end exactly at OLD's end: not compared, so
        // 15 equal bytes do not make it Partial.
        const Bytes chunk = alteredExcept(slice(old32, 16, 32), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
        const Bytes neu = concat({slice(old32, 0, 16), chunk});
        cases.push_back({"chunk ending at OLD's end, one byte changed", old32, neu, {}, "F N F", chunk});
        cases.push_back({"chunk ending at OLD's end, unchanged", old32, old32, {}, "F @16 F", {}});
    }
    {
        const Bytes old8 = slice(old64, 40, 48);
        cases.push_back({"NEW identical to an OLD shorter than a chunk", old8, old8, {}, "@0 F", {}});
    }
    {
        // Inserted whole chunks are NotFound and leave the OLD cursor where
        // it was, so the rest follows again.
        const Bytes neu = concat({slice(old256, 0, 64), inserted, slice(old256, 64, 224)});
        cases.push_back({"whole chunks inserted", old256, neu, {}, "F*4 N*2 F*11", inserted});
    }
    {
        // A Found chunk moves the cursor behind the match.
        const Bytes neu = concat({slice(old512, 256, 320), slice(old512, 32, 64)});
        cases.push_back({"Found moves the cursor", old512, neu, {}, "@256 F*3 @32 F*2", {}});
    }
    {
        const Bytes neu = concat({slice(old256, 0, 64), slice(old256, 100, 116), slice(old256, 64, 96)});
        cases.push_back({"a chunk copied from later in OLD", old256, neu, {}, "F*4 @100 @64 F*2", {}});
    }
    {
        const Bytes neu = slice(old200, 0, 96);
        cases.push_back({"NEW a multiple of the chunk length", old200, neu, {}, "F*7", {}});
        cases.push_back({"chunk length 32", old200, neu, withChunk(32), "F*4", {}});
        cases.push_back({"chunk length 4", old200, slice(old200, 0, 10), withChunk(4), "F*4", {}});
    }
    {
        // The largest chunk: a flag per byte and the changed bytes in order.
        Random r(9);
        const Bytes old = r.bytes(1000);
        Bytes neu = slice(old, 0, 256);
        neu[0] = static_cast<std::uint8_t>(neu[0] ^ 1);
        neu[255] = static_cast<std::uint8_t>(neu[255] ^ 1);
        const std::string flags = "0" + std::string(254, '1') + "0";
        cases.push_back({"chunk length 256", old, neu, withChunk(256), "P:" + flags + " F", Bytes{neu[0], neu[255]}});
    }
    return cases;
}

TEST(EncodeChunks, ClassifiesChunksAndMovesTheOldCursor) {
    for (const ClassifyCase& c : classifyCases()) {
        SCOPED_TRACE(c.name);
        const Encoded e = encode(c.old, c.neu, {c.settings});
        expectConsistent(e, c.neu);
        EXPECT_EQ(chunkCodes(e.delta), c.codes);
        EXPECT_EQ(e.delta.literals, c.literals);
    }
}

// The wide search: one sixteenth of OLD on either side, made only when the
// near search missed, forced resync is on and the near window is narrower.
TEST(EncodeChunks, WideSearchOnlyWithForcedResync) {
    Random random(65536);
    const Bytes old = random.bytes(65536);  // wide half-width 4096
    GeneratorSettings narrow;
    narrow.resyncRange = 1;
    narrow.windowSize = 512;  // near region 0..1023 around NEW offset 0
    GeneratorSettings noResync = narrow;
    noResync.forceResync = 0;

    const Bytes inWide = slice(old, 5000, 5016);
    const Bytes beyondWide = slice(old, 9000, 9016);

    Encoded e = encode(old, inWide, {narrow});
    expectConsistent(e, inWide);
    EXPECT_EQ(chunkCodes(e.delta), "@5000 F");
    EXPECT_EQ(e.settings.windowSize, 512);
    EXPECT_EQ(e.settings.forceResync, 1);

    e = encode(old, inWide, {noResync});
    EXPECT_EQ(chunkCodes(e.delta), "N F");

    e = encode(old, beyondWide, {narrow});
    EXPECT_EQ(chunkCodes(e.delta), "N F");
}

// windowSize equal to wideWindow: forceResync stays 1, so progressInterval
// uses the divisor 3 (3200 / 16 / 100 * 9 / 3 = 6).
TEST(EncodeChunks, ForceResyncKeptWhenTheWindowEqualsTheWideWindow) {
    Random random(8192);
    const Bytes old = random.bytes(8192);  // wide half-width 512
    GeneratorSettings settings;
    settings.resyncRange = 1;
    settings.windowSize = 512;
    const Bytes neu = slice(old, 0, 3200);
    const Encoded e = encode(old, neu, {settings});
    expectConsistent(e, neu);
    EXPECT_EQ(chunkCodes(e.delta), "F*201");
    EXPECT_EQ(e.settings.windowSize, 512);
    EXPECT_EQ(e.settings.forceResync, 1);

    std::size_t lines = 0;
    for (std::size_t at = e.console.find('\r'); at != std::string::npos; at = e.console.find('\r', at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 201u / 6 + 1);  // every sixth chunk, and the closing line
    EXPECT_NE(e.console.find("\rWorking...(2%)   KVX size: 82 bytes   Rate: 102%  \rWorking...(5%)"),
              std::string::npos)
        << e.console;
}

// A Found offset has 24 bits: a match above 16,777,215 counts as no match,
// while Follow goes on past that offset unhindered.
TEST(EncodeChunks, MatchesBeyondTheFoundOffsetRange) {
    constexpr std::size_t kLimit = 0x1000000;  // first offset a Found chunk cannot hold
    Random random(24);
    Bytes old = random.bytes(kLimit + 4096);
    const std::size_t prefix = kLimit + 16;  // NEW follows OLD past the limit
    const std::string follows = "F*" + std::to_string(prefix / 16) + " ";

    struct Case {
        const char* name;
        std::size_t chunkAt;       // where NEW's last chunk comes from
        std::size_t copyAt;        // 0, or where a second copy goes (before NEW is made)
        std::string codes;
    };
    const Case cases[] = {
        {"match at the last codable offset", kLimit - 1, 0, follows + "@16777215 F"},
        {"match only beyond it", kLimit, 0, follows + "N F"},
        {"uncodable near match, codable one in the wide window", kLimit, 15800000, follows + "@15800000 F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes o = old;
        const Bytes chunk = slice(o, c.chunkAt, c.chunkAt + 16);
        if (c.copyAt != 0) {
            std::copy(chunk.begin(), chunk.end(), o.begin() + static_cast<std::ptrdiff_t>(c.copyAt));
        }
        const Bytes neu = concat({slice(o, 0, prefix), chunk});
        const Encoded e = encode(o, neu);
        expectConsistent(e, neu);
        EXPECT_EQ(chunkCodes(e.delta), c.codes);
    }
}

// Every way of answering the searches writes the same delta: the plain
// scan, the index the encoder chooses as it goes, and the full index behind
// a filter of NEW's chunks from the first search (NEW read ahead of the
// chunks coded, far beyond the encoder's buffer, its CRC-32 still taken in
// order). Pairs where most chunks are searched: OLD's pieces moved and
// changed, bytes OLD lacks, and both.
TEST(EncodeChunks, EveryIndexPolicyWritesTheSameDelta) {
    using korvex::IndexPolicy;
    Random random(2026);
    const Bytes old = random.bytes(200000);
    Bytes moved;
    for (std::size_t i = 0; i < 100; ++i) {
        const std::size_t at = random.below(old.size() - 3000);
        const std::size_t length = 200 + random.below(2800);
        Bytes piece = slice(old, at, at + length);
        piece[random.below(length)] ^= 0x41;
        moved.insert(moved.end(), piece.begin(), piece.end());
    }
    const Bytes unrelated = random.bytes(150000);
    const Bytes pairs[] = {moved, unrelated, concat({moved, unrelated, moved})};
    for (const Bytes& neu : pairs) {
        for (std::int16_t chunkLength : {std::int16_t{9}, std::int16_t{16}, std::int16_t{64}}) {
            SCOPED_TRACE("NEW of " + std::to_string(neu.size()) + ", chunks of " + std::to_string(chunkLength));
            Options options;
            options.settings = withChunk(chunkLength);
            options.indexPolicy = IndexPolicy::kNever;
            const Encoded plain = encode(old, neu, options);
            expectConsistent(plain, neu);
            for (IndexPolicy policy : {IndexPolicy::kWhenItPays, IndexPolicy::kAdmitting}) {
                options.indexPolicy = policy;
                const Encoded indexed = encode(old, neu, options);
                expectConsistent(indexed, neu);
                EXPECT_TRUE(indexed.file == plain.file) << "policy " << static_cast<int>(policy);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Literal bytes are staged beside the delta file, in a file nobody else can
// see, and nothing stays behind.

TEST(EncodeChunks, StagesLiteralsWithoutLeavingFiles) {
    const bool spillBefore = std::filesystem::exists("KVXTMP.$$$");
    Random random(11);
    const Bytes old = random.bytes(2000);
    const Bytes neu = random.bytes(3000);  // unrelated: every chunk stored whole
    const Encoded e = encode(old, neu);
    expectConsistent(e, neu);
    EXPECT_EQ(chunkCodes(e.delta), "N*188 F");
    EXPECT_EQ(e.delta.literals, neu);
    EXPECT_EQ(std::filesystem::exists("KVXTMP.$$$"), spillBefore);
}

TEST(EncodeChunks, ReportsReadAndWriteFailures) {
    Random random(12);
    const Bytes old = random.bytes(500);
    const Bytes neu = random.bytes(400);

    Options shortNew;
    shortNew.newSizeExtra = 16;  // NEW ends before the size measured for it
    EXPECT_EQ(encode(old, neu, shortNew).result, EncodeResult::kReadError);

    Options readOnly;
    readOnly.readOnlyDelta = true;  // the literal area cannot be appended
    EXPECT_EQ(encode(old, neu, readOnly).result, EncodeResult::kWriteError);

    Options noDirectory;
    noDirectory.missingDirectory = true;  // nowhere to stage the literal bytes
    EXPECT_EQ(encode(old, neu, noDirectory).result, EncodeResult::kWriteError);
}

}  // namespace
