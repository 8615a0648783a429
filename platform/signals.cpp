/*
 * Removes one pending half-written file when a fatal signal arrives: removeOnSignal stores its
 * directory and name in atomics and hooks five signals unless they are ignored; the handler
 * unlinks the name once, restores the default action and re-raises, so the program still ends by
 * that signal.
 */
#include "signals.h"

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace kvx {

namespace {

std::atomic<int> pendingDirectory{-1};
std::atomic<const char*> pendingName{nullptr};
std::atomic<bool> enabled{true};

extern "C" void removePendingAndReraise(int signal) {
    if (const char* name = pendingName.exchange(nullptr)) {
        ::unlinkat(pendingDirectory.load(), name, 0);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

void removeOnSignal(int directoryFd, const char* name) {
    if (!enabled.load()) {
        return;
    }
    pendingDirectory.store(directoryFd);
    pendingName.store(name);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            continue;  // leave ignored signals ignored
        }
        std::signal(signal, removePendingAndReraise);
    }
}

// Only the name is cleared; without one the handler unlinks nothing.
void keepOnSignal() { pendingName.store(nullptr); }

void enableRemoveOnSignal(bool on) { enabled.store(on); }

}  // namespace kvx
