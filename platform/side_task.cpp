/*
 * Runs work on a POSIX thread and lets threads wait on an atomic word, with fallbacks when memory
 * or a second processor is missing. Thread keeps its handle and work in a heap record a trampoline
 * reads; StateSignal pairs a mutex with a condition variable and polls without them; SideTask
 * starts a Thread only on two or more processors and otherwise runs the work at join.
 */
#include "side_task.h"

#include <new>
#include <pthread.h>
#include <sched.h>

#include "processors.h"

namespace kvx {

struct Thread::Native {
    pthread_t handle{};
    void (*work)(void*) = nullptr;
    void* context = nullptr;
};

// A failed allocation leaves native_ null, so start returns false instead of throwing.
Thread::Thread() : native_(new (std::nothrow) Native) {}

Thread::~Thread() { join(); }

bool Thread::start(void (*work)(void* context), void* context) {
    if (!native_ || running_) {
        return false;
    }
    native_->work = work;
    native_->context = context;
    // Captures nothing, so it converts to the plain function pointer pthread_create takes; work
    // and context arrive through the Native record.
    const auto run = [](void* native) -> void* {
        const auto* self = static_cast<Native*>(native);
        self->work(self->context);
        return nullptr;
    };
    running_ = ::pthread_create(&native_->handle, nullptr, run, native_.get()) == 0;
    return running_;
}

void Thread::join() {
    if (running_) {
        ::pthread_join(native_->handle, nullptr);
        running_ = false;
    }
}

struct StateSignal::Native {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
};

StateSignal::StateSignal() : native_(new (std::nothrow) Native) {}

StateSignal::~StateSignal() {
    if (native_) {
        ::pthread_cond_destroy(&native_->changed);
        ::pthread_mutex_destroy(&native_->mutex);
    }
}

void StateSignal::published() {
    if (!native_) {
        return;
    }
    // Taking the lock orders the wake-up after any waiter's check.
    ::pthread_mutex_lock(&native_->mutex);
    ::pthread_cond_broadcast(&native_->changed);
    ::pthread_mutex_unlock(&native_->mutex);
}

void StateSignal::waitWhile(const std::atomic<int>& state, int value) {
    if (!native_) {
        // No memory for the lock: poll, yielding the processor.
        while (state.load(std::memory_order_acquire) == value) {
            ::sched_yield();
        }
        return;
    }
    ::pthread_mutex_lock(&native_->mutex);
    // Checked under the lock that published also takes, and checked again after each wake-up, so a
    // spurious one cannot end the wait.
    while (state.load(std::memory_order_acquire) == value) {
        ::pthread_cond_wait(&native_->changed, &native_->mutex);
    }
    ::pthread_mutex_unlock(&native_->mutex);
}

SideTask::SideTask(std::function<void()> work) : work_(std::move(work)) {
    // With one processor no thread starts; a failed start is likewise left for join to cover.
    if (processorsAllowed() < 2) {
        return;
    }
    (void)thread_.start([](void* self) { static_cast<SideTask*>(self)->work_(); }, this);
}

void SideTask::join() {
    if (thread_.running()) {
        thread_.join();
        done_ = true;
    } else if (!done_) {
        done_ = true;
        work_();
    }
}

}  // namespace kvx
