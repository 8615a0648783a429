// Compressed delta files: korvex2 -Z and the library write a zstd stream
// whose content is the plain delta file; korply2, apply and inspect take
// either kind, and every damaged, cut or odd stream ends with a code, a
// reason and nothing left on disk.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "byte_sink.h"
#include "compressed_delta.h"
#include "kvx/kvx.hpp"
#include "kvx_header.h"
#include "test_support.h"

namespace {

using testing_support::Bytes;
using testing_support::cut;
using testing_support::join;
using testing_support::lastLine;
using testing_support::namesIn;
using testing_support::Random;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFile;

// The zstd frame magic number as it appears on disk (little-endian); startsWithMagic uses it to
// tell a compressed delta from a plain one.
constexpr std::uint8_t kZstdMagic[] = {0x28, 0xB5, 0x2F, 0xFD};

// Runs korvex2 with the temporary directory as its working directory, so relative names in args
// such as "old.bin" resolve inside dir; korply below does the same for korply2.
RunResult korvex(const TempDir& dir, std::vector<std::string> args) {
    return testing_support::runProgram(testing_support::korvex2Path(), args, dir.path().string());
}

RunResult korply(const TempDir& dir, std::vector<std::string> args) {
    return testing_support::runProgram(testing_support::korply2Path(), args, dir.path().string());
}

// What any zstd decompressor makes of the bytes (every frame, one after
// another); empty with ok false when they do not decompress.
Bytes zstdDecompress(const Bytes& compressed, bool& ok) {
    ok = false;
    ZSTD_DCtx* context = ZSTD_createDCtx();
    Bytes out;
    Bytes buffer(ZSTD_DStreamOutSize());
    ZSTD_inBuffer input{compressed.data(), compressed.size(), 0};
    // Starting at 1 makes the loop run at least once. ZSTD_decompressStream returns 0 only when a
    // frame has been fully decoded and flushed, so the loop goes on until all input is consumed
    // and the last frame has ended.
    std::size_t last = 1;
    while (input.pos < input.size || last != 0) {
        ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
        last = ZSTD_decompressStream(context, &output, &input);
        // The second test catches a stream that stops in the middle of a frame: the input is used
        // up, nothing more comes out, and the frame is still unfinished. Without it the loop would
        // spin forever on a cut stream.
        if (ZSTD_isError(last) != 0 || (output.pos == 0 && input.pos == input.size && last != 0)) {
            ZSTD_freeDCtx(context);
            return {};
        }
        // A single call may fill only part of the buffer, so only output.pos bytes are appended.
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(output.pos));
    }
    ZSTD_freeDCtx(context);
    ok = true;
    return out;
}

Bytes zstdCompress(const Bytes& content, int level = 3) {
    // ZSTD_compressBound is the worst-case size of the frame, so the one-shot call always has
    // room. On a zstd error the result is resized to empty.
    Bytes out(ZSTD_compressBound(content.size()));
    const std::size_t got = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), level);
    out.resize(ZSTD_isError(got) != 0 ? 0 : got);
    return out;
}

bool startsWithMagic(const Bytes& bytes) {
    // Checks the size before comparing, so inputs shorter than four bytes are never read past
    // their end.
    return bytes.size() >= 4 && std::equal(kZstdMagic, kZstdMagic + 4, bytes.begin());
}

// OLD and an edited NEW with repeats, so that every level has work to do.
struct Pair {
    Bytes old;
    Bytes neu;
};

// Same seed, same pair. An OLD byte is random when below(4) gives 0; otherwise it is a byte of a
// 64-byte word pattern XORed with i/4096, so each 4096-byte block differs. For example, i = 8200
// takes word byte 8 (8200 % 64) XOR 2 (8200 / 4096).
Pair editedPair(std::uint64_t seed, std::size_t size) {
    Random random(seed);
    Pair pair;
    const Bytes words = random.bytes(64);
    for (std::size_t i = 0; i < size; ++i) {
        pair.old.push_back(random.below(4) == 0 ? static_cast<std::uint8_t>(random.next())
                                                : words[i % words.size()] ^ static_cast<std::uint8_t>(i / 4096));
    }
    pair.neu = pair.old;
    // Forty single-byte overwrites at random positions; they may hit the same spot more than once.
    for (int edit = 0; edit < 40; ++edit) {
        const std::size_t at = random.below(pair.neu.size());
        pair.neu[at] = static_cast<std::uint8_t>(random.next());
    }
    // Inserting the 64 word bytes at size/3 shifts everything after it, so the delta must match
    // moved data and not only data edited in place.
    pair.neu.insert(pair.neu.begin() + static_cast<std::ptrdiff_t>(size / 3), words.begin(), words.end());
    return pair;
}

// ---------------------------------------------------------------------------
// Through the programs.

struct GoodCase {
    const char* name;
    std::vector<std::string> compressSwitches;  // with -Z in some spelling
    std::vector<std::string> plainSwitches;     // the same without it
};

// Each spelling of -Z (upper or lower case, slash form, attached level) must produce a zstd stream
// that decompresses to exactly the plain delta made with the same remaining switches. Applying
// either one must then give identical results.
TEST(CompressedProgram, EachKindIsTheZstdStreamOfThePlainDeltaAndRebuildsNew) {
    const GoodCase cases[] = {
        {"default level", {"-Z"}, {}},
        {"lowest level", {"-Z1"}, {}},
        {"highest level", {"-z19"}, {}},
        {"slash form", {"/Z5"}, {}},
        {"with -O", {"-O", "-Z"}, {"-O"}},
        {"with -O and -C", {"-Z3", "-O", "-C32"}, {"-O", "-C32"}},
        {"with the usage's switches", {"-Z", "-O", "-C8", "-R4", "-S"}, {"-O", "-C8", "-R4", "-S"}},
    };
    TempDir dir;
    const Pair pair = editedPair(11, 300000);
    writeFile(dir.file("old.bin"), pair.old);
    writeFile(dir.file("new.bin"), pair.neu);
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.compressSwitches;
        // The output names are the same in every case, so each case overwrites the previous one's
        // deltas.
        args.insert(args.end(), {"old.bin", "new.bin", "z.kvx"});
        const RunResult made = korvex(dir, args);
        ASSERT_EQ(made.exitCode, 0) << made.output << made.errors;
        args = c.plainSwitches;
        args.insert(args.end(), {"old.bin", "new.bin", "plain.kvx"});
        ASSERT_EQ(korvex(dir, args).exitCode, 0);

        const Bytes compressed = readFile(dir.file("z.kvx"));
        const Bytes plain = readFile(dir.file("plain.kvx"));
        ASSERT_TRUE(startsWithMagic(compressed));
        bool ok = false;
        EXPECT_EQ(zstdDecompress(compressed, ok), plain);
        EXPECT_TRUE(ok);
        EXPECT_LT(compressed.size(), plain.size());
        // The size line before the last one, which stays korvex2's own.
        const std::string expected = "Compressed: " + std::to_string(compressed.size()) + " bytes (" +
                                     std::to_string(compressed.size() * 100 / plain.size()) + "% of the KVX file)";
        EXPECT_NE(made.output.find(expected + "\n<Done!>\n"), std::string::npos) << made.output;

        // Rebuilt as from the plain delta: the same bytes, date and output.
        std::filesystem::remove(dir.file("rebuilt.bin"));
        std::filesystem::remove(dir.file("from-plain.bin"));
        const RunResult applied = korply(dir, {"z.kvx", "old.bin", "rebuilt.bin"});
        const RunResult appliedPlain = korply(dir, {"plain.kvx", "old.bin", "from-plain.bin"});
        EXPECT_EQ(applied.exitCode, 0) << applied.output << applied.errors;
        // Standard output must match byte for byte, so the compressed path adds no lines of its
        // own.
        EXPECT_EQ(applied.output, appliedPlain.output);
        EXPECT_EQ(readFile(dir.file("rebuilt.bin")), pair.neu);
        // NEW's modification time must equal the one from the plain delta's run.
        EXPECT_EQ(std::filesystem::last_write_time(dir.file("rebuilt.bin")),
                  std::filesystem::last_write_time(dir.file("from-plain.bin")));
    }
}

TEST(CompressedProgram, LevelOutOfRangeIsRefusedBeforeAnyWork) {
    TempDir dir;
    writeFile(dir.file("old.bin"), {1, 2, 3});
    writeFile(dir.file("new.bin"), {1, 2, 4});
    // 0 and 20 lie just outside 1-19. "-Z-1" parses as -1, and "-Zx" is not a number and is
    // reported as 0.
    for (const char* level : {"-Z0", "-Z20", "-Z-1", "-Zx"}) {
        SCOPED_TRACE(level);
        const RunResult run = korvex(dir, {level, "old.bin", "new.bin", "d.kvx"});
        EXPECT_EQ(run.exitCode, 5);
        const std::string value = std::string(level).substr(2);
        // For example, "-Z20" expects "Error: -Z20 out of range !", and "-Zx" expects "Error: -Z0
        // out of range !". Exit 5 and no d.kvx show the refusal comes before any file is made.
        EXPECT_EQ(lastLine(run.output),
                  "Error: -Z" + std::to_string(value == "x" ? 0 : std::stoi(value)) + " out of range !");
        EXPECT_FALSE(std::filesystem::exists(dir.file("d.kvx")));
    }
}

// A compressed delta whose stream is bad fails as an invalid delta file,
// with the reason naming the file; NEW is never made and no scratch file is
// left. One whose stream is good fails or succeeds exactly as the plain
// delta inside it would, with the same reason.
struct BadCase {
    const char* name;
    // Builds the input under test from the good compressed delta and the plain delta of the same
    // pair.
    std::function<Bytes(const Bytes& compressed, const Bytes& plain)> make;
    // The exit code korply2 must return; 0 means NEW must also come out right.
    int exitCode;
    const char* reason;  // on standard error, after "korply2: bad.kvx: "; "" for none
};

TEST(CompressedProgram, DamagedCutAndOddStreamsEachEndWithTheirCode) {
    TempDir dir;
    const Pair pair = editedPair(12, 200000);
    writeFile(dir.file("old.bin"), pair.old);
    writeFile(dir.file("new.bin"), pair.neu);
    // A -Z delta and a plain delta of the same pair: the good stream and the content it must
    // decompress to.
    ASSERT_EQ(korvex(dir, {"-Z", "old.bin", "new.bin", "good.kvx"}).exitCode, 0);
    ASSERT_EQ(korvex(dir, {"old.bin", "new.bin", "plain.kvx"}).exitCode, 0);
    const Bytes compressed = readFile(dir.file("good.kvx"));
    const Bytes plain = readFile(dir.file("plain.kvx"));
    // With new.bin gone, a successful case must create it and a failing one must leave nothing;
    // the directory listing check enforces both.
    std::filesystem::remove(dir.file("new.bin"));

    // Stream faults (cut, a byte changed, trailing garbage) give exit 3 with a stream reason.
    // Content faults give exactly what that plain delta would give: missing only its last literal
    // byte ends at 9. Two frames decompress to the plain delta twice and, like "content two
    // deltas", succeed, because the first delta reads only its own bytes. A stream compressed
    // twice unpacks one layer and finds a zstd stream, not a delta.
    const BadCase cases[] = {
        {"cut to half", [](const Bytes& z, const Bytes&) { return cut(z, 0, z.size() / 2); }, 3,
         "compressed delta file is cut short"},
        {"cut to the magic", [](const Bytes& z, const Bytes&) { return cut(z, 0, 4); }, 3,
         "compressed delta file is cut short"},
        {"last byte missing", [](const Bytes& z, const Bytes&) { return cut(z, 0, z.size() - 1); }, 3,
         "compressed delta file is cut short"},
        {"a byte changed inside",
         [](const Bytes& z, const Bytes&) {
             Bytes d = z;
             // Flipping bit 0x40 of the middle byte must be reported as damaged, which is distinct
             // from cut short.
             d[d.size() / 2] ^= 0x40;
             return d;
         },
         3, "compressed delta file is damaged"},
        {"garbage after the frame", [](const Bytes& z, const Bytes&) { return join({z, {1, 2, 3, 4, 5, 6, 7, 8}}); },
         3, "compressed delta file is damaged"},
        {"empty content", [](const Bytes&, const Bytes&) { return zstdCompress({}); }, 3, "not a KVX delta file"},
        {"content no delta", [](const Bytes&, const Bytes&) { return zstdCompress(Random(5).bytes(5000)); }, 3,
         "not a KVX delta file"},
        {"content a delta cut short",
         [](const Bytes&, const Bytes& p) { return zstdCompress(cut(p, 0, p.size() / 2)); }, 3,
         "control stream ends beyond the file"},
        {"content short of its last literals",
         [](const Bytes&, const Bytes& p) { return zstdCompress(cut(p, 0, p.size() - 1)); }, 9,
         "the delta file ends before the literal bytes its chunks need (cut short?)"},
        // The first delta's literal area runs on into the second, unread.
        {"content two deltas", [](const Bytes&, const Bytes& p) { return zstdCompress(join({p, p})); }, 0, ""},
        {"two frames", [](const Bytes& z, const Bytes&) { return join({z, z}); }, 0, ""},
        {"compressed twice", [](const Bytes& z, const Bytes&) { return zstdCompress(z); }, 3, "not a KVX delta file"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bad = c.make(compressed, plain);
        writeFile(dir.file("bad.kvx"), bad);
        // The listing is taken after bad.kvx is written, so the comparison afterwards catches any
        // scratch file or partial NEW left behind.
        const std::vector<std::string> before = namesIn(dir.path());
        const RunResult run = korply(dir, {"bad.kvx", "old.bin", "new.bin"});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output << run.errors;
        // An empty reason means standard error must be completely empty.
        const std::string reason = c.reason[0] != '\0' ? std::string("korply2: bad.kvx: ") + c.reason + "\n" : "";
        EXPECT_EQ(run.errors, reason);
        if (c.exitCode == 0) {
            EXPECT_EQ(readFile(dir.file("new.bin")), pair.neu);
            // Removed after the check, so the listing matches the one taken before the run.
            std::filesystem::remove(dir.file("new.bin"));
        }
        EXPECT_EQ(namesIn(dir.path()), before);

        // The plain content gives the same outcome (one layer is unpacked:
        // a compressed delta inside is no delta file).
        bool ok = false;
        const Bytes content = zstdDecompress(bad, ok);
        // Skipped when the test's own reader cannot decompress the bytes (the stream faults). Also
        // skipped when the content is itself a zstd stream ("compressed twice"): korply2 would
        // take that file as compressed, not as the plain content.
        if (ok && !startsWithMagic(content)) {
            writeFile(dir.file("content.kvx"), content);
            const RunResult asPlain = korply(dir, {"content.kvx", "old.bin", "new.bin"});
            // Only the exit code is compared, because standard error names content.kvx instead of
            // bad.kvx.
            EXPECT_EQ(asPlain.exitCode, c.exitCode);
            std::filesystem::remove(dir.file("new.bin"));
            std::filesystem::remove(dir.file("content.kvx"));
        }
    }
}

// ---------------------------------------------------------------------------
// Through the library.

TEST(CompressedLibrary, MemoryAndFilesRoundTripAtEveryLevelBound) {
    const Pair pair = editedPair(13, 150000);
    struct Setting {
        int level;
        bool optimize;
    };
    // Level 0 is accepted by the library, unlike -Z0 on the command line. Level 20 is refused with
    // kBadSetting at the end of this test.
    for (const Setting s : {Setting{0, false}, Setting{1, false}, Setting{19, false}, Setting{0, true}}) {
        SCOPED_TRACE(testing::Message() << "level " << s.level << (s.optimize ? " -O" : ""));
        kvx::GenerateSettings settings;
        settings.optimize = s.optimize;
        Bytes plain;
        // The plain delta is made first with the same optimize flag; only compression differs
        // between the two generate calls.
        ASSERT_TRUE(kvx::generate(pair.old, pair.neu, plain, settings).ok());
        settings.compress = true;
        settings.compressionLevel = s.level;
        Bytes compressed;
        const kvx::GenerateResult made = kvx::generate(pair.old, pair.neu, compressed, settings);
        ASSERT_TRUE(made.ok());
        // compressedSize is the size of the stream written, and deltaSize the size of the plain
        // delta inside it.
        EXPECT_EQ(made.statistics.compressedSize, compressed.size());
        EXPECT_EQ(made.statistics.deltaSize, plain.size());
        bool ok = false;
        EXPECT_EQ(zstdDecompress(compressed, ok), plain);

        Bytes rebuilt;
        const kvx::ApplyResult applied = kvx::apply(compressed, pair.old, rebuilt);
        EXPECT_TRUE(applied.ok());
        EXPECT_TRUE(applied.compressed);
        EXPECT_EQ(rebuilt, pair.neu);

        // inspect reads the header through the stream, so every field must equal what the plain
        // delta gives.
        const kvx::DeltaInfo info = kvx::inspect(compressed);
        const kvx::DeltaInfo plainInfo = kvx::inspect(plain);
        EXPECT_TRUE(info.compressed);
        EXPECT_FALSE(plainInfo.compressed);
        EXPECT_EQ(info.problem, kvx::HeaderProblem::kNone);
        EXPECT_EQ(info.newCrc, plainInfo.newCrc);
        EXPECT_EQ(info.producer, plainInfo.producer);
        EXPECT_EQ(info.newName, plainInfo.newName);
        EXPECT_TRUE(info.complete);
    }

    TempDir dir;
    writeFile(dir.file("old"), pair.old);
    writeFile(dir.file("new"), pair.neu);
    kvx::GenerateSettings settings;
    settings.compress = true;
    // The file form writes d.kvx directly; compressedSize must match the size on disk.
    const kvx::GenerateResult made = kvx::generate({dir.file("old"), dir.file("new"), dir.file("d.kvx")}, settings);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made.statistics.compressedSize, readFile(dir.file("d.kvx")).size());
    kvx::DeltaInfo info;
    ASSERT_TRUE(kvx::inspect(dir.file("d.kvx"), info));
    EXPECT_TRUE(info.compressed);
    // The name recorded for the file "new" reads "NEW".
    EXPECT_EQ(info.newName, "NEW");
    const kvx::ApplyResult applied = kvx::apply({dir.file("d.kvx"), dir.file("old"), dir.file("rebuilt")});
    EXPECT_TRUE(applied.ok());
    EXPECT_EQ(readFile(dir.file("rebuilt")), pair.neu);

    // The file form refuses level 20 before generating.
    settings.compressionLevel = 20;
    EXPECT_EQ(kvx::generate({dir.file("old"), dir.file("new"), dir.file("e.kvx")}, settings).code,
              kvx::GenerateCode::kBadSetting);
}

TEST(CompressedLibrary, BadStreamsInMemoryAndInspected) {
    const Pair pair = editedPair(14, 50000);
    kvx::GenerateSettings settings;
    settings.compress = true;
    Bytes compressed;
    ASSERT_TRUE(kvx::generate(pair.old, pair.neu, compressed, settings).ok());
    // Dropping the last 3 bytes must be reported as kCutShort; five 0xFF bytes after the frame
    // must be reported as kDamaged.
    const struct {
        Bytes bytes;
        kvx::CompressedProblem problem;
    } cases[] = {
        {cut(compressed, 0, compressed.size() - 3), kvx::CompressedProblem::kCutShort},
        {join({compressed, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}), kvx::CompressedProblem::kDamaged},
    };
    for (const auto& c : cases) {
        Bytes rebuilt;
        const kvx::ApplyResult applied = kvx::apply(c.bytes, pair.old, rebuilt);
        EXPECT_EQ(applied.code, kvx::ApplyCode::kInvalidKvx);
        EXPECT_EQ(applied.compressedProblem, c.problem);
        // A failed apply leaves the output vector empty.
        EXPECT_TRUE(rebuilt.empty());
        const kvx::DeltaInfo info = kvx::inspect(c.bytes);
        EXPECT_TRUE(info.compressed);
        EXPECT_EQ(info.compressedProblem, c.problem);
        // inspect still reports the data as compressed with the stream problem, and alongside it
        // kBadMagic as the header problem.
        EXPECT_EQ(info.problem, kvx::HeaderProblem::kBadMagic);
    }
}

// A small stream whose content runs on far past what its header lets a
// reader reach is unpacked only that far: no disk or time goes to the rest.
TEST(CompressedUnpacking, StopsAtTheBytesTheHeaderLetsAReaderReach) {
    const Pair pair = editedPair(15, 20000);
    Bytes plain;
    ASSERT_TRUE(kvx::generate(pair.old, pair.neu, plain).ok());
    // 64 MiB of zeros after a real delta compress at level 1 to under 64 KiB (asserted next), so
    // an unbounded unpack would write far more than it reads.
    const Bytes bomb = zstdCompress(join({plain, Bytes(64 << 20, 0)}), 1);
    ASSERT_LT(bomb.size(), 64u << 10);

    korply::VectorSink sink;
    const kvx::UnpackResult unpacked = kvx::unpackDelta(bomb, sink);
    EXPECT_EQ(unpacked.problem, kvx::UnpackProblem::kNone);
    // The control stream's reader loads controlLength bytes from the name
    // block's end on; the literal area gives at most a chunk's length a chunk.
    kvx::HeaderBytes raw{};
    // The header is parsed from the first raw.size() bytes of the plain delta.
    std::copy_n(plain.begin(), raw.size(), raw.begin());
    const kvx::KvxHeader h = kvx::parseHeader(raw);
    // reach is the larger of the control stream's end and the literal area's end at full chunk
    // length. For example, a name block ending at 100 with controlLength 50 gives 150, and
    // literalOffset 150 with 3 chunks of 4096 gives 12438, so reach is 12438. The 64-bit operands
    // keep the product from overflowing.
    const std::uint64_t reach = std::max<std::uint64_t>(std::uint64_t{kvx::nameBlockEnd(h)} + h.controlLength,
                                                        h.literalOffset + std::uint64_t{h.chunkCount} * h.chunkLength);
    // The sink holds exactly reach bytes, none of the trailing 64 MiB, and starts with the whole
    // plain delta.
    EXPECT_EQ(sink.bytes().size(), reach);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), sink.bytes().begin()));

    Bytes rebuilt;
    // Apply still succeeds, since the zeros lie beyond anything the header lets it read.
    EXPECT_TRUE(kvx::apply(bomb, pair.old, rebuilt).ok());
    EXPECT_EQ(rebuilt, pair.neu);

    // A header that fails on its own bytes stops the unpacking right there.
    Bytes broken = plain;
    // Changing the first byte breaks the header's own check.
    broken[0] = 'X';
    korply::VectorSink header;
    // A header that fails is not an unpack problem (kNone), but only kHeaderSize bytes are
    // unpacked.
    EXPECT_EQ(kvx::unpackDelta(zstdCompress(join({broken, Bytes(1 << 20, 0)})), header).problem,
              kvx::UnpackProblem::kNone);
    EXPECT_EQ(header.bytes().size(), kvx::kHeaderSize);
}

}  // namespace
