#include "byte_sink.h"

#include <new>

namespace korply {

bool VectorSink::write(const std::uint8_t* data, std::size_t n) {
    if (failed_) {
        return false;
    }
    // The vector's own growth is the one place it can throw: a failure to
    // report, as a memory stream's failed write is.
    try {
        bytes_.insert(bytes_.end(), data, data + n);
    } catch (const std::bad_alloc&) {
        failed_ = true;
    }
    return !failed_;
}

}  // namespace korply
