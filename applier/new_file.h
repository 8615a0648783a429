// NEW is written to a temporary file beside it and moved into place only
// when it is complete, so a failed or interrupted run never destroys a NEW
// that was there before.
#pragma once

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "file_handle.h"

namespace korply {

class PendingFile {
public:
    // Creates the temporary file in the target's directory; check isOpen().
    explicit PendingFile(const std::string& target);
    ~PendingFile();

    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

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
    kvx::FileHandle file_;
};

}  // namespace korply
