// Arrays for the index, taken straight from the kernel, those of megabytes in
// 2 MiB pages where it offers them: the index is read and written at random,
// and with 4 KiB pages nearly every access would also miss the TLB.
#pragma once

#include <cstddef>

#include "status.h"

namespace kvx {

// Zero-filled memory of `bytes` straight from the system, with large pages
// asked for when `large`; null when it cannot be had. Given back with
// releaseLargeMemory and the same size.
void* allocateLargeMemory(std::size_t bytes, bool large);
void releaseLargeMemory(void* memory, std::size_t bytes);

template <typename T>
class LargeArray {
public:
    LargeArray() = default;
    // Zero-filled; status() says when the memory cannot be had.
    explicit LargeArray(std::size_t count) {
        if (count == 0 || count > kMaxBytes / sizeof(T)) {
            return;
        }
        // Arrays smaller than a 2 MiB page keep small pages: a whole 2 MiB
        // page would be cleared and held for each of them (the segments of
        // a sampled index are a few hundred KiB).
        const std::size_t wanted = count * sizeof(T);
        const bool huge = wanted >= kHugePage;
        bytes_ = huge ? (wanted + kHugePage - 1) / kHugePage * kHugePage : wanted;
        void* memory = allocateLargeMemory(bytes_, huge);
        if (memory == nullptr) {
            bytes_ = 0;
            return;
        }
        data_ = static_cast<T*>(memory);
    }
    ~LargeArray() { release(); }
    LargeArray(const LargeArray&) = delete;
    LargeArray& operator=(const LargeArray&) = delete;
    LargeArray(LargeArray&& other) noexcept : data_(other.data_), bytes_(other.bytes_) {
        other.data_ = nullptr;
        other.bytes_ = 0;
    }
    LargeArray& operator=(LargeArray&& other) noexcept {
        if (this != &other) {
            release();
            data_ = other.data_;
            bytes_ = other.bytes_;
            other.data_ = nullptr;
            other.bytes_ = 0;
        }
        return *this;
    }

    Status status() const { return data_ != nullptr ? Status{} : kOutOfMemoryStatus; }
    T* get() const { return data_; }
    T& operator[](std::size_t i) const { return data_[i]; }

private:
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;
    static constexpr std::size_t kMaxBytes = std::size_t{1} << 40;

    void release() {
        if (data_ != nullptr) {
            releaseLargeMemory(data_, bytes_);
            data_ = nullptr;
            bytes_ = 0;
        }
    }

    T* data_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace kvx
