#include "signals.h"

#include <atomic>
#include <windows.h>

#include "signal_registry.h"
#include "wide_text.h"

namespace kvx {
namespace {

SignalRegistry registry;
std::atomic<bool> handlerSet{false};
std::atomic<bool> enabled{true};

// Runs on a thread of its own when Ctrl+C, Ctrl+Break or closing the
// console ends the program. The file was opened with FILE_SHARE_DELETE: it
// goes when the ending process closes it.
BOOL WINAPI removePending(DWORD) {
    registry.takeAll([](const SignalRemoval& file) { ::DeleteFileW(win32::wide(file.name).c_str()); });
    return FALSE;  // the default handler ends the program
}

}  // namespace

void removeOnSignal(const SignalRemoval* file) {
    if (!enabled.load()) {
        return;
    }
    registry.add(file);
    prepareRemoveOnSignal();
}

void prepareRemoveOnSignal() {
    if (enabled.load() && !handlerSet.exchange(true)) {
        ::SetConsoleCtrlHandler(removePending, TRUE);
    }
}

void keepOnSignal(const SignalRemoval* file) { registry.remove(file); }

void enableRemoveOnSignal(bool on) { enabled.store(on); }

}  // namespace kvx
