// Runs two independent pieces of work at once: the second on a helper
// thread, the first on the caller's. When no thread can be started the
// second runs after the first, so the result never depends on it.
#pragma once

#include <pthread.h>

namespace korvex {

template <typename First, typename Second>
void runTwoWay(First&& first, Second&& second) {
    auto trampoline = [](void* work) -> void* {
        (*static_cast<Second*>(work))();
        return nullptr;
    };
    pthread_t helper;
    const bool started = ::pthread_create(&helper, nullptr, trampoline, &second) == 0;
    first();
    if (started) {
        ::pthread_join(helper, nullptr);
    } else {
        second();
    }
}

}  // namespace korvex
