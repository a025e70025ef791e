#include "platform/SimCable.h"
#include "support/JobRig.h"
#include "support/RecordingDriver.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

using namespace lodestrum;
using namespace std::chrono_literals;
using engine::TTransThread;

namespace {

// The calculator's end of the cable, on a thread of its own, taking or
// giving bytes in order.
class FarEnd {
public:
    explicit FarEnd(platform::SimCable& cable) : End(cable) {}
    ~FarEnd() {
        End.Cancel();
        if (Thread.joinable()) Thread.join();
    }
    void Receive(int count) {
        Thread = std::thread([this, count] {
            for (int i = 0; i < count; ++i) {
                auto b = End.GetByte(10s);
                if (!b) return;
                std::lock_guard lock(Mutex);
                Got.push_back(*b);
            }
        });
    }
    void Send(std::vector<uint8_t> bytes) {
        Thread = std::thread([this, bytes] {
            for (auto b : bytes)
                if (!End.PutByte(b, 10s)) return;
        });
    }
    std::vector<uint8_t> Received() {
        if (Thread.joinable()) Thread.join();
        return Got;
    }
    void Join() {
        if (Thread.joinable()) Thread.join();
    }

private:
    platform::SimCableEnd End;
    std::thread Thread;
    std::mutex Mutex;
    std::vector<uint8_t> Got;
};

const std::vector<uint8_t> Bytes = {0x00, 0x01, 0xA5, 0xFF};

std::vector<uint8_t> Complemented(std::vector<uint8_t> v) {
    for (auto& b : v) b = static_cast<uint8_t>(~b);
    return v;
}

} // namespace

TEST(ByteTransfer, BytesRoundTripBothWaysWithAndWithoutInversionAndDelay) {
    for (bool invert : {false, true}) {
        for (const char* delay : {"0", "1001"}) {
            SCOPED_TRACE(std::string(invert ? "inverted" : "straight") + ", delay " + delay);
            platform::SimCable cable(0);
            testkit::JobRig rig;
            rig.Env.Driver = &cable;
            rig.Settings.InvertLines = invert;
            rig.Settings.DelayText = delay;

            FarEnd sendTo(cable);
            sendTo.Receive(static_cast<int>(Bytes.size()));
            rig.StartBody([&](TTransThread& job) { job.SendBlock(Bytes.data(), 4); });
            ASSERT_TRUE(rig.WaitEnded(1));
            // Inversion complements whole bytes on the wire.
            EXPECT_EQ(sendTo.Received(), invert ? Complemented(Bytes) : Bytes);

            FarEnd receiveFrom(cable);
            receiveFrom.Send(invert ? Complemented(Bytes) : Bytes);
            std::vector<uint8_t> got(4, 0x77);
            rig.StartBody([&](TTransThread& job) { job.ReceiveBlock(got.data(), 4); });
            ASSERT_TRUE(rig.WaitEnded(2));
            EXPECT_EQ(got, Bytes);
        }
    }
}

TEST(ByteTransfer, SendByteSignalsEachBitAndReleasesAfterIt) {
    platform::SimCable cable(0);
    testkit::RecordingDriver driver(&cable);
    testkit::JobRig rig;
    rig.Env.Driver = &driver;
    FarEnd far(cable);
    far.Receive(1);
    std::vector<uint8_t> values;
    rig.StartBody([&](TTransThread& job) {
        driver.Clear();
        job.SendByte(0x01);
        values = driver.ValuesWrittenTo(0x378);
    });
    ASSERT_TRUE(rig.WaitEnded());
    EXPECT_EQ(far.Received(), (std::vector<uint8_t>{0x01}));

    std::vector<uint8_t> signals;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] == 3) continue;
        signals.push_back(values[i]);
        ASSERT_LT(i + 1, values.size());
        EXPECT_EQ(values[i + 1], 3) << "bit " << signals.size() << " not released";
    }
    EXPECT_EQ(signals, (std::vector<uint8_t>{2, 1, 1, 1, 1, 1, 1, 1}));
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.front(), 3);
    EXPECT_EQ(values.back(), 3);
}

// The calculator answers right after the last bit of a byte it sent, while
// the PC may still hold its acknowledgement of that bit: the answer must not
// start until the PC let go, or the PC's acknowledgement reads as its first
// bit. Many turn-arounds, as a busy machine spreads them in time.
TEST(ByteTransfer, TurnAroundAfterTheLastBitNeverTakesTheAcknowledgementForABit) {
    platform::SimCable cable(0);
    platform::SimCableEnd end(cable);
    testkit::JobRig rig;
    rig.Env.Driver = &cable;
    constexpr int Rounds = 20000;
    std::atomic<int> farFailures{0};
    std::thread far([&] {
        for (int i = 0; i < Rounds; ++i) {
            if (!end.PutByte(static_cast<uint8_t>(i), 5s)) {
                ++farFailures;
                return;
            }
            const auto echo = end.GetByte(5s);
            if (!echo || *echo != static_cast<uint8_t>(~i)) {
                ++farFailures;
                return;
            }
        }
    });
    int wrong = -1;
    auto* job = rig.StartBody([&](TTransThread& j) {
        for (int i = 0; i < Rounds && !j.Terminated(); ++i) {
            const uint8_t b = j.ReceiveByte();
            if (b != static_cast<uint8_t>(i)) {
                wrong = i;
                return;
            }
            j.SendByte(static_cast<uint8_t>(~b));
        }
    });
    far.join();
    if (farFailures) rig.Stop(job);
    ASSERT_TRUE(rig.WaitEnded(1, 120s));
    EXPECT_EQ(farFailures, 0);
    EXPECT_EQ(wrong, -1);
}

TEST(ByteTransfer, StopEndsEveryKindOfWaitPromptly) {
    // A port that always reads the same lines pins the transfer in one wait.
    struct Case {
        const char* Wait;
        bool Sending;
        uint8_t Lines;
    };
    const Case cases[] = {
        {"send: lines never idle", true, 0xEF},
        {"send: own line never shows low", true, 0xFF},
        {"send: no acknowledgement", true, 0xDF},
        {"receive: no bit comes", false, 0xFF},
        {"receive: sender never releases", false, 0xEF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Wait);
        testkit::RecordingDriver driver;
        driver.SetReadValue(c.Lines);
        testkit::JobRig rig;
        rig.Env.Driver = &driver;
        rig.Settings.InvertLines = true; // a stopped receive still returns 0
        std::atomic<bool> inside{false};
        std::atomic<int> received{-1};
        auto* job = rig.StartBody([&](TTransThread& j) {
            inside = true;
            if (c.Sending)
                j.SendByte(0x00);
            else
                received = j.ReceiveByte();
        });
        while (!inside) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);
        const auto stop = std::chrono::steady_clock::now();
        rig.Stop(job);
        ASSERT_TRUE(rig.WaitEnded());
        EXPECT_LT(std::chrono::steady_clock::now() - stop, 1s);
        if (!c.Sending) {
            EXPECT_EQ(received, 0);
        }
        const auto values = driver.ValuesWrittenTo(0x378);
        ASSERT_GE(values.size(), 3u);
        EXPECT_EQ(values.back(), 3);
    }
}

namespace {

// A millisecond clock that moves only when the job pauses or reads: a read
// takes 10 us, so a busy poll is a hundred reads per tick.
std::atomic<uint32_t> FakeMicros{0};
uint32_t FakeTicks() { return FakeMicros.load() / 1000; }
void FakeSleep(int milliseconds) { FakeMicros += static_cast<uint32_t>(milliseconds) * 1000; }

// A sender on the first port that starts a byte of ones when told, and
// remembers when the PC read and whether it paused since its last read.
class ScriptedSender : public platform::PortDriver {
public:
    struct Read {
        uint32_t Micros;
        bool AfterPause;
    };
    std::function<void(uint32_t micros)> OnRead; // may arm a byte or stop the job
    std::vector<Read> Reads;
    int BitsLeft = 0;

    void WritePort(uint32_t port, uint8_t value) override {
        if (port != 0x378) return;
        if (value == 1 && BitsLeft > 0) Acknowledged = true;
        if (value == 3 && Acknowledged) {
            Acknowledged = false;
            --BitsLeft;
            Resting = true;
        }
    }
    uint8_t ReadPort(uint32_t port) override {
        if (port != 0x379) return 0xFF;
        const uint32_t now = FakeMicros.load();
        Reads.push_back({now, now - LastRead >= 1000});
        FakeMicros += 10;
        LastRead = FakeMicros.load();
        if (OnRead) OnRead(now);
        // A one: line A pulled until the PC acknowledges with line B; the
        // next bit only once the PC has seen the lines idle.
        if (std::exchange(Resting, false)) return 0xFF;
        return BitsLeft > 0 && !Acknowledged ? 0xDF : 0xFF;
    }

private:
    bool Acknowledged = false;
    bool Resting = false;
    uint32_t LastRead = 0;
};

} // namespace

TEST(ByteTransfer, IdleLinesArePolledAMillisecondApartOnceTheyHaveBeenIdleAWhile) {
    ScriptedSender sender;
    testkit::JobRig rig;
    rig.Env.Driver = &sender;
    rig.Env.Ticks = &FakeTicks;
    rig.Env.Sleep = &FakeSleep;
    std::vector<int> bytes;
    std::vector<std::size_t> firstRead;
    std::vector<std::size_t> armedRead(3, SIZE_MAX);
    uint32_t stoppedAt = 0;
    uint32_t returnedAt = 0;
    rig.StartBody([&](TTransThread& job) {
        // 1: idle for 50 ms, then a byte. 2: a byte after 5 ms (still busy).
        // 3: nothing comes, Stop at 30 ms.
        for (int round = 1; round <= 3; ++round) {
            const uint32_t start = FakeMicros.load();
            firstRead.push_back(sender.Reads.size());
            sender.OnRead = [&, round, start](uint32_t now) {
                const uint32_t waited = now - start;
                const uint32_t after[] = {50000, 5000, 30000};
                if (waited < after[round - 1] || armedRead[round - 1] != SIZE_MAX) return;
                armedRead[round - 1] = sender.Reads.size() - 1;
                if (round < 3) {
                    sender.BitsLeft = 8;
                } else {
                    job.Terminate();
                    stoppedAt = now;
                }
            };
            bytes.push_back(job.ReceiveByte());
            if (round == 3) returnedAt = FakeMicros.load();
        }
        sender.OnRead = nullptr;
    });
    ASSERT_TRUE(rig.WaitEnded());
    ASSERT_EQ(bytes.size(), 3u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[2], 0);
    firstRead.push_back(sender.Reads.size());

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round + 1);
        const auto& reads = sender.Reads;
        const uint32_t start = reads[firstRead[round]].Micros;
        for (std::size_t i = firstRead[round]; i < firstRead[round + 1]; ++i) {
            const uint32_t waited = reads[i].Micros - start;
            if (i > armedRead[round]) {
                // Inside a byte the poll is busy again.
                EXPECT_FALSE(reads[i].AfterPause) << i << " at " << waited;
            } else if (waited < 10000) {
                // Busy for the first 10 ms of idle lines...
                EXPECT_FALSE(reads[i].AfterPause) << i << " at " << waited;
            } else if (waited > 10000 + 64 * 10) {
                // ...(looking at the clock every 64 reads), a millisecond apart after that.
                EXPECT_TRUE(reads[i].AfterPause) << i << " at " << waited;
            }
        }
    }
    // Stop during the paused poll is seen within two milliseconds.
    EXPECT_LE(returnedAt - stoppedAt, 2000u) << stoppedAt << " " << returnedAt;
}

namespace {

// The simulated cable, with its sleeps stretched to an hour: a wait only ends
// when something wakes it, so a wake-up that never comes hangs the job.
class SleepyCable : public platform::PortDriver {
public:
    platform::SimCable Cable;
    std::atomic<int> Sleeps{0};

    void WritePort(uint32_t port, uint8_t value) override { Cable.WritePort(port, value); }
    uint8_t ReadPort(uint32_t port) override { return Cable.ReadPort(port); }
    bool AwaitInput(uint32_t port, uint8_t mask, uint8_t value, std::chrono::milliseconds,
                    const std::atomic<bool>& stop) override {
        ++Sleeps;
        return Cable.AwaitInput(port, mask, value, std::chrono::hours(1), stop);
    }
    void Interrupt() override { Cable.Interrupt(); }
};

} // namespace

TEST(ByteTransfer, IdleLinesSleepUntilTheFarEndMovesOrStopIsPressed) {
    struct Case {
        const char* What;
        bool ByteComes;
    };
    for (const Case c : {Case{"a byte after a long silence", true}, Case{"Stop", false}}) {
        SCOPED_TRACE(c.What);
        SleepyCable driver;
        FarEnd far(driver.Cable);
        testkit::JobRig rig;
        rig.Env.Driver = &driver;
        std::atomic<int> received{-1};
        auto* job = rig.StartBody([&](TTransThread& j) { received = j.ReceiveByte(); });
        // Past the busy first 10 ms, the job sleeps in the driver.
        while (driver.Sleeps == 0) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(30ms);
        if (c.ByteComes)
            far.Send({0xA5});
        else
            rig.Stop(job);
        ASSERT_TRUE(rig.WaitEnded(1, 20s));
        far.Join();
        EXPECT_EQ(received, c.ByteComes ? 0xA5 : 0);
        EXPECT_EQ(driver.Cable.Lines(), 3);
    }
}

TEST(SimCableWaits, ThePcSleepsUntilTheFarEndMovesAndNotPastItsTimeout) {
    platform::SimCable cable;
    std::atomic<bool> stop{false};
    // Nothing moves: the timeout ends the sleep.
    EXPECT_TRUE(cable.AwaitInput(0x379, 0x30, 0x30, 5ms, stop));
    // Another port's lines are not the cable's to wait on.
    EXPECT_FALSE(cable.AwaitInput(0x279, 0x30, 0x30, 5ms, stop));
    // The far end pulling a line wakes a sleep that would last an hour.
    std::thread far([&] {
        std::this_thread::sleep_for(20ms);
        cable.FarDrive(2);
    });
    EXPECT_TRUE(cable.AwaitInput(0x379, 0x30, 0x30, std::chrono::hours(1), stop));
    far.join();
    EXPECT_EQ(cable.ReadPort(0x379) & 0x30, 0x10); // line A low
}

TEST(ByteTransfer, ReceiveBlockWithTheStopFlagSetTouchesNothing) {
    testkit::RecordingDriver driver;
    testkit::JobRig rig;
    rig.Env.Driver = &driver;
    std::array<uint8_t, 4> buffer{0xAA, 0xAA, 0xAA, 0xAA};
    long readsBefore = -1, readsAfter = -2;
    std::size_t writesBefore = 0, writesAfter = 1;
    rig.StartBody([&](TTransThread& job) {
        job.Terminate();
        readsBefore = driver.Reads();
        writesBefore = driver.Writes().size();
        job.ReceiveBlock(buffer.data(), 4);
        job.SendBlock(buffer.data(), 4);
        readsAfter = driver.Reads();
        writesAfter = driver.Writes().size();
    });
    ASSERT_TRUE(rig.WaitEnded());
    EXPECT_EQ(buffer, (std::array<uint8_t, 4>{0xAA, 0xAA, 0xAA, 0xAA}));
    EXPECT_EQ(readsAfter, readsBefore);
    EXPECT_EQ(writesAfter, writesBefore);
}

namespace {

// An in-memory stand-in for the two rings of the virtual link.
class FakeRings : public engine::VirtualCable {
public:
    bool RingHasData() override {
        std::lock_guard lock(Mutex);
        return !Incoming.empty();
    }
    uint8_t RingGetByte() override {
        std::lock_guard lock(Mutex);
        const uint8_t b = Incoming.front();
        Incoming.pop_front();
        return b;
    }
    bool RingHasRoom() override {
        std::lock_guard lock(Mutex);
        return Outgoing.size() < Capacity;
    }
    bool RingPutByte(uint8_t value) override {
        std::lock_guard lock(Mutex);
        if (Outgoing.size() >= Capacity) return false;
        Outgoing.push_back(value);
        return true;
    }
    void Feed(std::vector<uint8_t> bytes) {
        std::lock_guard lock(Mutex);
        Incoming.insert(Incoming.end(), bytes.begin(), bytes.end());
    }
    std::vector<uint8_t> Sent() {
        std::lock_guard lock(Mutex);
        return {Outgoing.begin(), Outgoing.end()};
    }
    void Take() {
        std::lock_guard lock(Mutex);
        if (!Outgoing.empty()) Outgoing.pop_front();
    }
    std::size_t Capacity = 255;

private:
    std::mutex Mutex;
    std::deque<uint8_t> Incoming, Outgoing;
};

} // namespace

TEST(VirtualLinkBytes, BytesGoThroughTheRingsComplementedWhenInverted) {
    FakeRings rings;
    testkit::RecordingDriver driver;
    testkit::JobRig rig;
    rig.Env.Driver = &driver;
    rig.Env.Virtual = &rings;
    rig.Settings.UseVirtualLink = true;
    rig.Settings.InvertLines = true;
    rings.Feed({0xFE, 0x5A});
    std::vector<uint8_t> got(2);
    rig.StartBody([&](TTransThread& job) {
        job.SendByte(0x01);
        job.ReceiveBlock(got.data(), 2);
    });
    ASSERT_TRUE(rig.WaitEnded());
    EXPECT_EQ(rings.Sent(), (std::vector<uint8_t>{0xFE}));
    EXPECT_EQ(got, (std::vector<uint8_t>{0x01, 0xA5}));
    EXPECT_TRUE(driver.Writes().empty());
    EXPECT_EQ(driver.Reads(), 0);
}

TEST(VirtualLinkBytes, AFullRingMakesSendByteWaitForRoom) {
    FakeRings rings;
    rings.Capacity = 1;
    testkit::JobRig rig;
    rig.Env.Virtual = &rings;
    rig.Settings.UseVirtualLink = true;
    std::atomic<int> sent{0};
    rig.StartBody([&](TTransThread& job) {
        job.SendByte(1);
        ++sent;
        job.SendByte(2);
        ++sent;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sent, 1);
    rings.Take();
    ASSERT_TRUE(rig.WaitEnded());
    EXPECT_EQ(sent, 2);
    EXPECT_EQ(rings.Sent(), (std::vector<uint8_t>{2}));
}

TEST(VirtualLinkBytes, StopWhileWaitingOnAnEmptyRingReturnsZeroWithinAPause) {
    FakeRings rings;
    testkit::JobRig rig;
    rig.Env.Virtual = &rings;
    rig.Settings.UseVirtualLink = true;
    rig.Settings.InvertLines = true;
    std::atomic<int> got{-1};
    std::atomic<bool> inside{false};
    auto* job = rig.StartBody([&](TTransThread& j) {
        inside = true;
        got = j.ReceiveByte();
    });
    while (!inside) std::this_thread::sleep_for(1ms);
    const auto stop = std::chrono::steady_clock::now();
    rig.Stop(job);
    ASSERT_TRUE(rig.WaitEnded());
    EXPECT_EQ(got, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 500ms);
}

namespace {

// A clock that moves only when the job pauses; the emulator sends one byte
// at each of the job's first pauses, so it keeps talking as long as the
// job keeps listening, however slow the machine.
std::atomic<uint32_t> DrainMillis{0};
std::atomic<int> DrainFeedsLeft{0};
std::atomic<uint32_t> DrainLastFed{0};
FakeRings* DrainRings = nullptr;
uint32_t DrainTicks() { return DrainMillis.load(); }
void DrainSleep(int milliseconds) {
    DrainMillis += static_cast<uint32_t>(milliseconds);
    if (DrainFeedsLeft > 0) {
        DrainRings->Feed({static_cast<uint8_t>(DrainFeedsLeft.fetch_sub(1))});
        DrainLastFed = DrainMillis.load();
    }
}

} // namespace

TEST(VirtualLinkBytes, FinishJobDrainsUntilTheEmulatorFallsSilent) {
    FakeRings rings;
    DrainRings = &rings;
    DrainFeedsLeft = 5;
    testkit::JobRig rig;
    rig.Env.Virtual = &rings;
    rig.Env.Ticks = &DrainTicks;
    rig.Env.Sleep = &DrainSleep;
    rig.Settings.UseVirtualLink = true;
    rig.StartBody([&](TTransThread& job) { job.Progress = 42; });
    ASSERT_TRUE(rig.WaitEnded());
    EXPECT_EQ(DrainFeedsLeft, 0);
    EXPECT_FALSE(rings.RingHasData());
    // Bytes 50 ms apart are still talk; the drain ends after a longer silence.
    const uint32_t silence = DrainMillis - DrainLastFed;
    EXPECT_GT(silence, 50u);
    EXPECT_LE(silence, 100u);
    EXPECT_EQ(rig.Host.Count("progress"), 0);
    EXPECT_EQ(rig.Host.Count("calctype"), 0);
}
