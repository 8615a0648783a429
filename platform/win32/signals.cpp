#include "signals.h"

#include <atomic>
#include <windows.h>

#include "wide_text.h"

namespace kvx {
namespace {

std::atomic<const char*> pendingName{nullptr};
std::atomic<bool> handlerSet{false};
std::atomic<bool> enabled{true};

// Runs on a thread of its own when Ctrl+C, Ctrl+Break or closing the
// console ends the program. The file was opened with FILE_SHARE_DELETE: it
// goes when the ending process closes it.
BOOL WINAPI removePending(DWORD) {
    if (const char* name = pendingName.exchange(nullptr)) {
        ::DeleteFileW(win32::wide(name).c_str());
    }
    return FALSE;  // the default handler ends the program
}

}  // namespace

// On Windows `name` is the file's whole path; there is no directory handle.
void removeOnSignal(int, const char* name) {
    if (!enabled.load()) {
        return;
    }
    pendingName.store(name);
    if (!handlerSet.exchange(true)) {
        ::SetConsoleCtrlHandler(removePending, TRUE);
    }
}

void keepOnSignal() { pendingName.store(nullptr); }

void enableRemoveOnSignal(bool on) { enabled.store(on); }

}  // namespace kvx
