/*
 * Maps each way the library's generation can end to korvex2's exit code and last message, so the
 * driver's failure path needs this one switch only. Read and write failures and cancellation all
 * share exit code 7, each read failure with a message naming its file. The two size failures share
 * exit code 9.
 */
#include "generation_exit.h"

#include "messages.h"

namespace korvex {

Exit exitFor(kvx::GenerateCode code) {
    using kvx::GenerateCode;
    switch (code) {
        case GenerateCode::kOk:
            return {kExitOk, kDone};
        case GenerateCode::kCantOpenOld:
            return {kExitCantOpenOld, kCantOpenOld};
        case GenerateCode::kCantOpenNew:
            return {kExitCantOpenNew, kCantOpenNew};
        case GenerateCode::kCantCreateKvx:
            return {kExitCantCreateKvx, kCantCreateKvx};
        case GenerateCode::kNameTooLong:
            return {kExitNameTooLong, kNameTooLong};
        case GenerateCode::kBadSetting:  // korvex2 checks its switches itself
            return {kExitOutOfRange, kCantWriteKvx};
        case GenerateCode::kCantReadOld:
            return {kExitIoError, kCantReadOld};
        case GenerateCode::kCantReadNew:
            return {kExitIoError, kCantReadNew};
        case GenerateCode::kCantWriteKvx:
        case GenerateCode::kCancelled:  // korvex2 never cancels
            return {kExitIoError, kCantWriteKvx};
        case GenerateCode::kKvxIsInput:
            return {kExitKvxIsInput, kKvxIsInput};
        case GenerateCode::kOldTooLarge:
            return {kExitTooLarge, kOldTooLarge};
        case GenerateCode::kNewTooLarge:
            return {kExitTooLarge, kNewTooLarge};
        case GenerateCode::kOutOfMemory:
            return {kExitOutOfMemory, kOutOfMemory};
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer.
    // Such a value falls back to the read-or-write exit code and message.
    return {kExitIoError, kCantWriteKvx};
}

}  // namespace korvex
