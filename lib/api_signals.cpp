// kvx::setSignalCleanup: whether the library's file writes install the
// signal handlers that remove a half-written file.
#include "kvx/kvx.hpp"
#include "signals.h"

namespace kvx {

void setSignalCleanup(bool on) { enableRemoveOnSignal(on); }

}  // namespace kvx
