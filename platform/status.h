// How an operation ended, one way for the whole engine: a problem (kNone
// on success) and the errno that explains a failure where the system gave
// one. Results that carry a value derive from it (FileCrc, OpenedFile);
// objects that can fail to come into being answer status().
#pragma once

namespace kvx {

enum class FileProblem { kNone, kCantOpen, kNotRegular, kReadError, kOutOfMemory, kWriteError };

struct Status {
    FileProblem problem = FileProblem::kNone;
    int error = 0;  // errno, 0 where there is none
    bool ok() const { return problem == FileProblem::kNone; }
};

inline constexpr Status kOutOfMemoryStatus{FileProblem::kOutOfMemory, 0};

}  // namespace kvx
