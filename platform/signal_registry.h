// The files that a signal ending the program must remove, in slots that a
// signal handler can read: each holds a pointer to a whole record, swapped
// in and out at once, so a handler never sees a name with another file's
// directory.
#pragma once

#include <atomic>

#include "signals.h"

namespace kvx {

class SignalRegistry {
public:
    // False when every slot is taken.
    bool add(const SignalRemoval* file) {
        for (auto& slot : slots_) {
            const SignalRemoval* empty = nullptr;
            if (slot.compare_exchange_strong(empty, file)) {
                return true;
            }
        }
        return false;
    }

    void remove(const SignalRemoval* file) {
        for (auto& slot : slots_) {
            const SignalRemoval* expected = file;
            if (slot.compare_exchange_strong(expected, nullptr)) {
                return;
            }
        }
    }

    // Hands every registered file to removeFile once, and unregisters it.
    // Safe in a signal handler: lock-free atomics only.
    template <typename Remove>
    void takeAll(Remove&& removeFile) {
        for (auto& slot : slots_) {
            if (const SignalRemoval* file = slot.exchange(nullptr)) {
                removeFile(*file);
            }
        }
    }

private:
    static_assert(std::atomic<const SignalRemoval*>::is_always_lock_free);
    std::atomic<const SignalRemoval*> slots_[kMaxSignalRemovals] = {};
};

}  // namespace kvx
