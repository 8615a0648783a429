/*
 * Removes registered temporary files when a terminating signal arrives, then restores the default
 * action and raises the signal again, so the program still ends as it would have. Registering
 * installs the handlers, keepOnSignal unregisters an entry, and enableRemoveOnSignal(false) stops
 * new registrations.
 */
#include "signals.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "signal_registry.h"

namespace kvx {

namespace {

SignalRegistry registry;
std::atomic<bool> enabled{true};

// Device and inode must both match, so a name reused by another file since registration is left
// alone.
bool namesTheOpenFile(const SignalRemoval& file) {
    struct stat named {};
    struct stat open {};
    return ::fstatat(file.directoryFd, file.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(file.fileFd, &open) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

extern "C" void removePendingAndReraise(int signal) {
    registry.takeAll([](const SignalRemoval& file) {
        // An entry without a descriptor is removed unchecked.
        if (file.fileFd < 0 || namesTheOpenFile(file)) {
            ::unlinkat(file.directoryFd, file.name, 0);
        }
    });
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void installHandlers() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 &&
            (current.sa_handler == SIG_IGN || current.sa_handler == removePendingAndReraise)) {
            continue;  // leave ignored signals ignored
        }
        std::signal(signal, removePendingAndReraise);
    }
}

}  // namespace

void removeOnSignal(const SignalRemoval* file) {
    if (!enabled.load()) {
        return;
    }
    registry.add(file);
    installHandlers();
}

void prepareRemoveOnSignal() {
    if (enabled.load()) {
        installHandlers();
    }
}

void keepOnSignal(const SignalRemoval* file) { registry.remove(file); }

void enableRemoveOnSignal(bool on) { enabled.store(on); }

}  // namespace kvx
