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
// tools' usage screen does not show, and the exit codes.
inline constexpr std::array<const char*, 21> kHelpExtraLines = {
    "\n Also:\n",
    " Usage: KORPLY --in-place <KVXFile> [<OldFile>]",
    "           NEW replaces OLD, once it is complete and its CRC-32 checked",
    " Usage: KORPLY --test <KVXFile> [<OldFile>]",
    "           Every check of a run; NEW is rebuilt but written nowhere",
    " Usage: KORPLY --stdout <KVXFile> [<OldFile>]",
    "           NEW to standard output, everything else to standard error",
    " Usage: KORPLY --info [--json] <KVXFile>",
    "           What the KVX file says, one item a line or as JSON",
    " Usage: KORPLY --quiet ...",
    "           Nothing on standard output unless the run fails",
    " Usage: KORPLY --help | --version",
    "           This screen, or the version and the licence",
    "\n KVX files compressed by KORVEX -Z are taken as they are.",
    "\n Exit codes: 0 done, 1 out of memory, 2 can't open KVX file,",
    " 3 invalid KVX file, 4 version mismatch, 6 bad or incorrect OLD file,",
    " 7 can't open OLD file, 8 can't create NEW file, 9 NEW corrupted,",
    " 10 OLD and NEW the same file, 11 switches or names that don't go",
    " together",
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
// The same status for our other switches given together with what they
// don't go with, each with its line.
inline constexpr char kJsonWithoutInfoLine[] = "korply2: --json goes with --info\n";
inline constexpr char kInfoTakesOneNameLine[] = "korply2: --info takes the KVX file's name only\n";
inline constexpr char kNoNewNameLine[] = "korply2: --test and --stdout take no NEW name\n";
inline constexpr char kOneWayLine[] =
    "korply2: --info, --test, --stdout and --in-place don't go together\n";

// Reason lines (after kReasonFormat's file) and hints, on standard error.
inline constexpr char kCrcDiffersFormat[] =
    "korply2: %s: the rebuilt NEW's CRC-32 is %08lx, the delta file records %08lx\n";
inline constexpr char kInPlaceHint[] =
    "korply2: the delta file stores one name for OLD and NEW: --in-place rebuilds OLD in its place\n";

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
