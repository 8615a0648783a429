// Local time as the C library's time-zone rules give it for that date.
#pragma once

#include <ctime>

namespace kvx {

// The local calendar time of `when`; false when the system cannot say.
bool localTimeOf(std::time_t when, std::tm& local);

}  // namespace kvx
