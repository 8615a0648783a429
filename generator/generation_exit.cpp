/*
 * Maps each GenerationProblem to the exit code and console message that the driver's failWith
 * prints and returns. Both read failures share the I/O exit code but keep separate messages. A
 * cancellation is reported as a write failure.
 */
#include "generation_exit.h"

#include "messages.h"

namespace korvex {

Exit exitFor(GenerationProblem problem) {
    switch (problem) {
        case GenerationProblem::kCantOpenOld:
            return {kExitCantOpenOld, kCantOpenOld};
        case GenerationProblem::kCantOpenNew:
            return {kExitCantOpenNew, kCantOpenNew};
        case GenerationProblem::kCantCreateKvx:
            return {kExitCantCreateKvx, kCantCreateKvx};
        case GenerationProblem::kNameTooLong:
            return {kExitNameTooLong, kNameTooLong};
        case GenerationProblem::kCantReadOld:
            return {kExitIoError, kCantReadOld};
        case GenerationProblem::kCantReadNew:
            return {kExitIoError, kCantReadNew};
        case GenerationProblem::kCantWriteKvx:
        case GenerationProblem::kCancelled:  // korvex2 never cancels
            return {kExitIoError, kCantWriteKvx};
        case GenerationProblem::kKvxIsInput:
            return {kExitKvxIsInput, kKvxIsInput};
        case GenerationProblem::kOldTooLarge:
            return {kExitTooLarge, kOldTooLarge};
        case GenerationProblem::kNewTooLarge:
            return {kExitTooLarge, kNewTooLarge};
        case GenerationProblem::kOutOfMemory:
            return {kExitOutOfMemory, kOutOfMemory};
    }
    // Reached for a value that no case names; it gets the same code and message as a write
    // failure.
    return {kExitIoError, kCantWriteKvx};
}

}  // namespace korvex
