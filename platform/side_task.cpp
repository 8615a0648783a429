#include "side_task.h"

#include <new>
#include <pthread.h>

#include "processors.h"

namespace kvx {

struct Thread::Native {
    pthread_t handle{};
    void (*work)(void*) = nullptr;
    void* context = nullptr;
};

Thread::Thread() : native_(new (std::nothrow) Native) {}

Thread::~Thread() { join(); }

bool Thread::start(void (*work)(void* context), void* context) {
    if (!native_ || running_) {
        return false;
    }
    native_->work = work;
    native_->context = context;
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

SideTask::SideTask(std::function<void()> work) : work_(std::move(work)) {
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
