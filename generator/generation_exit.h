// korvex2's exit code and message for each way a generation stops.
#pragma once

#include "generation.h"

namespace korvex {

struct Exit {
    int code;
    const char* message;
};

Exit exitFor(GenerationProblem problem);

}  // namespace korvex
