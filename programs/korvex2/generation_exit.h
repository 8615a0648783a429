// korvex2's exit code and message for each way the library's generation
// ends.
#pragma once

#include "kvx/kvx.hpp"

namespace korvex {

struct Exit {
    int code;
    const char* message;
};

Exit exitFor(kvx::GenerateCode code);

}  // namespace korvex
