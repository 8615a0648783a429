// Threads without exceptions: a start that can fail is a result, not a
// throw, so the core stays free of exceptions.
#pragma once

#include <atomic>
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

// Lets threads wait for a shared state word to move on. The standard
// library's atomic wait is not used: where the system has no futex it is
// built on a waiter pool that can miss a wake-up and leave the waiter
// asleep for good (seen with mingw-w64's runtime). A mutex and a condition
// variable cannot miss one: the state is checked under the lock the
// changing thread also takes before it wakes the waiters.
class StateSignal {
public:
    StateSignal();
    ~StateSignal();
    StateSignal(const StateSignal&) = delete;
    StateSignal& operator=(const StateSignal&) = delete;

    // Call after storing a new value into a word that others may wait on.
    void published();
    // Returns once `state` holds something other than `value`.
    void waitWhile(const std::atomic<int>& state, int value);

private:
    struct Native;
    std::unique_ptr<Native> native_;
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
