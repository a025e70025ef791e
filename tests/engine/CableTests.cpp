// The job's byte cables with a scripted channel: bytes unchanged whatever
// the inversion setting, the cable taken for a transfer only and given back
// after it, a cable that cannot be opened or breaks off mid-job, Stop while
// waiting, and detection's report of the byte cables.
#include "engine/Cable.h"
#include "support/JobRig.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

using namespace lodestrum;
using namespace std::chrono_literals;
using engine::TTransThread;
using Io = platform::ByteChannel::Io;

namespace {

// Runs the job's byte-cable path against a scripted channel. The rig's OpenChannel hands every job
// a ScriptedChannel that shares one Script with the test, so the bytes, counters and open flag the
// job leaves behind can be read once WaitEnded returns. The Script's mutex matters because the job
// calls the channel on its own thread. The test fills the Script before starting the job and reads
// it afterwards. Read hands out queued incoming bytes and otherwise sleeps for the slice and
// reports Idle, so a cable with nothing queued keeps the job waiting until it is stopped.
struct Script {
    std::mutex Mutex;
    std::deque<uint8_t> Incoming;   // what the far end sends
    std::vector<uint8_t> Written;
    bool OpenFails = false;
    // -1 never fails. Otherwise a Write fails once Written already holds that many bytes, so 2
    // lets two bytes through and fails the third.
    int FailAfterWrites = -1;       // the cable breaks off then
    // Counted so the tests can check that a job opens the cable once, resets it once and closes it
    // at its end.
    int Opens = 0, Closes = 0, Resets = 0;
    bool IsOpen = false;
};

class ScriptedChannel final : public platform::ByteChannel {
public:
    explicit ScriptedChannel(std::shared_ptr<Script> s) : S(std::move(s)) {}
    std::string Name() const override { return "Test cable"; }
    bool Open(std::string& error) override {
        std::lock_guard lock(S->Mutex);
        // A failed open sets the error text but counts no open and leaves IsOpen false.
        if (S->OpenFails) {
            error = "not plugged in";
            return false;
        }
        ++S->Opens;
        S->IsOpen = true;
        return true;
    }
    void Close() override {
        std::lock_guard lock(S->Mutex);
        ++S->Closes;
        S->IsOpen = false;
    }
    Io Write(uint8_t value, std::chrono::milliseconds) override {
        std::lock_guard lock(S->Mutex);
        // The write that fails is not recorded, so Written never grows past FailAfterWrites.
        if (S->FailAfterWrites >= 0 && int(S->Written.size()) >= S->FailAfterWrites) return Io::Failed;
        S->Written.push_back(value);
        return Io::Done;
    }
    Io Read(uint8_t& value, std::chrono::milliseconds slice) override {
        {
            // The lock covers only the queue, so the sleep below does not hold it.
            std::lock_guard lock(S->Mutex);
            if (!S->Incoming.empty()) {
                value = S->Incoming.front();
                S->Incoming.pop_front();
                return Io::Done;
            }
        }
        // Sleeping the whole slice before reporting Idle keeps a silent cable from spinning while
        // the job polls it.
        std::this_thread::sleep_for(slice);
        return Io::Idle;
    }
    void Reset() override {
        std::lock_guard lock(S->Mutex);
        ++S->Resets;
    }
    // This text is what the mid-job failure case expects to see in the error box.
    std::string Error() const override { return "it came out of its socket"; }

private:
    std::shared_ptr<Script> S;
};

// LinkPortIndex -1 selects no parallel port, so only the Gray byte cable can carry the job's
// bytes. OpenChannel captures the shared Script by value, so every channel it opens writes into
// the same script.
struct CableRig {
    CableRig() {
        Rig.Settings.Cable.Kind = engine::CableKind::Gray;
        Rig.Settings.Cable.Device = "/dev/ttyUSB0";
        Rig.Settings.LinkPortIndex = -1;
        Rig.Env.OpenChannel = [s = S](const engine::CableChoice&) {
            return std::make_unique<ScriptedChannel>(s);
        };
        // Detection sees no byte cables unless a test replaces this list.
        Rig.Env.ListCables = [] { return std::vector<engine::FoundCable>{}; };
    }
    std::shared_ptr<Script> S = std::make_shared<Script>();
    testkit::JobRig Rig;
};

} // namespace

TEST(ByteCables, BytesCrossUnchangedWhateverTheInversionSetting) {
    // Each pass builds a fresh rig, so counters from the false pass never reach the true pass.
    for (const bool invert : {false, true}) {
        SCOPED_TRACE(invert);
        CableRig r;
        r.Rig.Settings.InvertLines = invert;
        // Queued before the job starts, so the three reads below find them at once instead of
        // going Idle.
        r.S->Incoming = {0x00, 0xA5, 0xFF};
        std::vector<uint8_t> got;
        r.Rig.StartBody([&](TTransThread& job) {
            for (uint8_t b : {0x01, 0x5A, 0xFE}) job.SendByte(b);
            for (int i = 0; i < 3; ++i) got.push_back(job.ReceiveByte());
        });
        ASSERT_TRUE(r.Rig.WaitEnded());
        EXPECT_EQ(r.S->Written, (std::vector<uint8_t>{0x01, 0x5A, 0xFE}));
        EXPECT_EQ(got, (std::vector<uint8_t>{0x00, 0xA5, 0xFF}));
        EXPECT_EQ(r.Rig.Host.Outcomes().back(), engine::JobOutcome::Done);
        // Taken for the job, reset and given back at its end.
        EXPECT_EQ(r.S->Opens, 1);
        // One reset for the one transfer shows that the job resets the cable before handing it
        // back.
        EXPECT_EQ(r.S->Resets, 1);
        EXPECT_FALSE(r.S->IsOpen);
    }
}

TEST(ByteCables, ARefreshOrADetectionNeverTakesTheCable) {
    // Neither operation moves bytes, so the cable is never opened and no error box appears.
    for (const uint8_t op : {engine::OpRefresh, engine::OpDetectCable}) {
        CableRig r;
        r.Rig.Start(op);
        ASSERT_TRUE(r.Rig.WaitEnded());
        EXPECT_EQ(r.S->Opens, 0);
        EXPECT_EQ(r.Rig.Host.Count("error:"), 0);
    }
}

TEST(ByteCables, ACableThatFailsEndsTheJobWithABoxNamingIt) {
    struct Case {
        const char* Name;
        bool OpenFails;
        int FailAfter;
        const char* Says;
    } cases[] = {
        {"cannot be opened", true, -1, "not plugged in"},
        {"breaks off mid-job", false, 2, "came out of its socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        CableRig r;
        r.S->OpenFails = c.OpenFails;
        // With -1 the cable breaks only in the open case. With 2 it takes bytes 0 and 1 and fails
        // on byte 2.
        r.S->FailAfterWrites = c.FailAfter;
        int sentAfterFailure = 0;
        r.Rig.StartBody([&](TTransThread& job) {
            // Ten sends are more than either failing cable accepts, so the failure always happens
            // inside this loop.
            for (int i = 0; i < 10; ++i) job.SendByte(static_cast<uint8_t>(i));
            // The transfer above it sees a stopped job and goes no further.
            sentAfterFailure = job.Terminated() ? 0 : 1;
        });
        ASSERT_TRUE(r.Rig.WaitEnded());
        EXPECT_EQ(r.Rig.Host.Outcomes().back(), engine::JobOutcome::Error);
        EXPECT_EQ(r.Rig.Host.Count("error:"), 1);
        bool named = false;
        // The box must carry both the channel's Name and the reason: the open error in one case,
        // the Error text in the other.
        for (const auto& e : r.Rig.Host.Events())
            named = named || (e.rfind("error:", 0) == 0 && e.find("Test cable") != std::string::npos &&
                              e.find(c.Says) != std::string::npos);
        EXPECT_TRUE(named) << ::testing::PrintToString(r.Rig.Host.Events());
        EXPECT_EQ(sentAfterFailure, 0);
        // At most the two bytes allowed before the break. None are written when the open fails.
        EXPECT_LE(r.S->Written.size(), 2u);
        EXPECT_FALSE(r.S->IsOpen);
    }
}

TEST(ByteCables, StopEndsAWaitOnASilentCable) {
    CableRig r;
    auto* job = r.Rig.StartBody([](TTransThread& j) { j.ReceiveByte(); });
    // Gives the job time to reach its read wait, so Stop interrupts a wait rather than a job that
    // has not started.
    std::this_thread::sleep_for(50ms);
    r.Rig.Stop(job);
    ASSERT_TRUE(r.Rig.WaitEnded());
    EXPECT_EQ(r.Rig.Host.Outcomes().back(), engine::JobOutcome::Stopped);
    EXPECT_FALSE(r.S->IsOpen);
}

TEST(ByteCables, DetectionReportsTheByteCablesAfterThePorts) {
    CableRig r;
    // Two byte cables, the last of which carries a status text of its own.
    r.Rig.Env.ListCables = [] {
        return std::vector<engine::FoundCable>{
            {{engine::CableKind::Gray, "/dev/ttyUSB0"}, "Gray link /dev/ttyUSB0", true, ""},
            {{engine::CableKind::TiEmu, ""}, "TiEmu", true, "TiEmu is running."}};
    };
    r.Rig.Start(engine::OpDetectCable);
    ASSERT_TRUE(r.Rig.WaitEnded());
    const auto statuses = r.Rig.Host.Statuses();
    ASSERT_GE(statuses.size(), 2u);
    // The port scan's message stays second to last, and the final listed cable's text comes last.
    EXPECT_EQ(statuses[statuses.size() - 2],
              "No cable was detected! Make sure calculator is disconnected.");
    EXPECT_EQ(statuses.back(), "TiEmu is running.");
}

TEST(ByteCables, ChoiceTextsRoundTrip) {
    struct Case {
        const char* Text;
        bool Valid;
    } cases[] = {{"port", true},      {"virtual", true}, {"silverlink", true}, {"tiemu", true},
                 {"gray:/dev/ttyUSB0", true}, {"gray:", false}, {"gray:ttyS0", false},
                 {"", false},         {"SilverLink", false}};
    // "gray:" with no device, "gray:ttyS0", empty text and a different letter case are all
    // refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        engine::CableChoice choice;
        EXPECT_EQ(engine::ParseCableChoice(c.Text, choice), c.Valid);
        // Only texts that parse are printed back, and they must come back exactly as typed.
        if (c.Valid) {
            EXPECT_EQ(engine::CableChoiceText(choice), c.Text);
        }
    }
}
