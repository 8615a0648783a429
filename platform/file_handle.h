// Owning handles for C streams and descriptors, so that every exit path
// closes its files.
#pragma once

#include <cstdio>
#include <memory>
#include <unistd.h>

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

// A descriptor, closed when the handle goes; -1 holds none.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace kvx
