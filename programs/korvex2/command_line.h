// Reading korvex2's command line.
#pragma once

#include <cstdint>
#include <string>

#include "name_parts.h"

namespace korvex {

struct FileNames {
    std::string oldName;
    std::string newName;
    std::string kvxName;
};

// The switches, each at its default until given.
struct Switches {
    int chunkLength = 16;           // -C, 4 to 256
    int resyncRange = 8;            // -R, 1 to 32
    bool forceResync = true;        // -F turns it off
    bool showStatistics = false;    // -S
    bool optimize = false;          // -O: the smallest delta the planner finds
    bool chunkLengthGiven = false;  // a -C switch set the chunk length
    int compressionLevel = -1;      // -Z: -1 none, 0 the default level, else 1 to 19
};

// Whether an argument is one of our own switches (-O, -Z), which the
// usage screen's count of arguments leaves out.
bool isOwnSwitch(const std::string& arg);

struct ParsedArguments {
    int exitCode = 0;         // non-zero: a switch in error ends the run
    std::string message;      // its text, ready to print
    FileNames names;
    Switches switches;
};

// Switches and names in any order, left to right; the first switch in error
// stops the parse.
ParsedArguments parseArguments(int argc, const char* const* argv);

// A switch value: leading white space, one optional sign, digits up to the
// first non-digit. Values beyond 32 bits are clamped to the nearest limit.
std::int32_t parseSwitchValue(const char* text);

}  // namespace korvex
