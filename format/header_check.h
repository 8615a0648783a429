// What a delta file's header must hold before anything is decoded from it.
//
// A delta file is outside input. Each rule has its own named problem (the
// public HeaderProblem), so that a program can map it to its code and
// message and a test or fuzzer can ask which rule a header broke.
#pragma once

#include <cstdint>

#include "kvx/header_problem.hpp"
#include "kvx_header.h"

namespace kvx {

// Checks a header read from a delta file of fileSize bytes. Fewer chunks
// than NEW needs pass: decoding stops early and the CRC-32 test judges.
HeaderProblem checkHeader(const KvxHeader& header, std::uint64_t fileSize);

}  // namespace kvx
