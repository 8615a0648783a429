// What a delta file's header must hold before anything is decoded from it.
//
// A delta file is outside input. Each rule has its own named problem, so
// that a program can map it to its code and message and a test or fuzzer
// can ask which rule a header broke.
#pragma once

#include <cstdint>

#include "kvx_header.h"

namespace kvx {

// In the order the rules are checked; the first one broken is reported.
enum class HeaderProblem : std::uint8_t {
    kNone,
    kBadMagic,                  // not "KVX" and its NUL
    kVersionMismatch,           // another format version
    kChunkLengthOutOfRange,     // outside 4 to 256: no generator writes it
    kTooManyChunks,             // more chunks than NEW's size needs
    kControlBeforeNameBlock,    // the control stream would end inside the names
    kControlBeyondFile,         // the control stream would end past the file
    kControlTooShort,           // fewer than two bits for each chunk
    kLiteralsBeyondFile,        // the literal area starts past the file's end
};

// Checks a header read from a delta file of fileSize bytes. Fewer chunks
// than NEW needs pass: decoding stops early and the CRC-32 test judges.
HeaderProblem checkHeader(const KvxHeader& header, std::uint64_t fileSize);

// A short English text for the problem ("" for kNone).
const char* headerProblemText(HeaderProblem problem);

}  // namespace kvx
