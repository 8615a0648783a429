// What happens to a half-written file when a signal ends the program.
#pragma once

namespace kvx {

// Removes a file when a signal ends the program before the file is
// complete: `name` in the directory open as `directoryFd`. One file at a
// time; the text and the descriptor must outlive the registration.
void removeOnSignal(int directoryFd, const char* name);
void keepOnSignal();

// Off: removeOnSignal neither installs handlers nor registers the file, for
// a program that owns its signals. On by default.
void enableRemoveOnSignal(bool on);

}  // namespace kvx
