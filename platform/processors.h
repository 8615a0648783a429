// How many processors this process may run on, for the work that both
// programs hand to a second thread only where a second processor can take it.
#pragma once

namespace kvx {

// At least 1.
int processorsAllowed();

}  // namespace kvx
