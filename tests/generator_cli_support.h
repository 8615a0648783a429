// What korvex2 prints, and a working directory with an OLD and a NEW, for
// its end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace korvex2_cli {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::chunkCodes;
using testing_support::DecodedDelta;
using testing_support::Random;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::toBytes;

// The banner is compared character for character with what korvex2 prints, so its wording, spacing
// and line breaks must match exactly.
inline const std::string kBanner =
    "\nKORVEX2 V1.21 --- KVX file generator\n"
    "Writes a KVX delta file from an older and a newer file\n"
    "Free software; it comes with no warranty\n"
    "\n";

// The usage text is compared exactly as printed, its spellings included, so none of it may be
// altered.
inline const std::string kUsage =
    " Usage:\n"
    "\n"
    "    KORVEX [-C<c>] [-R<r>] [-F] [-S] <OldFile> <NewFile> [<KVXfile>]\n"
    "\n"
    "        Where:\n"
    "         <OldFile> = Older file name and path\n"
    "         <NewFile> = Newer file name and path\n"
    "         <KVXfile> = Korvex file name and path\n"
    "\n"
    "        Switches:\n"
    "         -C<c>     = Chunk lenght  (4-256)\n"
    "                     Default: 16\n"
    "         -R<r>     = Re-sync range  (1-32)\n"
    "                     Default: 8\n"
    "         -F        = Don't force resync\n"
    "         -S        = Outputs statistics\n";

// The three lines every run prints once its command line is accepted.
inline std::string opening(const std::string& echo, int chunk = 16, int range = 8) {
    // The defaults 16 and 8 match those in the usage text. echo is the program's echo of its
    // command line, which comes before this line.
    return echo + "\nChunk lenght: " + std::to_string(chunk) + "  -  Resync range: " +
           std::to_string(range) + "\nReading old file...\n";
}

// Each count goes in an 8-wide field, and the total printed is the sum of the four.
inline std::string statistics(long notFound, long found, long follow, long partial) {
    // The fixed text is 97 characters, and each %ld takes at most 20 even for a 64-bit long, so
    // 256 bytes leave room.
    char text[256];
    std::snprintf(text, sizeof text,
                  "Not found: %8ld chunks\n    Found: %8ld chunks\n   Follow: %8ld chunks\n"
                  "  Partial: %8ld chunks\n\n    Total: %8ld chunks\n\n",
                  notFound, found, follow, partial, notFound + found + follow + partial);
    return text;
}

inline std::string upper(std::string s) {
    // Only ASCII a to z are changed. Every other byte passes through unchanged, whatever the
    // locale.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return s;
}

// A working directory with an OLD and a NEW in it.
class Korvex2Cli : public ::testing::Test {
protected:
    void SetUp() override {
        Random random(1);
        // Seed 1 makes OLD the same 2000 bytes in every test.
        oldBytes_ = random.bytes(2000);
        newBytes_ = oldBytes_;
        // Inserting 40 bytes of 0x33 at offset 700 makes NEW 2040 bytes. Its first 700 bytes match
        // OLD in place, and the rest match OLD shifted by 40.
        newBytes_.insert(newBytes_.begin() + 700, 40, 0x33);
        put("old.bin", oldBytes_);
        put("new.bin", newBytes_);
    }

    RunResult run(const std::vector<std::string>& args) const {
        // The temporary directory is the working directory, so relative names like "old.bin" in
        // args resolve inside it.
        return testing_support::runProgram(testing_support::korvex2Path(), args, dir_.path().string());
    }
    std::string path(const std::string& name) const { return dir_.file(name); }
    void put(const std::string& name, const Bytes& bytes) const { testing_support::writeFile(path(name), bytes); }
    Bytes get(const std::string& name) const { return testing_support::readFile(path(name)); }
    // symlink_status does not follow links, so a dangling symbolic link still counts as existing.
    bool exists(const std::string& name) const { return fs::exists(fs::symlink_status(path(name))); }
    DecodedDelta delta(const std::string& name) const { return testing_support::decodeDelta(get(name)); }

    // Only the direct entries of the directory, or of sub beneath it, are listed, by file name
    // alone.
    std::set<std::string> listing(const std::string& sub = "") const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(sub.empty() ? dir_.path() : dir_.path() / sub)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    TempDir dir_;
    Bytes oldBytes_;
    Bytes newBytes_;
};
}  // namespace korvex2_cli
