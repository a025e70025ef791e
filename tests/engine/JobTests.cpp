/*
 * Drives jobs through JobRig, usually with a RecordingDriver that logs every port write and its
 * time. For most operations a job writes 3 to port 0x378 when it takes its turn on the port. At
 * its end the job writes 3, 0, 3 with a pause before the last write, then shows progress 0 and the
 * calc type. The tests cover settings copied at creation, file buffers released exactly once, jobs
 * taking turns on the port, a port claim that fails, a prompt Stop and the detection scan.
 */
#include "platform/SimCable.h"
#include "support/JobRig.h"
#include "support/RecordingDriver.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

using namespace lodestrum;
using namespace std::chrono_literals;
using engine::TTransThread;


TEST(JobLifecycle, RefreshJobReleasesHoldsAndReleasesTheLines) {
    testkit::RecordingDriver driver;
    testkit::JobRig rig;
    rig.Env.Driver = &driver;
    rig.CalcType = 6;
    rig.Start(engine::OpRefresh);
    ASSERT_TRUE(rig.WaitEnded());

    const auto writes = driver.Writes();
    // Four writes: the release at the job's turn, then the three of the end sequence.
    ASSERT_EQ(writes.size(), 4u);
    const uint8_t expected[] = {3, 3, 0, 3};
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].Port, 0x378u);
        EXPECT_EQ(writes[i].Value, expected[i]) << i;
    }
    // The pause falls between the 0 and the final 3 of the end sequence.
    EXPECT_GE(writes[3].At - writes[2].At, 15ms);
    EXPECT_EQ(rig.Host.Events(),
              (std::vector<std::string>{"progress:0", "calctype:6:TI86"}));
    EXPECT_TRUE(rig.Host.AllCallsOnWindowThread());
}

TEST(JobLifecycle, UnusedCodesRunOnlyTheEndOfJobSequence) {
    // Codes with no transfer of their own still get one line release and one progress reset.
    for (uint8_t op : {uint8_t{0}, uint8_t{9}, uint8_t{42}, uint8_t{255}}) {
        testkit::RecordingDriver driver;
        testkit::JobRig rig;
        rig.Env.Driver = &driver;
        rig.Start(op);
        ASSERT_TRUE(rig.WaitEnded());
        EXPECT_EQ(driver.ValuesWrittenTo(0x378), (std::vector<uint8_t>{3, 3, 0, 3})) << int(op);
        EXPECT_EQ(rig.Host.Count("progress:0"), 1);
    }
}

TEST(JobLifecycle, ReceiveLoopRefreshesTheListOnceThenFinishes) {
    static int calls;
    calls = 0;
    testkit::RecordingDriver driver;
    testkit::JobRig rig;
    rig.Env.Driver = &driver;
    // True twice, then false on the third call, so the loop runs three times and refreshes the
    // list once at its end.
    rig.Transfers.ReceiveVariable = [](TTransThread&) { return ++calls < 3; };
    rig.Start(engine::OpReceiveVariables);
    ASSERT_TRUE(rig.WaitEnded());
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(rig.Host.Events(),
              (std::vector<std::string>{"refresh", "progress:0", "calctype:3:TI83"}));
}

TEST(JobLifecycle, CloseSeriesPausesAfterTheEndOfTransmission) {
    static std::chrono::steady_clock::time_point sent;
    testkit::RecordingDriver driver;
    testkit::JobRig rig;
    rig.Env.Driver = &driver;
    rig.Transfers.SendEot = [](TTransThread&) { sent = std::chrono::steady_clock::now(); };
    rig.Start(engine::OpCloseSeries);
    ASSERT_TRUE(rig.WaitEnded());
    const auto writes = driver.Writes();
    ASSERT_EQ(writes.size(), 4u);
    // writes[1] is the end sequence's first write, so at least 100 ms pass between the end of
    // transmission and the line release.
    EXPECT_GE(writes[1].At - sent, 100ms);
}

TEST(JobLifecycle, CompletionRunsOnTheWindowThreadAfterTheJobEnded) {
    testkit::JobRig rig;
    testkit::RecordingDriver driver;
    rig.Env.Driver = &driver;
    std::atomic<bool> onWindow{false};
    std::atomic<int> writesAtCompletion{-1};
    rig.Host.RunOnWindowThread([&] {
        TTransThread::Create("", engine::OpRefresh, rig.Settings, rig.Env, rig.Host, rig.CalcType,
                             [&](TTransThread&) {
                                 onWindow = rig.Host.OnWindowThread();
                                 // Four writes by completion time shows that the end sequence
                                 // finished before completion ran.
                                 writesAtCompletion = static_cast<int>(driver.Writes().size());
                             });
    });
    ASSERT_TRUE(rig.WaitEnded());
    EXPECT_TRUE(onWindow);
    EXPECT_EQ(writesAtCompletion, 4);
}

TEST(JobSnapshot, DelayTextIsReadLikeTheWindowReadsIt) {
    // Leading spaces are skipped, an optional sign is read, and digits are taken up to the first
    // non-digit. No digits gives 0, and a value past int32 stops at INT32_MAX, so "12 3" gives 12
    // and "+7x" gives 7.
    const std::pair<const char*, int32_t> cases[] = {
        {"1000", 1000}, {"  -12", -12}, {"abc", 0}, {"", 0},   {"+7x", 7},
        {"-", 0},       {"  ", 0},      {"0", 0},   {"12 3", 12}, {"99999999999", INT32_MAX},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(engine::ParseDelayText(text), expected) << '"' << text << '"';
}

TEST(JobSnapshot, TakesEveryFieldAtCreationAndIgnoresLaterChanges) {
    testkit::RecordingDriver driver;
    testkit::JobRig rig;
    rig.Env.Driver = &driver;
    // Port index 5 becomes in port 0x2FE and out port 0x2FC in the job.
    rig.Settings.LinkPortIndex = 5;
    rig.Settings.InvertLines = true;
    rig.Settings.TI86FourParts = true;
    rig.Settings.TI89SendToFolder = true;
    rig.Settings.DelayText = " 250";
    rig.Settings.DefaultFolder = "abcdefgh";
    struct Seen {
        uint32_t In, Out;
        bool Invert, FourParts, ToFolder;
        int32_t Delay;
        std::string Folder, File;
        uint8_t Op;
        uint32_t Parts;
        bool NoData;
    } seen{};
    std::atomic<bool> go{false};
    rig.StartBody([&](TTransThread& job) {
        while (!go) std::this_thread::sleep_for(1ms);
        seen = {job.InPort,      job.OutPort,       job.InvertLines, job.TI86FourParts,
                job.TI89SendToFolder, job.Delay,    job.DefaultFolder, job.FileName,
                job.TransferOp,  job.PartCount,     !job.FileData.has_value()};
    });
    rig.Settings = {}; // the window's controls change while the job runs
    go = true;
    ASSERT_TRUE(rig.WaitEnded());
    EXPECT_EQ(seen.In, 0x2FEu);
    EXPECT_EQ(seen.Out, 0x2FCu);
    EXPECT_TRUE(seen.Invert);
    EXPECT_TRUE(seen.FourParts);
    EXPECT_TRUE(seen.ToFolder);
    EXPECT_EQ(seen.Delay, 250);
    EXPECT_EQ(seen.Folder, "abcdefgh");
    // "body" and op 5 are what the rig's StartBody job carries, not anything set here.
    EXPECT_EQ(seen.File, "body");
    EXPECT_EQ(seen.Op, 5);
    EXPECT_EQ(seen.Parts, 1u);
    EXPECT_TRUE(seen.NoData);
}

TEST(JobSnapshot, DefaultFolderKeepsAtMostEightCharactersOfUtf8) {
    testkit::JobRig rig;
    rig.Settings.LinkPortIndex = -1;
    rig.Settings.UseVirtualLink = true;
    // Eight characters, never a part of one: the name goes to the calculator.
    const struct {
        std::string Typed;
        std::string Kept;
    } cases[] = {
        {"abcdefghij", "abcdefgh"},
        {"main", "main"},
        {"", ""},
        {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA9\xC3\xA8\xC3\xA0\xC3\xA7x",
         "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA9\xC3\xA8\xC3\xA0\xC3\xA7"},
        {"abcdefg\xE2\x82\xAC\xE2\x82\xAC", "abcdefg\xE2\x82\xAC"},
        {"\xF0\x9D\x9C\x8B\xF0\x9D\x9C\x8B", "\xF0\x9D\x9C\x8B\xF0\x9D\x9C\x8B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Typed);
        rig.Settings.DefaultFolder = c.Typed;
        std::string folder;
        rig.StartBody([&](TTransThread& job) { folder = job.DefaultFolder; });
        // The rig is reused, so each pass waits for one completion more than it has seen.
        ASSERT_TRUE(rig.WaitEnded(rig.Completed + 1));
        EXPECT_EQ(folder, c.Kept);
    }
}

TEST(JobFileData, ABufferReleasedEarlyIsNotReleasedAgain) {
    testkit::RecordingDriver driver;
    testkit::JobRig rig;
    rig.Env.Driver = &driver;
    std::atomic<int> releases{-1};
    rig.Transfers.SendFile = [](TTransThread& job) {
        // Allocation must succeed before the early release can be counted.
        ASSERT_TRUE(job.AllocateFileData(100));
        job.ReleaseFileData();
        EXPECT_FALSE(job.FileData.has_value());
    };
    rig.Host.RunOnWindowThread([&] {
        TTransThread::Create("x", engine::OpSendSingle, rig.Settings, rig.Env, rig.Host,
                             rig.CalcType,
                             [&](TTransThread& job) { releases = job.FileDataReleases; });
    });
    ASSERT_TRUE(rig.WaitEnded());
    // The early release is the only one, so FinishJob does not release the buffer again.
    EXPECT_EQ(releases, 1);
}

TEST(JobFileData, FinishJobReleasesWhatIsStillHeld) {
    testkit::RecordingDriver driver;
    testkit::JobRig rig;
    rig.Env.Driver = &driver;
    std::atomic<int> releases{-1};
    std::atomic<bool> heldAtEnd{true};
    // The buffer is left held, so the only release counted is FinishJob's.
    rig.Transfers.SendFile = [](TTransThread& job) { ASSERT_TRUE(job.AllocateFileData(10)); };
    rig.Host.RunOnWindowThread([&] {
        TTransThread::Create("x", engine::OpSendSingle, rig.Settings, rig.Env, rig.Host,
                             rig.CalcType, [&](TTransThread& job) {
                                 releases = job.FileDataReleases;
                                 heldAtEnd = job.FileData.has_value();
                             });
    });
    ASSERT_TRUE(rig.WaitEnded());
    EXPECT_EQ(releases, 1);
    EXPECT_FALSE(heldAtEnd);
}

TEST(JobFileData, AnAbsurdSizeIsRefusedNotAllocated) {
    testkit::JobRig rig;
    rig.Settings.UseVirtualLink = true;
    bool allocated = true;
    // A size of 0xFFFFFFFF is refused with false instead of being allocated.
    rig.StartBody([&](TTransThread& job) { allocated = job.AllocateFileData(0xFFFFFFFFull); });
    ASSERT_TRUE(rig.WaitEnded());
    EXPECT_FALSE(allocated);
}

TEST(JobPort, NoPortChosenTouchesNoPortAndSaysSo) {
    testkit::RecordingDriver driver;
    testkit::JobRig rig;
    rig.Env.Driver = &driver;
    rig.Settings.LinkPortIndex = -1;
    bool ran = false;
    // With no port chosen the body never runs.
    rig.StartBody([&](TTransThread&) { ran = true; });
    ASSERT_TRUE(rig.WaitEnded());
    EXPECT_FALSE(ran);
    EXPECT_TRUE(driver.Writes().empty());
    EXPECT_EQ(driver.Reads(), 0);
    // The only status is the missing-port message, and the job ends as an error.
    EXPECT_EQ(rig.Host.Statuses(), (std::vector<std::string>{"No link port selected."}));
    EXPECT_EQ(rig.Host.Outcomes().back(), engine::JobOutcome::Error);
}

// The second job is created while the first still drives the port: its
// creation-time release must wait, so the first job's writes are never
// interleaved with the second's.
TEST(JobSerialisation, OverlappingJobsTakeTurnsOnThePort) {
    testkit::RecordingDriver driver;
    testkit::JobRig rig;
    rig.Env.Driver = &driver;
    std::atomic<bool> release{false};
    std::atomic<bool> inFirst{false};
    rig.StartBody([&](TTransThread& job) {
        inFirst = true;
        while (!release) std::this_thread::sleep_for(1ms);
        job.WriteOut(1); // a mark that belongs to the first job
    });
    while (!inFirst) std::this_thread::sleep_for(1ms);
    rig.Start(engine::OpRefresh);
    std::this_thread::sleep_for(50ms);
    // Only the first job's start release has reached the port, so the second's start release is
    // still waiting.
    EXPECT_EQ(driver.ValuesWrittenTo(0x378), (std::vector<uint8_t>{3}));
    release = true;
    ASSERT_TRUE(rig.WaitEnded(2));
    EXPECT_EQ(driver.ValuesWrittenTo(0x378),
              (std::vector<uint8_t>{3, 1, 3, 0, 3, /* second job */ 3, 3, 0, 3}));
}

TEST(JobSerialisation, AJobStoppedWhileWaitingNeverTouchesThePort) {
    testkit::RecordingDriver driver;
    testkit::JobRig rig;
    rig.Env.Driver = &driver;
    std::atomic<bool> release{false};
    std::atomic<bool> inFirst{false};
    rig.StartBody([&](TTransThread&) {
        inFirst = true;
        while (!release) std::this_thread::sleep_for(1ms);
    });
    while (!inFirst) std::this_thread::sleep_for(1ms);
    auto* second = rig.Start(engine::OpRefresh);
    // Stopped while still waiting for the first job to leave the port.
    rig.Stop(second);
    ASSERT_TRUE(rig.WaitEnded(1));
    // front() is the second job's outcome, because it ends before the first.
    EXPECT_EQ(rig.Host.Outcomes().front(), engine::JobOutcome::Stopped);
    // Its display still ends as any job's does.
    EXPECT_EQ(rig.Host.Events(), (std::vector<std::string>{"progress:0", "calctype:3:TI83"}));
    release = true;
    ASSERT_TRUE(rig.WaitEnded(2));
    // Only the first job's four writes appear, none from the stopped second job.
    EXPECT_EQ(driver.ValuesWrittenTo(0x378), (std::vector<uint8_t>{3, 3, 0, 3}));
}

namespace {

// A port another program holds: its claim waits until the job is stopped,
// or fails at once when asked to.
class HeldPortDriver : public testkit::RecordingDriver {
public:
    // By default the claim reports the port busy with this text.
    platform::PortClaim Answer{platform::PortClaim::Result::Busy,
                               "The port /dev/parport0 is in use by another program."};
    bool WaitForStop = true;
    std::atomic<bool> Claiming{false};
    std::atomic<int> Ends{0};

    platform::PortClaim BeginJob(int, const std::atomic<bool>& stop) override {
        Claiming = true;
        while (WaitForStop && !stop) std::this_thread::sleep_for(1ms);
        return Answer;
    }
    void EndJob() override { ++Ends; }
};

} // namespace

TEST(JobPort, APortThatCannotBeHadEndsTheJobWithItsReasonAndSendsNothing) {
    for (const bool busy : {true, false}) {
        SCOPED_TRACE(busy ? "busy" : "unavailable");
        HeldPortDriver driver;
        testkit::JobRig rig;
        rig.Env.Driver = &driver;
        if (!busy) {
            driver.WaitForStop = false;
            driver.Answer = {platform::PortClaim::Result::Unavailable,
                             "Cannot open the port /dev/ttyS0 (COM1): Permission denied.\n"
                             "Add yourself to the group dialout and log in again."};
        }
        bool ran = false;
        auto* job = rig.StartBody([&](TTransThread&) { ran = true; });
        // A busy claim only ends on Stop, so the test waits until the claim is underway before
        // stopping the job.
        if (busy) {
            while (!driver.Claiming) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(20ms);
            rig.Stop(job);
        }
        ASSERT_TRUE(rig.WaitEnded());
        EXPECT_FALSE(ran);
        EXPECT_TRUE(driver.Writes().empty());
        EXPECT_EQ(driver.Reads(), 0);
        // EndJob is never called for a claim that failed.
        EXPECT_EQ(driver.Ends, 0);
        // find returns npos when there is no newline, so a one-line text is kept whole.
        const std::string firstLine = driver.Answer.Text.substr(0, driver.Answer.Text.find('\n'));
        EXPECT_EQ(rig.Host.Statuses(), (std::vector<std::string>{firstLine}));
        // The error box gets the whole text, prefix included, while the status shows only its
        // first line.
        EXPECT_EQ(rig.Host.Count("error:Lodestrum Error:" + driver.Answer.Text), 1);
        EXPECT_EQ(rig.Host.Outcomes().back(), engine::JobOutcome::Error);
    }
}

TEST(JobPort, ReleasingTheLinesOfAPortThatCannotBeHadSaysNothing) {
    HeldPortDriver driver;
    driver.WaitForStop = false;
    driver.Answer = {platform::PortClaim::Result::Unavailable, "Cannot open the port x."};
    testkit::JobRig rig;
    rig.Env.Driver = &driver;
    rig.CalcType = 6;
    // A refresh on an unavailable port shows no error, still ends its display and ends Done.
    rig.Start(engine::OpRefresh);
    ASSERT_TRUE(rig.WaitEnded());
    EXPECT_EQ(rig.Host.Events(), (std::vector<std::string>{"progress:0", "calctype:6:TI86"}));
    EXPECT_EQ(rig.Host.Outcomes().back(), engine::JobOutcome::Done);
}

TEST(JobPort, APortIsHeldFromTheJobsStartToItsEnd) {
    HeldPortDriver driver;
    driver.WaitForStop = false;
    driver.Answer = {};
    testkit::JobRig rig;
    rig.Env.Driver = &driver;
    int endsDuringJob = -1;
    // Ends read inside the body shows that the port is still held while the transfer runs.
    rig.StartBody([&](TTransThread&) { endsDuringJob = driver.Ends; });
    ASSERT_TRUE(rig.WaitEnded());
    EXPECT_EQ(endsDuringJob, 0);
    EXPECT_EQ(driver.Ends, 1);
    // The end-of-job release went out while the port was still held.
    EXPECT_EQ(driver.ValuesWrittenTo(0x378), (std::vector<uint8_t>{3, 3, 0, 3}));
}

TEST(JobStop, StoppingDuringAByteWaitEndsThroughFinishJob) {
    // The driver reads back through this cable for each of the two passes. Clear empties its log
    // between them.
    platform::SimCable cable(0); // nothing answers at the far end
    testkit::RecordingDriver driver(&cable);
    for (bool sending : {true, false}) {
        testkit::JobRig rig;
        rig.Env.Driver = &driver;
        driver.Clear();
        std::atomic<bool> started{false};
        auto* job = rig.StartBody([&](TTransThread& j) {
            started = true;
            if (sending)
                j.SendByte(0x5A);
            else
                (void)j.ReceiveByte();
        });
        while (!started) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);
        const auto stoppedAt = std::chrono::steady_clock::now();
        rig.Stop(job);
        ASSERT_TRUE(rig.WaitEnded());
        // A stopped byte wait must end within two seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 2s);
        const auto values = driver.ValuesWrittenTo(0x378);
        ASSERT_GE(values.size(), 4u);
        // The last three writes are FinishJob's 3, 0, 3, so a stop inside a byte wait still runs
        // the end sequence.
        EXPECT_EQ((std::vector<uint8_t>(values.end() - 3, values.end())),
                  (std::vector<uint8_t>{3, 0, 3}));
        EXPECT_EQ(cable.PcDriven(), 3) << "lines left pulled";
        EXPECT_EQ(rig.Host.Outcomes().back(), engine::JobOutcome::Stopped);
    }
}

TEST(JobDetect, ScoresEveryPortAndSelectsTheLastCableFound) {
    // A fake bank of ports: entry 0 follows every write, entry 4 reads both
    // lines low whenever either is pulled, the rest always read high.
    class Ports : public platform::PortDriver {
    public:
        void WritePort(uint32_t port, uint8_t value) override { Last[port] = value; }
        uint8_t ReadPort(uint32_t port) override {
            const uint8_t out = Last.count(port - 1) ? Last[port - 1] : 3;
            // Data bits 0 and 1 come back as status bits 5 and 4 over 0xCF. Writing 3 reads 0xFF
            // and writing 0 reads 0xCF, so this port follows every write.
            if (port == 0x379) return 0xCF | ((out & 1) ? 0x20 : 0) | ((out & 2) ? 0x10 : 0);
            if (port == 0x3FE) {
                const uint8_t mcr = Last.count(0x3FC) ? Last[0x3FC] : 3;
                // 0x3FE reads 0xFF only while 0x3FC holds 3, so pulling either line reads both
                // lines low.
                return mcr == 3 ? 0xFF : 0xCF;
            }
            return 0xFF;
        }
        std::map<uint32_t, uint8_t> Last;
    } ports;
    testkit::JobRig rig;
    rig.Env.Driver = &ports;
    rig.Start(engine::OpDetectCable);
    ASSERT_TRUE(rig.WaitEnded());
    EXPECT_EQ(rig.Host.Events(),
              (std::vector<std::string>{
                  "port:0", "status:A cable seems to be at 0x378-LPT.", "port:4",
                  "status:Cable (2) seems to be at 0x3F8-COM. Calculator connected or "
                  "Short-circuit in cable."}));
    EXPECT_EQ(ports.Last[0x2EC], 3);
}

TEST(JobDetect, ReportsNoCableAndLeavesTheSelector) {
    testkit::RecordingDriver driver; // reads 0xFF everywhere
    testkit::JobRig rig;
    rig.Env.Driver = &driver;
    rig.Start(engine::OpDetectCable);
    ASSERT_TRUE(rig.WaitEnded());
    EXPECT_EQ(rig.Host.Events(), (std::vector<std::string>{
                                     "status:No cable was detected! Make sure calculator is "
                                     "disconnected."}));
    // No progress or calc-type events appear, so detection skips the end-of-job display.
    EXPECT_EQ(driver.Writes().size(), 1u + 8 * 5) << "the release at the job's turn, then the scan";
    EXPECT_EQ(rig.Host.Count("progress"), 0);
    EXPECT_EQ(rig.Host.Count("calctype"), 0);
}

TEST(JobDetect, DoesNothingOnTheVirtualLink) {
    testkit::RecordingDriver driver;
    testkit::JobRig rig;
    rig.Env.Driver = &driver;
    rig.Settings.UseVirtualLink = true;
    rig.Start(engine::OpDetectCable);
    ASSERT_TRUE(rig.WaitEnded());
    // On the virtual link detection touches no port and reports only that no address is needed.
    EXPECT_TRUE(driver.Writes().empty());
    EXPECT_EQ(rig.Host.Statuses(),
              (std::vector<std::string>{"The Virtual Link is used. No address needed."}));
}
