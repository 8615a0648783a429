// Every text that korply2 prints, in one place.
#pragma once

#include <array>

namespace korply {

inline constexpr char kBannerFormat[] = "\nKORPLY%c V%s --- KVX file applier\n";
inline constexpr char kProgramDigit = '2';
inline constexpr char kProgramVersion[] = "1.21";
inline constexpr char kCreditLine1[] = "Rebuilds a newer file from an older one and a KVX delta file";
inline constexpr char kCreditLine2[] = "Free software; it comes with no warranty";

inline constexpr std::array<const char*, 7> kUsageLines = {
    " Usage: KORPLY <KVXFile> [<OldFile>] [<NewFile>]\n",
    "           Where:",
    "           <KVXFile> = KVX file name and path",
    "           <OldFile> = Old file name and path",
    "           <NewFile> = New file name and path",
    "\n\n For any info about this software please contact me:\n",
    "     the korvex2 and korply2 maintainers, through the project's issue tracker",
};

// --help: the usage screen above, then our own switches, which the KVX
// tools' usage screen does not show.
inline constexpr std::array<const char*, 7> kHelpExtraLines = {
    "\n Also:\n",
    " Usage: KORPLY --in-place <KVXFile> [<OldFile>]",
    "           NEW replaces OLD, once it is complete and its CRC-32 checked",
    " Usage: KORPLY --help | --version",
    "           This screen, or the version and the licence",
    "\n Failures: the last line on standard output; the file and the reason",
    " on standard error",
};
// --version.
inline constexpr char kVersionLine[] = "korply2 1.21";
inline constexpr char kLicenceLine[] =
    "Copyright (c) the korvex2 authors; MIT licence, free software with no warranty";

// On standard error after a failure's message: the file and the system's
// reason ("korply2: old.bin: No such file or directory").
inline constexpr char kReasonFormat[] = "korply2: %s: %s\n";
// On standard error when --in-place is given a NEW name too; the exit
// status is then kInPlaceWithNewName.
inline constexpr char kInPlaceWithNewNameLine[] =
    "korply2: --in-place writes NEW over OLD and takes no NEW name\n";
inline constexpr int kInPlaceWithNewName = 11;

inline constexpr char kProducerFormat[] = "KVX file produced by: %s\n\n";
inline constexpr char kDone[] = "<Done!>";

inline constexpr char kProgressBar[] = "Working: 0%% |     +     | 100%%\r";
inline constexpr char kProgressStart[] = "Working: 0%% |";
inline constexpr char kProgressMark = '#';
// The marks are spread over the chunks in this many steps.
inline constexpr int kProgressSteps = 10;

// Exit codes, each with its message below; 5 is never raised.
enum ExitCode : int {
    kExitOk = 0,
    kExitOutOfMemory = 1,
    kExitCantOpenKvx = 2,
    kExitInvalidKvx = 3,
    kExitVersionMismatch = 4,
    kExitBadOldFile = 6,
    kExitCantOpenOld = 7,
    kExitCantCreateNew = 8,
    kExitNewCorrupted = 9,
    kExitSameFile = 10,
};

// Indexed by the exit code.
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
