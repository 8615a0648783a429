// The arguments a program was started with, as UTF-8 text: on Windows they
// are taken from the wide command line (the narrow one holds the ANSI code
// page's approximation); elsewhere they are what the system passed.
#pragma once

#include <string>
#include <vector>

namespace kvx {

class ProgramArguments {
public:
    ProgramArguments(int argc, char** argv);
    ProgramArguments(const ProgramArguments&) = delete;
    ProgramArguments& operator=(const ProgramArguments&) = delete;

    int count() const { return static_cast<int>(text_.size()); }
    // argv's shape: count() pointers and a null one.
    char** values() { return pointers_.data(); }

private:
    std::vector<std::string> text_;
    std::vector<char*> pointers_;
};

}  // namespace kvx
