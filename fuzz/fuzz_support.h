// Helpers shared by the fuzz targets: a scratch directory that lives as long
// as the process, whole-file reads and writes, a console captured in memory,
// and a failure that stops the run where a sanitizer would.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace fuzzing {

using Bytes = std::vector<std::uint8_t>;

// Prints what went wrong and aborts, so that libFuzzer saves the input and
// the replay test fails.
[[noreturn]] inline void fail(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("FUZZ CHECK FAILED: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

// One directory per process under $TMPDIR (or /tmp), emptied between runs
// and removed at exit. A crash leaves it behind, which is what one wants
// when looking into the crash.
class ScratchDir {
public:
    ScratchDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kvxfuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = std::filesystem::canonical(pattern).string();
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Removes everything in the directory.
    void clear() const {
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            std::filesystem::remove_all(entry.path());
        }
    }

private:
    std::string path_;
};

inline Bytes readFile(const std::string& path) {
    Bytes bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        fail("cannot read %s: %s", path.c_str(), std::strerror(errno));
    }
    std::uint8_t block[65536];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
        bytes.insert(bytes.end(), block, block + got);
    }
    std::fclose(file);
    return bytes;
}

inline void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || (size > 0 && std::fwrite(data, 1, size, file) != size)) {
        fail("cannot write %s: %s", path.c_str(), std::strerror(errno));
    }
    std::fclose(file);
}

inline void writeFile(const std::string& path, const Bytes& bytes) { writeFile(path, bytes.data(), bytes.size()); }

// Every entry of a directory: files with their bytes, anything else with a
// marker, so two listings compare equal only when the directories do.
using Listing = std::map<std::string, Bytes>;

inline Listing listing(const std::string& directory) {
    Listing out;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file()) {
            out[name] = readFile(entry.path().string());
        } else {
            const std::string marker = "<not a regular file>";
            out[name] = Bytes(marker.begin(), marker.end());
        }
    }
    return out;
}

inline std::string names(const Listing& files) {
    std::string out;
    for (const auto& [name, bytes] : files) {
        out += (out.empty() ? "" : ", ") + name + " (" + std::to_string(bytes.size()) + " bytes)";
    }
    return out;
}

// A console whose text is kept in memory.
class Console {
public:
    Console() : stream_(::open_memstream(&buffer_, &length_)) {
        if (stream_ == nullptr) {
            fail("open_memstream failed");
        }
    }
    ~Console() {
        if (stream_ != nullptr) {
            std::fclose(stream_);
        }
        std::free(buffer_);
    }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    std::FILE* stream() const { return stream_; }

    std::string text() {
        std::fflush(stream_);
        return std::string(buffer_, length_);
    }

private:
    char* buffer_ = nullptr;
    std::size_t length_ = 0;
    std::FILE* stream_;
};

// Runs with the given working directory and returns to the previous one.
// The working directory is the whole process's: nothing else may run
// meanwhile, which holds for a fuzz target.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& path) : previous_(::open(".", O_RDONLY | O_DIRECTORY)) {
        if (previous_ < 0 || ::chdir(path.c_str()) != 0) {
            fail("cannot change to %s", path.c_str());
        }
    }
    ~WorkingDirectory() {
        if (::fchdir(previous_) != 0) {
            fail("cannot return to the previous working directory");
        }
        ::close(previous_);
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    int previous_;
};

// The first bytes in which two byte strings differ, for messages.
inline std::size_t firstDifference(const Bytes& a, const Bytes& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) {
        ++i;
    }
    return i;
}

}  // namespace fuzzing
