// korvex2 where the system fails it: files that read shorter than their
// size, a file size limit that fails its writes as a full disk would, and
// an address space too small for OLD.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "generator_cli_support.h"
#include "test_support.h"

namespace {

using namespace korvex2_cli;

// ---------------------------------------------------------------------------
// Read and write failures: one line of its own, exit 7, no delta left.

// A regular file that claims more bytes than a read delivers.
std::string shortReadingFile() {
    for (const char* candidate : {"/sys/kernel/profiling", "/sys/kernel/mm/transparent_hugepage/enabled",
                                  "/sys/power/state", "/sys/kernel/uevent_seqnum"}) {
        struct stat st {};
        if (::stat(candidate, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
            continue;
        }
        try {
            if (testing_support::readFile(candidate).size() < static_cast<std::size_t>(st.st_size)) {
                return candidate;
            }
        } catch (const std::exception&) {
        }
    }
    return "";
}

TEST_F(Korvex2Cli, ReadFailures) {
    const std::string shortFile = shortReadingFile();
    if (shortFile.empty()) {
        GTEST_SKIP() << "no file here reads shorter than its size";
    }
    RunResult r = run({shortFile, "new.bin", "out.kvx"});
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(r.output, kBanner + opening(upper(shortFile) + ",NEW.BIN => OUT.KVX") + "Can't read OLD file !\n");
    EXPECT_EQ(listing(), (std::set<std::string>{"old.bin", "new.bin"}));

    r = run({"old.bin", shortFile, "out.kvx"});
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(r.output.rfind(kBanner + opening("OLD.BIN," + upper(shortFile) + " => OUT.KVX"), 0), 0u) << r.output;
    EXPECT_EQ(r.output.find("<Done!>"), std::string::npos);
    const std::string line = "\nCan't read NEW file !\n";
    EXPECT_TRUE(r.output.size() >= line.size() && r.output.substr(r.output.size() - line.size()) == line)
        << "the message should end the output on a line of its own:\n"
        << r.output;
    EXPECT_EQ(listing(), (std::set<std::string>{"old.bin", "new.bin"}));
}

// Runs korvex2 under a resource limit; a write past a file size limit
// fails instead of ending the program.
RunResult runWithLimit(const std::vector<std::string>& args, const std::string& cwd, testing_support::Limit resource,
                       std::uint64_t limit) {
    return testing_support::runProgramLimited(testing_support::korvex2Path(), args, cwd, resource, limit);
}

TEST_F(Korvex2Cli, WriteFailures) {
    Random random(7);
    put("unrelated.bin", random.bytes(5000));
    put("same.bin", oldBytes_);
    struct Case {
        const char* name;
        std::string newName;
        std::uint64_t limit;
    };
    const Case cases[] = {
        {"staged literal bytes cannot be written", "unrelated.bin", 1000},
        {"control stream cannot be written", "same.bin", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = runWithLimit({"old.bin", c.newName, "out.kvx"}, dir_.path().string(), testing_support::Limit::kFileSize, c.limit);
        EXPECT_EQ(r.exitCode, 7);
        EXPECT_EQ(r.output.find("<Done!>"), std::string::npos) << r.output;
        const std::string line = "\nCan't write KVX file !\n";
        EXPECT_TRUE(r.output.size() >= line.size() && r.output.substr(r.output.size() - line.size()) == line)
            << "the message should end the output on a line of its own:\n"
            << r.output;
        EXPECT_EQ(listing(), (std::set<std::string>{"old.bin", "new.bin", "unrelated.bin", "same.bin"}));
    }

    // A delta file that was there before is left as it was.
    const Bytes earlier = testing_support::toBytes("an earlier delta file");
    put("out.kvx", earlier);
    const RunResult r = runWithLimit({"old.bin", "unrelated.bin", "out.kvx"}, dir_.path().string(), testing_support::Limit::kFileSize, 1000);
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(testing_support::readFile(path("out.kvx")), earlier);
    EXPECT_EQ(listing(), (std::set<std::string>{"old.bin", "new.bin", "unrelated.bin", "same.bin", "out.kvx"}));
}

// An OLD that does not fit in memory: one message, exit 10, no delta.
TEST_F(Korvex2Cli, OutOfMemoryForOld) {
    std::filesystem::resize_file(path("old.bin"), 1u << 30);  // sparse: costs no disk
    const RunResult r = runWithLimit({"old.bin", "new.bin", "out.kvx"}, dir_.path().string(), testing_support::Limit::kAddressSpace, 256u << 20);
    if (r.output.rfind(kBanner, 0) != 0) {
        GTEST_SKIP() << "korvex2 does not start within the memory limit: " << r.output;
    }
    EXPECT_EQ(r.exitCode, 10);
    EXPECT_EQ(r.output, kBanner + opening("OLD.BIN,NEW.BIN => OUT.KVX") + "Out of memory !\n");
    EXPECT_EQ(listing(), (std::set<std::string>{"old.bin", "new.bin"}));
}


}  // namespace
