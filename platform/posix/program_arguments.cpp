/*
 * Keeps argv as owned strings plus a null-terminated array of pointers.
 */
#include "program_arguments.h"

namespace kvx {

ProgramArguments::ProgramArguments(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        text_.emplace_back(argv[i]);
    }
    // The pointers are taken only after every string is added, because growing text_ moves the
    // strings.
    for (std::string& argument : text_) {
        pointers_.push_back(argument.data());
    }
    pointers_.push_back(nullptr);
}

}  // namespace kvx
