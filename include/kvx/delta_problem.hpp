// What a delta file whose header passed can still do wrong, each with its
// own name.
#pragma once

#include <cstdint>

#include "kvx/export.h"

namespace kvx {

// The reason behind kInvalidKvx or kNewCorrupted, when it can be named.
enum class DeltaProblem : std::uint8_t {
    kNone,
    kStoredOldNameNotPlain,  // OLD's stored name, needed, is no plain file name
    kStoredNewNameNotPlain,  // NEW's likewise
    kLiteralsRunOut,         // a chunk needs a literal byte past the delta's end (cut short?)
    kNewCrcDiffers,          // NEW was rebuilt and its CRC-32 is not the recorded one
};

// A short English text for the problem ("" for kNone).
KVX_API const char* deltaProblemText(DeltaProblem problem);

}  // namespace kvx
