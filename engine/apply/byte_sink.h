// Where the fast decoder's NEW goes: a stream, or bytes in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace korply {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // False when the bytes could not all be taken.
    virtual bool write(const std::uint8_t* data, std::size_t n) = 0;
};

// A stream, whose error flag keeps a failed write for its owner to find.
class StreamSink : public ByteSink {
public:
    explicit StreamSink(std::FILE* out) : out_(out) {}
    bool write(const std::uint8_t* data, std::size_t n) override { return std::fwrite(data, 1, n, out_) == n; }

private:
    std::FILE* out_;
};

// A growing vector; once memory for it ran out it takes nothing more and
// says so in failed().
class VectorSink : public ByteSink {
public:
    bool write(const std::uint8_t* data, std::size_t n) override;
    bool failed() const { return failed_; }
    std::vector<std::uint8_t>& bytes() { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    bool failed_ = false;
};

}  // namespace korply
