/*
 * Runs the work on a second thread when at least two processors are allowed and one starts;
 * otherwise join() runs it on the caller's thread, once.
 */
#include "side_task.h"

#include "processors.h"

namespace korvex {

SideTask::SideTask(std::function<void()> work) : work_(std::move(work)) {
    if (kvx::processorsAllowed() < 2) {
        return;
    }
    const auto run = [](void* self) -> void* {
        static_cast<SideTask*>(self)->work_();
        return nullptr;
    };
    // A failed create leaves running_ false, so join() runs the work itself.
    running_ = ::pthread_create(&thread_, nullptr, run, this) == 0;
}

void SideTask::join() {
    if (running_) {
        ::pthread_join(thread_, nullptr);
        running_ = false;
        done_ = true;
    } else if (!done_) {
        done_ = true;
        work_();
    }
}

}  // namespace korvex
