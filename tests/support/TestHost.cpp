/*
 * Gives tests a front end whose "window thread" drains a queue of posted functions one at a time:
 * Post appends and wakes it, while Synchronize posts and then blocks the caller until the function
 * has run, adding the time waited to a total. Every display call appends a tagged string to one
 * log under the same mutex and flags any call that arrives from another thread. Questions and save
 * dialogs pop scripted answers. JobEnded records outcomes and wakes waiters, and WaitForJobsEnded
 * also waits for the queue to be empty and idle. The destructor sets Quit and joins the thread,
 * which leaves only once the queue is empty.
 */
#include "support/TestHost.h"

#include <future>

namespace lodestrum::testkit {

// Window is the last member declared, so it is constructed after Mutex, Wake and Queue exist; the
// thread can start using them at once.
TestHost::TestHost() : Window([this] { Loop(); }) {}

TestHost::~TestHost() {
    {
        // Quit is set under the lock so the loop's wait predicate cannot miss it between checking
        // and sleeping.
        std::lock_guard lock(Mutex);
        Quit = true;
    }
    Wake.notify_all();
    Window.join();
}

void TestHost::Loop() {
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lock(Mutex);
            // The predicate absorbs spurious wakeups, because the same condition variable also
            // wakes for JobEnded and Busy changes.
            Wake.wait(lock, [&] { return Quit || !Queue.empty(); });
            // Returns only when Quit is set and nothing is queued, so functions posted before
            // destruction still run.
            if (Queue.empty()) return;
            fn = std::move(Queue.front());
            Queue.pop_front();
            // Busy is set under the same lock as the pop, so a waiter never sees an empty queue
            // while a function is still running.
            Busy = true;
        }
        // Runs unlocked: fn may call Record, Post or JobEnded, which take the non-recursive Mutex.
        fn();
        {
            std::lock_guard lock(Mutex);
            Busy = false;
        }
        // notify_all, because WaitForJobsEnded waits on this variable too and rechecks Busy.
        Wake.notify_all();
    }
}

void TestHost::Synchronize(const std::function<void()>& fn) {
    const auto start = std::chrono::steady_clock::now();
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing fn and done by reference holds only because the caller blocks until set_value. The
    // caller must not be the window thread, which is the one that has to run this function.
    Post([&] {
        fn();
        done.set_value();
    });
    finished.wait();
    // The atomic add lets concurrent callers of Synchronize sum without the mutex.
    SynchronizeNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
}

void TestHost::Post(std::function<void()> fn) {
    {
        std::lock_guard lock(Mutex);
        Queue.push_back(std::move(fn));
    }
    Wake.notify_all();
}

void TestHost::RunOnWindowThread(const std::function<void()>& fn) { Synchronize(fn); }

void TestHost::Record(std::string event) {
    std::lock_guard lock(Mutex);
    // A single call from any other thread sets the flag for good, so AllCallsOnWindowThread
    // reports false afterwards.
    if (std::this_thread::get_id() != Window.get_id()) OffThreadCall = true;
    Log.push_back(std::move(event));
}

void TestHost::ShowStatus(const std::string& text) { Record("status:" + text); }
void TestHost::ShowCalcType(uint8_t calcType, const std::string& name) {
    Record("calctype:" + std::to_string(calcType) + ":" + name);
}
void TestHost::ShowProgress(int percent) { Record("progress:" + std::to_string(percent)); }
void TestHost::RefreshFileList() { Record("refresh"); }
void TestHost::ShowError(const std::string& title, const std::string& text) {
    Record("error:" + title + ":" + text);
}

bool TestHost::AskYesNo(const std::string& title, const std::string& text, engine::MessageIcon) {
    Record("ask:" + title + ":" + text);
    // Record has already released the mutex, so it is taken again here to pop the script. An empty
    // script answers No.
    std::lock_guard lock(Mutex);
    if (YesNo.empty()) return false;
    const bool answer = YesNo.front();
    YesNo.pop_front();
    return answer;
}

std::optional<std::string> TestHost::AskSaveFileName(const engine::SaveDialogRequest& request) {
    Record("save:" + request.Title + ":" + request.FileName + ":" +
           std::to_string(request.FilterIndex));
    std::lock_guard lock(Mutex);
    // An empty script cancels the dialog.
    if (SaveAnswers.empty()) return std::nullopt;
    auto answer = SaveAnswers.front();
    SaveAnswers.pop_front();
    return answer;
}

void TestHost::ShowScreenImage(const engine::MonoImage& image) {
    Record("image:" + std::to_string(image.Width) + "x" + std::to_string(image.Height));
    std::lock_guard lock(Mutex);
    Image = image;
}

void TestHost::SelectLinkPort(int index) { Record("port:" + std::to_string(index)); }

// Recorded without Record because outcomes go to their own lists, not to the event log.
void TestHost::JobEnded(engine::JobOutcome outcome, int code) {
    {
        std::lock_guard lock(Mutex);
        if (std::this_thread::get_id() != Window.get_id()) OffThreadCall = true;
        Ended.push_back(outcome);
        EndedCodes.push_back(code);
    }
    Wake.notify_all();
}

bool TestHost::WaitForJobsEnded(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(Mutex);
    // The completion handler runs after JobEnded; wait until the queue has
    // drained too, so the job has deleted itself.
    return Wake.wait_for(lock, timeout, [&] {
        // For example, with count 2, after two JobEnded calls but with a completion handler still
        // queued or running, this stays false and the wait goes on.
        return static_cast<int>(Ended.size()) >= count && Queue.empty() && !Busy;
    });
}

void TestHost::QueueYesNo(bool answer) {
    std::lock_guard lock(Mutex);
    YesNo.push_back(answer);
}

void TestHost::QueueSaveAnswer(std::optional<std::string> answer) {
    std::lock_guard lock(Mutex);
    SaveAnswers.push_back(std::move(answer));
}

std::vector<std::string> TestHost::Events() const {
    std::lock_guard lock(Mutex);
    // Returns a copy, so callers can iterate without holding the lock.
    return Log;
}

std::vector<int> TestHost::ProgressValues() const {
    std::vector<int> values;
    for (const auto& e : Events())
        if (e.rfind("progress:", 0) == 0) values.push_back(std::stoi(e.substr(9)));
    return values;
}

std::vector<std::string> TestHost::Statuses() const {
    std::vector<std::string> values;
    for (const auto& e : Events())
        if (e.rfind("status:", 0) == 0) values.push_back(e.substr(7));
    return values;
}

int TestHost::Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& e : Events())
        if (e.rfind(prefix, 0) == 0) ++n;
    return n;
}

void TestHost::ClearEvents() {
    std::lock_guard lock(Mutex);
    Log.clear();
}

int TestHost::JobsEnded() const {
    std::lock_guard lock(Mutex);
    return static_cast<int>(Ended.size());
}

std::vector<engine::JobOutcome> TestHost::Outcomes() const {
    std::lock_guard lock(Mutex);
    return Ended;
}

std::vector<int> TestHost::OutcomeCodes() const {
    std::lock_guard lock(Mutex);
    return EndedCodes;
}

std::optional<engine::MonoImage> TestHost::LastImage() const {
    std::lock_guard lock(Mutex);
    return Image;
}

} // namespace lodestrum::testkit
