// Read-only mappings of whole files, reads that survive a file cut short
// under them, and positioned reads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvx {

// A whole open file mapped for reading; data() is null where it cannot be
// mapped (an empty file, or a system that refuses). While a mapping lives,
// a read of it that faults because another process cut the file short is
// caught by runGuarded instead of ending the program.
class MappedFile {
public:
    MappedFile(int fd, std::uint64_t size);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const std::uint8_t* data() const { return data_; }

    // Gives back the pages of [from, from + length) that the process holds
    // (the page cache keeps them): mapped pages count as its memory.
    void dropPages(std::uint64_t from, std::uint64_t length) const;

private:
    const std::uint8_t* data_ = nullptr;
    std::uint64_t size_ = 0;
};

// Runs work(context) and returns true; false when a read of a mapping
// faulted in it, and then the work was left where it faulted. Nothing with
// a destructor may be alive in work's frames: they are left without
// unwinding.
bool runGuarded(void (*work)(void* context), void* context);

// Reads from offset until n bytes or the end of the file (interrupted reads
// are retried); the count delivered, with errno set where a read failed.
std::size_t readAt(int fd, std::uint8_t* dest, std::size_t n, std::uint64_t offset, int* error = nullptr);

}  // namespace kvx
