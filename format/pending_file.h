// A file written under a temporary name beside its target and moved into
// place only when it is complete, so a failed or interrupted run never
// destroys a file that was there before: NEW for the applier, the delta file
// for the generator. A signal that ends the program removes the temporary
// file.
#pragma once

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "file_handle.h"

namespace kvx {

class PendingFile {
public:
    // Creates the temporary file in the target's directory, named after
    // `prefix`; check isOpen().
    PendingFile(const std::string& target, const char* prefix);
    ~PendingFile();

    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // A plain create over the target would succeed only where it is missing
    // or a regular file the user may write; replacing it follows that rule.
    static bool mayReplace(const std::string& target);

    bool isOpen() const { return file_ != nullptr; }
    std::FILE* stream() const { return file_.get(); }

    // Flushes, sets the last-write time (when given; other times stay),
    // closes and renames over the target. False on any failure, after
    // which the temporary file is gone and the target untouched.
    bool commit(std::optional<std::time_t> lastWrite);

    // Drops the temporary file.
    void discard();

private:
    std::string target_;
    std::string tempPath_;
    FileHandle file_;
};

}  // namespace kvx
