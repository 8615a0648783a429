// korply2 under resource limits: a file size limit that fails its writes as
// a full disk would, and an address space too small for what a delta asks.
#include <gtest/gtest.h>
#include <csignal>

#include <filesystem>
#include <string>
#include <vector>

#include "applier_cli_support.h"
#include "kvx_header.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace korply2_cli;
using testing_support::Bytes;
using testing_support::DeltaBuilder;
using testing_support::patchHeader;
using testing_support::Random;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::toBytes;
using testing_support::writeFile;

// Runs korply2 with one resource limit. With SIGXFSZ ignored a write past
// a file size limit fails; with its default action it ends the program.
RunResult korply2Limited(const std::vector<std::string>& args, const fs::path& directory,
                         testing_support::Limit resource, std::uint64_t limit,
                         bool ignoreFileSizeSignal = true) {
    return testing_support::runProgramLimited(testing_support::korply2Path(), args, directory.string(),
                                              resource, limit, ignoreFileSizeSignal);
}

TEST(Korply2Cli, AFailedWriteLeavesAnExistingNewUntouched) {
    struct Case {
        const char* what;
        std::size_t newSize;
        bool ignoreFileSizeSignal;
        int exitCode;
        std::size_t marks;  // when the program ends with a message
    };
    // NEW may not grow past 4096 bytes.
    const Case cases[] = {
        {"a write fails while decoding", 64 * 256, true, 9, 11},
        {"only the final flush fails", 6000, true, 9, 13},
        {"the file size signal ends the program", 64 * 256, false, 128 + SIGXFSZ, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const Bytes old = Random(53).bytes(16);
        const Bytes newBytes = Random(54).bytes(c.newSize);
        DeltaBuilder delta;
        testing_support::describe(delta.header, old, newBytes, 256);
        for (std::size_t i = 0; i < (c.newSize + 255) / 256; ++i) {
            delta.notFound();
        }
        delta.follow().literal(newBytes);
        writeFile(dir.file("delta.kvx"), delta.build());
        writeFile(dir.file("OLD.BIN"), old);
        writeFile(dir.file("NEW.BIN"), toBytes("the NEW from before"));
        const Snapshot before = snapshot(dir.path());

        const RunResult result =
            korply2Limited({"delta.kvx"}, dir.path(), testing_support::Limit::kFileSize, 4096, c.ignoreFileSizeSignal);
        EXPECT_EQ(result.exitCode, c.exitCode);
        if (c.exitCode < 128) {
            EXPECT_EQ(result.output, kBanner + producerLine("test") + progressBar(c.marks) +
                                         kClosingLine.at(c.exitCode));
        }
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

TEST(Korply2Cli, AControlStreamTooLargeForMemoryIsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "address space limits do not work under AddressSanitizer";
#endif
    TempDir dir;
    DeltaBuilder delta;
    testing_support::describe(delta.header, {}, {}, 16);
    delta.follow();
    Bytes bytes = delta.build();
    // A control stream of almost 4 GiB in a sparse file that long.
    const std::uint32_t huge = 0xFFFFFF00u;
    patchHeader(bytes, [&](kvx::KvxHeader& h) { h.controlLength = huge; });
    writeFile(dir.file("delta.kvx"), bytes);
    fs::resize_file(dir.file("delta.kvx"), huge);
    writeFile(dir.file("OLD.BIN"), {});
    const Snapshot before = snapshot(dir.path());

    const RunResult result =
        korply2Limited({"delta.kvx"}, dir.path(), testing_support::Limit::kAddressSpace, std::uint64_t{512} << 20);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, kBanner + producerLine("test") + kClosingLine.at(1));
    EXPECT_EQ(snapshot(dir.path()), before);
}

// 69 bytes that claim a NEW of 4 GiB: refused before OLD is looked at (it
// is missing, which would be 6), and nothing is written.
TEST(Korply2Cli, ATinyDeltaClaimingFourGiBIsInvalid) {
    TempDir dir;
    writeFile(dir.file("tiny.kvx"), testing_support::tinyDeltaClaimingFourGiB());
    const Snapshot before = snapshot(dir.path());
    // A file size limit, so that a korply2 that did decode could not fill
    // the disk: it would fail its writes instead.
    const RunResult result = korply2Limited({"tiny.kvx"}, dir.path(), testing_support::Limit::kFileSize, 1u << 20, true);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.output, kBanner + kClosingLine.at(3));
    EXPECT_EQ(snapshot(dir.path()), before);
}

// A delta whose control stream is long enough for the chunks it claims, 64
// MiB of NotFound chunks, but with no literal bytes: decoding stops at the
// first chunk, with one mark and the line end, instead of writing 64 MiB;
// NEW from before stays as it was.
TEST(Korply2Cli, LiteralsThatRunOutStopDecodingAtOnce) {
    TempDir dir;
    DeltaBuilder delta;
    testing_support::describe(delta.header, {}, {}, 256);
    delta.header.newSize = 64u << 20;
    for (std::uint32_t i = 0; i < (64u << 20) / 256; ++i) {
        delta.notFound();
    }
    delta.follow();
    writeFile(dir.file("delta.kvx"), delta.build());
    writeFile(dir.file("OLD.BIN"), {});
    writeFile(dir.file("NEW.BIN"), toBytes("the NEW from before"));
    const Snapshot before = snapshot(dir.path());

    const RunResult result = korply2Limited({"delta.kvx"}, dir.path(), testing_support::Limit::kFileSize, 1u << 20, true);
    EXPECT_EQ(result.exitCode, 9);
    EXPECT_EQ(result.output, kBanner + producerLine("test") + progressBar(1) + kClosingLine.at(9));
    EXPECT_EQ(snapshot(dir.path()), before);
}


}  // namespace
