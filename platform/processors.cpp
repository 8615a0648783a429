/*
 * Reports the usable processor count, taking 1 when the system gives none.
 */
#include "processors.h"

#include "system_calls.h"

namespace kvx {

int processorsAllowed() {
    const int count = system::processorCount();
    return count > 0 ? count : 1;
}

}  // namespace kvx
