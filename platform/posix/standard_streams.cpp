#include "standard_streams.h"

namespace kvx {

void useBinaryStandardStreams() {}

}  // namespace kvx
