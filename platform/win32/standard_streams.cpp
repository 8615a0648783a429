/*
 * Puts stdout and stderr in binary mode, so bytes pass without newline translation.
 */
#include "standard_streams.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace kvx {

void useBinaryStandardStreams() {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace kvx
