// Owning handles for C streams, so that every exit path closes its files.
#pragma once

#include <cstdio>
#include <memory>

namespace kvx {

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Closes the stream and reports whether everything written reached the
// system: a write error seen earlier, or one that only shows at close.
inline bool closeChecked(FileHandle& file) {
    if (!file) {
        return true;
    }
    const bool hadError = std::ferror(file.get()) != 0;
    const bool closeFailed = std::fclose(file.release()) != 0;
    return !hadError && !closeFailed;
}

}  // namespace kvx
