#include "local_time.h"

namespace kvx {

// The C runtime applies the daylight saving rule of the date itself, as
// localtime_r does; FileTimeToLocalFileTime would apply today's, and the
// same file would get another date and time than on other systems.
bool localTimeOf(std::time_t when, std::tm& local) { return localtime_s(&local, &when) == 0; }

}  // namespace kvx
