// Every text that korply2 prints, in one place.
#pragma once

#include <array>

namespace korply {

// printBanner fills %c with kProgramDigit and %s with kProgramVersion, in that order.
inline constexpr char kBannerFormat[] = "\nKORPLY%c V%s --- KVX file applier\n";
inline constexpr char kProgramDigit = '2';
inline constexpr char kProgramVersion[] = "1.21";
inline constexpr char kCreditLine1[] = "Rebuilds a newer file from an older one and a KVX delta file";
inline constexpr char kCreditLine2[] = "Free software; it comes with no warranty";

// printUsage adds a newline after each entry, so an entry that already ends in "\n" is followed by
// a blank line.
inline constexpr std::array<const char*, 7> kUsageLines = {
    " Usage: KORPLY <KVXFile> [<OldFile>] [<NewFile>]\n",
    "           Where:",
    "           <KVXFile> = KVX file name and path",
    "           <OldFile> = Old file name and path",
    "           <NewFile> = New file name and path",
    "\n\n For any info about this software please contact me:\n",
    "     the korvex2 and korply2 maintainers, through the project's issue tracker",
};

inline constexpr char kProducerFormat[] = "KVX file produced by: %s\n\n";
inline constexpr char kDone[] = "<Done!>";

// The doubled percent signs print as one only when these texts are used as printf formats. The
// trailing carriage return lets the next output start again at the beginning of the line.
inline constexpr char kProgressBar[] = "Working: 0%% |     +     | 100%%\r";
inline constexpr char kProgressStart[] = "Working: 0%% |";
inline constexpr char kProgressMark = '#';

// Indexed by the error code; 5 is never raised.
inline constexpr std::array<const char*, 11> kErrorMessages = {
    "OK!",
    "Out of memory !",
    "Can't open KVX file !",
    "Invalid KVX file !",
    "KVX file version mismatch !",
    "",
    "Bad or incorrect OLD file !",
    "Can't open OLD file !",
    "Can't create NEW file !",
    "General failure: NEW file corrupted !",
    "OLD and NEW can't be the same file !",
};

}  // namespace korply
