// The rules a delta file's header must keep, each with its own name.
#pragma once

#include <cstdint>

#include "kvx/export.h"

namespace kvx {

// In the order the rules are checked; the first one broken is reported.
enum class HeaderProblem : std::uint8_t {
    kNone,
    kBadMagic,                // not "KVX" and its NUL
    kVersionMismatch,         // another format version
    kChunkLengthOutOfRange,   // outside 4 to 256: no generator writes it
    kTooManyChunks,           // more chunks than NEW's size needs
    kControlBeforeNameBlock,  // the control stream would end inside the names
    kControlBeyondFile,       // the control stream would end past the file
    kControlTooShort,         // fewer than two bits for each chunk
    kLiteralsBeyondFile,      // the literal area starts past the file's end
};

// A short English text for the problem ("" for kNone).
KVX_API const char* headerProblemText(HeaderProblem problem);

}  // namespace kvx
