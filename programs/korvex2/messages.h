// Every text that korvex2 prints, in one place.
#pragma once

#include <array>

namespace korvex {

// The %c takes kProgramDigit and the %s takes kProgramVersion. The leading newline puts a blank
// line between the banner and whatever the terminal showed before it.
inline constexpr char kBannerFormat[] = "\nKORVEX%c V%s --- KVX file generator\n";
inline constexpr char kProgramDigit = '2';
// kVersionLine spells the same version out again, so the two change together.
inline constexpr char kProgramVersion[] = "1.21";
inline constexpr char kCreditLine1[] = "Writes a KVX delta file from an older and a newer file";
inline constexpr char kCreditLine2[] = "Free software; it comes with no warranty\n";


// The limits that the -C, -R and -Z values are held to. The usage screen prints the two upper
// limits for chunk length and range through its formatted rows.
inline constexpr int kMinChunkSwitch = 4;
inline constexpr int kMaxChunkSwitch = 256;
inline constexpr int kMaxResyncSwitch = 32;
inline constexpr int kMinCompressionSwitch = 1;
inline constexpr int kMaxCompressionSwitch = 19;

// The usage screen: each entry is printed as a line, or formatted with the
// number beside it when it holds a %d.
struct UsageRow {
    const char* text;
    // When true, the text holds one %d, and printUsage passes the next of its four values to it.
    // The order of the formatted rows must therefore match the order of that array.
    bool formatted;
};
// Four of the thirteen rows are formatted, matching the four values printUsage supplies. A new
// formatted row would need a fifth value there.
inline constexpr std::array<UsageRow, 13> kUsageRows = {{
    {" Usage:\n", false},
    {"    KORVEX [-C<c>] [-R<r>] [-F] [-S] <OldFile> <NewFile> [<KVXfile>]\n", false},
    {"        Where:", false},
    {"         <OldFile> = Older file name and path", false},
    {"         <NewFile> = Newer file name and path", false},
    {"         <KVXfile> = Korvex file name and path", false},
    {"\n        Switches:", false},
    {"         -C<c>     = Chunk lenght  (4-%d)\n", true},
    {"                     Default: %d\n", true},
    {"         -R<r>     = Re-sync range  (1-%d)\n", true},
    {"                     Default: %d\n", true},
    {"         -F        = Don't force resync", false},
    {"         -S        = Outputs statistics", false},
}};

// --help: the usage screen above, then our own switches, which the KVX
// tools' usage screen does not show.
inline constexpr std::array<const char*, 12> kHelpExtraLines = {
    "\n        Also:",
    "         -O        = Smallest delta it can find (slower)",
    "         -Z[<z>]   = Compressed KVX file, zstd level (1-19)",
    "                     Default: 9; korply2 takes it as it is",
    "         --quiet   = Nothing on standard output unless the run fails",
    "         --help    = Shows this screen",
    "         --version = Shows the version and the licence",
    "\n        Exit codes: 0 done, 1 can't open OLD file, 2 can't open NEW file,",
    "         3 can't create KVX file, 4 file name too long, 5 switch value out",
    "         of range, 6 incorrect switch, 7 read or write error, 8 KVX file is",
    "         OLD or NEW, 9 file too large (4 GiB or more), 10 out of memory",
    "\n        Failures: the last line on standard output; the file and the reason on standard error",
};
// runGenerator strips every argument equal to this one, wherever it stands, before it counts the
// arguments or parses the switches.
inline constexpr char kQuietSwitch[] = "--quiet";
// --version.
inline constexpr char kVersionLine[] = "korvex2 1.21";
inline constexpr char kLicenceLine[] =
    "Copyright (c) the korvex2 authors; MIT licence, free software with no warranty";

// On standard error after a failure's message: the file and the system's
// reason ("korvex2: old.bin: No such file or directory").
inline constexpr char kReasonFormat[] = "korvex2: %s: %s\n";

// The %d is the switch value as it was read, which is already clamped to 32 bits.
inline constexpr char kChunkRangeFormat[] = "Error: -C%d out of range !";
inline constexpr char kResyncRangeFormat[] = "Error: -R%d out of range !";
inline constexpr char kCompressionRangeFormat[] = "Error: -Z%d out of range !";
inline constexpr char kNoCompression[] = "Error: -Z needs zstd, and this korvex2 was built without it !";
// The %s takes the argument exactly as it was typed.
inline constexpr char kIncorrectSwitchFormat[] = "Incorrect switch '%s' !\n";

// Shows the old and new names upper-cased, then the delta's name upper-cased too, even when the
// file is created under a name as typed.
inline constexpr char kEchoFormat[] = "%s,%s => %s\n";
// Printed before generation starts. With -O it is printed instead from the chunkLengthKnown event,
// once the library has settled the length.
inline constexpr char kSettingsFormat[] = "Chunk lenght: %d  -  Resync range: %d\n";
inline constexpr char kReadingOld[] = "Reading old file...";
// The last line of a successful run; exitFor also returns it for kOk.
inline constexpr char kDone[] = "<Done!>";
// With -Z, before kDone: the size of the delta file as written.
inline constexpr char kCompressedFormat[] = "Compressed: %llu bytes (%d%% of the KVX file)\n";

// printWorking prints this once, when encoding starts. Every progress line after it begins with a
// carriage return and repeats the word, so the same console line is rewritten in place.
inline constexpr char kWorking[] = "Working...";
// Has no newline, so the line stays open. The trailing spaces blank out characters left over from
// a longer earlier line. If coding stops, the encodingStopped event supplies the newline.
inline constexpr char kProgressFormat[] = "\rWorking...(%d%%)   KVX size: %lu bytes   Rate: %d%%  ";
// The %% is doubled so that printf prints a percent sign. The 100 is fixed, because this line is
// printed only once coding has finished.
inline constexpr char kFinishedFormat[] =
    "\rWorking...(100%%)   KVX size: %lu bytes   Rate: %d%%  \n\n";

// Each count is right-aligned in eight columns, so the five statistics rows line up.
inline constexpr char kStatNotFound[] = "Not found: %8ld chunks\n";
inline constexpr char kStatFound[] = "    Found: %8ld chunks\n";
inline constexpr char kStatFollow[] = "   Follow: %8ld chunks\n";
inline constexpr char kStatPartial[] = "  Partial: %8ld chunks\n\n";
inline constexpr char kStatTotal[] = "    Total: %8ld chunks\n\n";

// Exit codes and their last messages.
enum ExitCode : int {
    // These values are the exit codes the --help screen lists in kHelpExtraLines, so renumbering
    // one means changing that text too.
    kExitOk = 0,
    kExitCantOpenOld = 1,
    kExitCantOpenNew = 2,
    kExitCantCreateKvx = 3,
    kExitNameTooLong = 4,
    kExitOutOfRange = 5,
    // exitFor never returns this code; it belongs to the command-line switches.
    kExitIncorrectSwitch = 6,
    kExitIoError = 7,
    kExitKvxIsInput = 8,
    kExitTooLarge = 9,
    kExitOutOfMemory = 10,
};

inline constexpr char kCantOpenOld[] = "Can't open OLD file !";
inline constexpr char kCantOpenNew[] = "Can't open NEW file !";
inline constexpr char kCantCreateKvx[] = "Can't create KVX file !";
inline constexpr char kOutOfMemory[] = "Out of memory !";
// The library reports this limit as kNameTooLong; the tests show a 256-character name refused that
// way.
inline constexpr char kNameTooLong[] = "File name too long to store (255 characters at most) !";
inline constexpr char kCantReadOld[] = "Can't read OLD file !";
inline constexpr char kCantReadNew[] = "Can't read NEW file !";
inline constexpr char kCantWriteKvx[] = "Can't write KVX file !";
// The library catches this before it creates any file, so nothing is left behind.
inline constexpr char kKvxIsInput[] = "KVX file can't be the OLD or NEW file !";
// Files at or above this size are refused with exit code 9, and NEW gets a message of its own.
inline constexpr char kOldTooLarge[] = "OLD file too large (4 GiB or more) !";
inline constexpr char kNewTooLarge[] = "NEW file too large (4 GiB or more) !";

}  // namespace korvex
