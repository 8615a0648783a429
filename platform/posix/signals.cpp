#include "signals.h"

#include <atomic>
#include <csignal>
#include <unistd.h>

#include "signal_registry.h"

namespace kvx {

namespace {

SignalRegistry registry;
std::atomic<bool> enabled{true};

extern "C" void removePendingAndReraise(int signal) {
    registry.takeAll([](const SignalRemoval& file) { ::unlinkat(file.directoryFd, file.name, 0); });
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

void removeOnSignal(const SignalRemoval* file) {
    if (!enabled.load()) {
        return;
    }
    registry.add(file);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 &&
            (current.sa_handler == SIG_IGN || current.sa_handler == removePendingAndReraise)) {
            continue;  // leave ignored signals ignored
        }
        std::signal(signal, removePendingAndReraise);
    }
}

void keepOnSignal(const SignalRemoval* file) { registry.remove(file); }

void enableRemoveOnSignal(bool on) { enabled.store(on); }

}  // namespace kvx
