// What happens to a half-written file when a signal ends the program.
#pragma once

namespace kvx {

// A file to remove should a signal end the program before it is complete:
// `name` in the directory open as `directoryFd` (on Windows `name` is the
// whole path and there is no directory handle). With `fileFd`, the name is
// removed only while it names that open file: it may be registered before
// the file is linked under it, and a name taken by another file stays.
// Its fields must stay as they are while it is registered.
struct SignalRemoval {
    int directoryFd = -1;
    const char* name = nullptr;
    int fileFd = -1;
};

// Registers the file; any number may be registered at once, from any
// thread (past kMaxSignalRemovals at once, a file is not tracked). The
// record and its text must outlive the registration.
inline constexpr int kMaxSignalRemovals = 64;
void removeOnSignal(const SignalRemoval* file);
// Ends the registration: the file is complete, renamed or gone.
void keepOnSignal(const SignalRemoval* file);
// Installs the handlers as removeOnSignal does, registering nothing: for a
// file that has no name yet, so that the program's signals are the same
// whichever kind of file it writes.
void prepareRemoveOnSignal();

// Off: removeOnSignal neither installs handlers nor registers the file, for
// a program that owns its signals. On by default.
void enableRemoveOnSignal(bool on);

}  // namespace kvx
