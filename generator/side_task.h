// Work handed to a second thread where a second processor can take it; on
// one processor, or when no thread can be started, the caller does it when
// it joins. Either way the work is done once join() returns.
#pragma once

#include <functional>
#include <pthread.h>

namespace korvex {

class SideTask {
public:
    explicit SideTask(std::function<void()> work);
    ~SideTask() { join(); }
    SideTask(const SideTask&) = delete;
    SideTask& operator=(const SideTask&) = delete;

    void join();

private:
    std::function<void()> work_;
    pthread_t thread_{};
    bool running_ = false;
    bool done_ = false;
};

}  // namespace korvex
