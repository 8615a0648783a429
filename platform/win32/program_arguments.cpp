/*
 * Builds UTF-8 arguments from the wide command line, falling back to argc and argv when it cannot
 * be split, then points an argv-shaped array at them.
 */
#include "program_arguments.h"

#include <windows.h>
#include <shellapi.h>

#include "wide_text.h"

namespace kvx {

ProgramArguments::ProgramArguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide != nullptr) {
        for (int i = 0; i < count; ++i) {
            text_.push_back(win32::utf8(wide[i]));
        }
        ::LocalFree(wide);
    } else {
        for (int i = 0; i < argc; ++i) {
            text_.emplace_back(argv[i]);
        }
    }
    // Pointers are taken only after text_ is complete, so no later growth moves the strings they
    // point into.
    for (std::string& argument : text_) {
        pointers_.push_back(argument.data());
    }
    pointers_.push_back(nullptr);
}

}  // namespace kvx
