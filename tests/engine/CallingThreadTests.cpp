/*
 * Runs jobs made by CreateOnCallingThread, which start nothing until RunHere runs the whole job on
 * the caller's thread. InlineHost runs Synchronize at once but only queues Post, so the test
 * chooses when the job's end, which still arrives through Post, reaches the front end. Sleep is
 * routed to RecordPause, which records the requested pause and returns, so no job really waits.
 * FeedingCable hands out a fixed set of bytes and stops its job on the first poll after they run
 * out.
 */
#include "support/RecordingDriver.h"

#include "engine/TTransT.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace lodestrum;
using engine::TTransThread;

namespace {

// A front end on the test's own thread: Synchronize runs at once, Post
// queues until the test runs the queue.
class InlineHost : public engine::JobHost {
public:
    // Running display calls inline keeps Events in the order the job made them.
    void Synchronize(const std::function<void()>& fn) override { fn(); }
    void Post(std::function<void()> fn) override { Queue.push_back(std::move(fn)); }
    void ShowStatus(const std::string& text) override { Events.push_back("status:" + text); }
    void ShowCalcType(uint8_t, const std::string& name) override {
        Events.push_back("calctype:" + name);
    }
    void ShowProgress(int percent) override {
        Events.push_back("progress:" + std::to_string(percent));
    }
    void RefreshFileList() override { Events.push_back("refresh"); }
    void ShowError(const std::string&, const std::string& text) override {
        Events.push_back("error:" + text);
    }
    // Every question is answered no and every save dialog is cancelled.
    bool AskYesNo(const std::string&, const std::string&, engine::MessageIcon) override {
        return false;
    }
    std::optional<std::string> AskSaveFileName(const engine::SaveDialogRequest&) override {
        return std::nullopt;
    }
    void JobEnded(engine::JobOutcome outcome, int) override { Outcomes.push_back(outcome); }

    // The queue is moved out before it runs, so work posted by a queued call lands in a fresh
    // queue and does not disturb this loop.
    void RunQueue() {
        auto work = std::move(Queue);
        // A moved-from vector is only valid, not guaranteed empty, so it is cleared before reuse.
        Queue.clear();
        for (auto& fn : work) fn();
    }

    std::vector<std::function<void()>> Queue;
    std::vector<std::string> Events;
    std::vector<engine::JobOutcome> Outcomes;
};

// RecordPause captures nothing, so the pauses live in this global, which each test clears first.
std::vector<int> Pauses;
void RecordPause(int milliseconds) { Pauses.push_back(milliseconds); }

// Hands out its bytes, then stops the job, as a user stops a silent calculator.
class FeedingCable : public engine::VirtualCable {
public:
    explicit FeedingCable(std::vector<uint8_t> bytes) : Bytes(std::move(bytes)) {}
    // An empty cable terminates its job here, so any wait that keeps polling for data ends.
    bool RingHasData() override {
        if (Position < Bytes.size()) return true;
        if (Job) Job->Terminate();
        return false;
    }
    uint8_t RingGetByte() override { return Bytes[Position++]; }
    bool RingHasRoom() override { return true; }
    bool RingPutByte(uint8_t value) override {
        Sent.push_back(value);
        return true;
    }
    std::vector<uint8_t> Bytes;
    std::size_t Position = 0;
    std::vector<uint8_t> Sent;
    TTransThread* Job = nullptr;
};

} // namespace

TEST(JobOnCallingThread, RunsNothingUntilRunHereThenAllOfItOnTheCaller) {
    // Statics let the capture-free SendFile lambda report back. They are reset because statics
    // persist across runs.
    static std::thread::id ranOn;
    static int runs;
    ranOn = {};
    runs = 0;
    Pauses.clear();
    testkit::RecordingDriver driver;
    InlineHost host;
    engine::TransferSet transfers;
    transfers.SendFile = [](TTransThread&) {
        ranOn = std::this_thread::get_id();
        ++runs;
    };
    engine::LinkEnvironment env;
    env.Driver = &driver;
    env.Transfers = &transfers;
    env.Sleep = &RecordPause;
    // Calc type 3 is shown as TI83 at the job's end.
    std::atomic<uint8_t> calcType{3};
    bool completed = false;
    auto* job = TTransThread::CreateOnCallingThread("x.83p", engine::OpSendSingle, {}, env, host,
                                                    calcType,
                                                    [&](TTransThread&) { completed = true; });
    // Creation alone runs no transfer and writes nothing.
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(driver.Writes().empty()) << "no worker may start on its own";

    job->RunHere();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // One line release when the job takes its turn, then 3, 0, 3 at its end, with a single 15 ms
    // pause recorded.
    EXPECT_EQ(driver.ValuesWrittenTo(0x378), (std::vector<uint8_t>{3, 3, 0, 3}));
    EXPECT_EQ(Pauses, (std::vector<int>{15}));
    EXPECT_EQ(host.Events, (std::vector<std::string>{"progress:0", "calctype:TI83"}));
    // The end still reaches the front end through Post, as from a worker.
    EXPECT_FALSE(completed);
    ASSERT_EQ(host.Queue.size(), 1u);
    host.RunQueue();
    EXPECT_TRUE(completed);
    EXPECT_EQ(host.Outcomes, (std::vector<engine::JobOutcome>{engine::JobOutcome::Done}));
}

TEST(JobOnCallingThread, AVirtualLinkJobStoppedByItsCableEndsWithoutRealPauses) {
    // The transfer waits for more than the cable holds; the cable's stop
    // must end every wait, including the silence FinishJob listens for.
    static std::vector<uint8_t> got;
    got.clear();
    Pauses.clear();
    InlineHost host;
    // Four bytes against a transfer that asks for up to eight, so the cable runs dry and stops the
    // job.
    FeedingCable cable({0x03, 0x56, 0x00, 0x00});
    engine::TransferSet transfers;
    transfers.ReceiveVariable = [](TTransThread& job) {
        // The Terminated check ends the loop on the read that found the cable empty, so got can
        // hold one value past the four bytes.
        for (int i = 0; i < 8 && !job.Terminated(); ++i) got.push_back(job.ReceiveByte());
        // Reporting false once stopped ends the receive loop instead of asking for another
        // variable.
        return !job.Terminated();
    };
    engine::LinkEnvironment env;
    env.Virtual = &cable;
    env.Transfers = &transfers;
    env.Sleep = &RecordPause;
    engine::JobSettings settings;
    settings.UseVirtualLink = true;
    std::atomic<uint8_t> calcType{3};
    auto* job = TTransThread::CreateOnCallingThread("", engine::OpReceiveVariables, settings, env,
                                                    host, calcType);
    cable.Job = job;
    job->RunHere();
    host.RunQueue();
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ((std::vector<uint8_t>(got.begin(), got.begin() + 4)), cable.Bytes);
    EXPECT_EQ(cable.Position, cable.Bytes.size());
    EXPECT_EQ(host.Outcomes, (std::vector<engine::JobOutcome>{engine::JobOutcome::Stopped}));
    // Any pause that is still requested is 50 ms, and fewer than four happen, so the stop cut the
    // end-of-job silence short.
    for (int p : Pauses) EXPECT_EQ(p, 50);
    EXPECT_LT(Pauses.size(), 4u);
}
