// Threads without exceptions: a start that can fail is a result, not a
// throw, so the core stays free of exceptions.
#pragma once

#include <functional>
#include <memory>

namespace kvx {

// One thread running work(context). Joined at the latest when it goes.
class Thread {
public:
    Thread();
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // False when no thread could be started; work has not run then.
    bool start(void (*work)(void* context), void* context);
    // Waits for the work to end; nothing when none was started.
    void join();
    bool running() const { return running_; }

private:
    struct Native;
    std::unique_ptr<Native> native_;
    bool running_ = false;
};

// Work handed to a second thread where a second processor can take it; on
// one processor, or when no thread can be started, the caller does it when
// it joins. Either way the work is done once join() returns.
class SideTask {
public:
    explicit SideTask(std::function<void()> work);
    ~SideTask() { join(); }
    SideTask(const SideTask&) = delete;
    SideTask& operator=(const SideTask&) = delete;

    void join();

private:
    std::function<void()> work_;
    Thread thread_;
    bool done_ = false;
};

}  // namespace kvx
