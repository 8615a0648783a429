// A file written under a temporary name beside its target and moved into
// place only when it is complete, so a failed or interrupted run never
// destroys a file that was there before: NEW for the applier, the delta file
// for the generator. A signal that ends the program removes the temporary
// file. On Linux the file has no name at all until it is complete (where
// the file system allows), so even a program killed outright leaves
// nothing behind.
//
// The temporary file is created, renamed and removed through a handle on
// the target's directory under a short name, so any target path the system
// accepts works, however long.
#pragma once

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "file_handle.h"
#include "signals.h"
#include "status.h"

namespace kvx {

class PendingFile {
public:
    // Opens the target's directory, checks that the target may be replaced
    // and creates the temporary file; check status(). A target that does
    // not exist yet gets freshMode less the umask (0666 less the umask
    // without it); one that exists keeps its own permission bits.
    PendingFile(const std::string& target, const char* prefix,
                std::optional<unsigned> freshMode = std::nullopt);
    ~PendingFile();

    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    std::FILE* stream() const { return file_.get(); }

    // Open and well so far, or why not: kCantOpen when the file cannot be
    // created or put in place, kWriteError when finishing it failed; with
    // the errno that explains it (0 when no system call failed), and the
    // path it concerns, the target or its directory.
    const Status& status() const { return status_; }
    const std::string& failedPath() const { return failedPath_; }

    // The errno of a permission or time setting that failed, else 0. The
    // file is still put in place then: a file system without them (FAT, say)
    // keeps its own, and the content is what counts.
    int metadataError() const { return metadataError_; }

    // Flushes, sets the last-write time (when given; other times stay) and
    // closes. False when a write failed; the temporary file is gone then.
    bool finish(std::optional<std::time_t> lastWrite);

    // Renames the finished file over the target. False on failure, after
    // which the temporary file is gone and the target untouched.
    bool commit();

    // Drops the temporary file.
    void discard();

private:
    bool fail(const std::string& path, int error, FileProblem problem = FileProblem::kCantOpen);
    bool targetReplaceable();
    bool directoryReplaceable();
    bool nameUnnamed();

    std::string target_;
    std::string targetName_;  // the target's last component
    std::string prefix_;
    Descriptor directory_;
    Descriptor unnamed_;  // the file while it has no name, to give it one
    std::string tempName_;
    SignalRemoval removal_;  // registered while the temporary file has a name
    FileHandle file_;
    bool finished_ = false;
    Status status_;
    int metadataError_ = 0;
    std::string failedPath_;
};

}  // namespace kvx
