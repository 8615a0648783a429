/*
 * Uses localtime_r, which fills the caller's tm rather than shared storage.
 */
#include "local_time.h"

namespace kvx {

bool localTimeOf(std::time_t when, std::tm& local) { return localtime_r(&when, &local) != nullptr; }

}  // namespace kvx
