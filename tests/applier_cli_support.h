// What korply2 prints and the directory it leaves, for its end-to-end
// tests.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace korply2_cli {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::DeltaBuilder;
using testing_support::patchHeader;
using testing_support::Random;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::toBytes;
using testing_support::writeFile;

// ---------------------------------------------------------------- expected output

inline const std::string kBanner =
    "\n"
    "KORPLY2 V1.21 --- KVX file applier\n"
    "Rebuilds a newer file from an older one and a KVX delta file\n"
    "Free software; it comes with no warranty\n"
    "\n";

// Printed after kBanner when the argument count is wrong; that case expects exactly kBanner +
// kUsage, so any wording change belongs here.
inline const std::string kUsage =
    " Usage: KORPLY <KVXFile> [<OldFile>] [<NewFile>]\n"
    "\n"
    "           Where:\n"
    "           <KVXFile> = KVX file name and path\n"
    "           <OldFile> = Old file name and path\n"
    "           <NewFile> = New file name and path\n"
    "\n"
    "\n"
    " For any info about this software please contact me:\n"
    "\n"
    "     the korvex2 and korply2 maintainers, through the project's issue tracker\n";

// The closing line for each exit status.
inline const std::map<int, std::string> kClosingLine = {
    {0, "<Done!>\n"},
    {1, "Out of memory !\n"},
    {2, "Can't open KVX file !\n"},
    {3, "Invalid KVX file !\n"},
    {4, "KVX file version mismatch !\n"},
    {6, "Bad or incorrect OLD file !\n"},
    {7, "Can't open OLD file !\n"},
    {8, "Can't create NEW file !\n"},
    {9, "General failure: NEW file corrupted !\n"},
    {10, "OLD and NEW can't be the same file !\n"},
};

// Takes the producer text already in its printed form, so producerLine("test") gives "KVX file
// produced by: test" followed by a blank line.
inline std::string producerLine(const std::string& printed) {
    return "KVX file produced by: " + printed + "\n\n";
}

// The scale line is printed first, then a carriage return rewrites the line with one '#' per mark,
// so progressBar(5) ends in "|#####" and a line feed.
inline std::string progressBar(std::size_t marks) {
    return "Working: 0% |     +     | 100%\rWorking: 0% |" + std::string(marks, '#') + "\n";
}

// ---------------------------------------------------------------- helpers

inline RunResult korply2(const std::vector<std::string>& args, const fs::path& directory) {
    return testing_support::runProgram(testing_support::korply2Path(), args, directory.string());
}

// Every entry under a directory: files with their contents (sizes for big
// ones), directories and symbolic links.
using Snapshot = std::map<std::string, std::string>;

// Keys each entry by its path relative to root, so snapshots of two directories with the same
// layout compare equal whatever the directories are called.
inline Snapshot snapshot(const fs::path& root) {
    Snapshot out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).string();
        // The link test comes first because is_directory and file_size follow the link; otherwise
        // a link to a directory would be listed as a directory instead of by its target text.
        if (entry.is_symlink()) {
            out[name] = "link to " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            out[name] = "directory";
        } else if (entry.file_size() > (1u << 20)) {
            out[name] = "file of " + std::to_string(entry.file_size()) + " bytes";
        } else {
            const Bytes bytes = readFile(entry.path().string());
            out[name] = "file: " + std::string(bytes.begin(), bytes.end());
        }
    }
    return out;
}

// Takes base by value and returns the copy with one file set in the same "file: " form snapshot
// uses for small files, so with(before, name, bytes) is the expected state after a run that wrote
// that one file.
inline Snapshot with(Snapshot base, const std::string& name, const Bytes& contents) {
    base[name] = "file: " + std::string(contents.begin(), contents.end());
    return base;
}

// OLD of 64 bytes and a delta for a NEW of 32 bytes in chunks of 8 that
// uses every chunk code: 5 chunks, so 5 progress marks.
struct Standard {
    // Members are initialised in declaration order before the constructor body runs, so old and
    // literal are ready when the body builds newBytes from them.
    Bytes old = Random(51).bytes(64);
    Bytes literal = {0xA0, 0xA1, 0x0A, 0x00, 0xFF, 0x7F, 0x1B, 0xA7};
    Bytes newBytes;
    DeltaBuilder builder;

    // oldForCrc feeds only the header description, so the header can describe another OLD (an
    // empty one, or 40 bytes) while newBytes is still built from old; the default constructor
    // passes the same seed-51 bytes, so both agree.
    explicit Standard(const Bytes& oldForCrc) {
        newBytes = old;
        // newBytes is old[0..8), then old[8..16) with positions 9 and 12 replaced by 0xEE and 0xEF
        // where the partial mask holds 0, then the 8 literal bytes, then old[40..48): 32 bytes in
        // all.
        newBytes.resize(8);
        newBytes.insert(newBytes.end(),
                        {old[8], 0xEE, old[10], old[11], 0xEF, old[13], old[14], old[15]});
        newBytes.insert(newBytes.end(), literal.begin(), literal.end());
        newBytes.insert(newBytes.end(), old.begin() + 40, old.begin() + 48);
        testing_support::describe(builder.header, oldForCrc, newBytes, 8);
        builder.follow().partial({1, 0, 1, 1, 0, 1, 1, 1}).literal({0xEE, 0xEF});
        builder.notFound().literal(literal).found(40).follow();
    }
    Standard() : Standard(Random(51).bytes(64)) {}

    // Builds from the builder's current fields, so callers set oldName, newName or producer on
    // builder before calling it.
    Bytes delta() { return builder.build(); }
};


}  // namespace korply2_cli
