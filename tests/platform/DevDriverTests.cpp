/*
 * Tests the driver that maps emulated port addresses onto Linux parallel-port (ppdev) and serial
 * tty devices, run against a fake kernel that records every call. FakeKernel implements the
 * DeviceKernel interface: it keeps a map of existing devices with their line state and injected
 * errors, hands out descriptors from 10 upward, and logs each open, ioctl, claim, attribute and
 * close call as a KernelCall. Rig builds a DevDriver over that fake, with optional address
 * overrides, and collects the report lines the driver prints. Each test calls BeginJob on a table
 * entry before port traffic and, where it matters, EndJob or destruction after, then compares the
 * recorded calls, device state and claim texts.
 */
#include "platform/DevDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>

namespace lodestrum::platform {
namespace {

// State of one fake device: errors to inject at each step, the register and modem-line values the
// driver reads and writes, and the open flags and termios it was handed.
struct FakeDevice {
    int OpenError = 0;  // errno the open fails with
    int ClaimError = 0; // errno PPCLAIM fails with
    int IoctlError = 0; // errno every line ioctl fails with
    uint8_t Status = 0x78;
    uint8_t Data = 0;
    // TIOCM_* bits now set: TIOCMBIS ORs into it, TIOCMBIC clears from it, TIOCMGET returns it.
    int ModemLines = 0;
    // Flags of the last successful open, checked later for O_RDWR, O_NONBLOCK and O_NOCTTY.
    int OpenFlags = 0;
    bool ClaimBlocks = false; // PPCLAIM waits until interrupted, as when another program holds it
    bool Exclusive = false;   // TIOCEXCL taken
    termios Attributes{};     // what tcgetattr finds, then what tcsetattr set
    int AttributeError = 0;   // errno tcgetattr fails with
};

// One recorded call. Value holds the byte or line mask an ioctl carried and stays 0 for calls
// without one, so whole call sequences compare with == inside EXPECT_EQ.
struct KernelCall {
    std::string Path;
    std::string What;
    int Value = 0;
    bool operator==(const KernelCall&) const = default;
};

// Lets gtest print a KernelCall in failure messages as path, call name and value.
std::ostream& operator<<(std::ostream& out, const KernelCall& call) {
    return out << call.Path << ' ' << call.What << ' ' << call.Value;
}

// Devices that exist are those in Devices; everything else is ENOENT.
class FakeKernel : public DeviceKernel {
  public:
    // Keyed by path; a test makes a device exist with default state just by naming it with
    // operator[].
    std::map<std::string, FakeDevice> Devices;
    std::vector<KernelCall> Calls;

    // Logs the attempt before checking existence, so a failed open still shows in Calls. Errors
    // come back as negative errno, the convention of every method of this fake. A successful open
    // stores the flags and maps a fresh descriptor to the path.
    int Open(const std::string& path, int flags) override {
        Calls.push_back({path, "open"});
        auto found = Devices.find(path);
        if (found == Devices.end()) return -ENOENT;
        if (found->second.OpenError) return -found->second.OpenError;
        found->second.OpenFlags = flags;
        Fds[NextFd] = path;
        return NextFd++;
    }

    // Fds.at and Devices.at throw for a descriptor never opened or already closed. TIOCEXCL,
    // TIOCNXCL and PPRELEASE always succeed; the data and line requests are logged first and only
    // then fail with IoctlError if it is set, so failing calls still count.
    int Ioctl(int fd, unsigned long request, void* arg) override {
        const std::string& path = Fds.at(fd);
        FakeDevice& device = Devices.at(path);
        switch (request) {
        case TIOCEXCL:
        case TIOCNXCL:
            Calls.push_back({path, request == TIOCEXCL ? "TIOCEXCL" : "TIOCNXCL"});
            device.Exclusive = request == TIOCEXCL;
            return 0;
        case PPRELEASE:
            Calls.push_back({path, "PPRELEASE"});
            return 0;
        case PPWDATA:
            Calls.push_back({path, "PPWDATA", *static_cast<unsigned char*>(arg)});
            if (device.IoctlError) return -device.IoctlError;
            device.Data = *static_cast<unsigned char*>(arg);
            return 0;
        case PPRSTATUS:
            Calls.push_back({path, "PPRSTATUS"});
            if (device.IoctlError) return -device.IoctlError;
            *static_cast<unsigned char*>(arg) = device.Status;
            return 0;
        case TIOCMBIS:
            Calls.push_back({path, "TIOCMBIS", *static_cast<int*>(arg)});
            if (device.IoctlError) return -device.IoctlError;
            device.ModemLines |= *static_cast<int*>(arg);
            return 0;
        case TIOCMBIC:
            Calls.push_back({path, "TIOCMBIC", *static_cast<int*>(arg)});
            if (device.IoctlError) return -device.IoctlError;
            device.ModemLines &= ~*static_cast<int*>(arg);
            return 0;
        case TIOCMGET:
            Calls.push_back({path, "TIOCMGET"});
            if (device.IoctlError) return -device.IoctlError;
            *static_cast<int*>(arg) = device.ModemLines;
            return 0;
        }
        // Any request outside the handled set fails the test and returns ENOTTY, the errno for a
        // request a device does not support.
        ADD_FAILURE() << "unexpected ioctl " << request;
        return -ENOTTY;
    }

    // Fds changes only under ClaimMutex, the lock Claim and OpenFds take too, so a claim running
    // on another thread reads a consistent map.
    int Close(int fd) override {
        std::lock_guard lock(ClaimMutex);
        Calls.push_back({Fds.at(fd), "close"});
        Fds.erase(fd);
        return 0;
    }

    // With ClaimBlocks set it counts itself as waiting, wakes any watcher and sleeps, the wait
    // releasing the lock, until an interrupt is banked; it then uses up that interrupt and fails
    // with EINTR, as a claim broken by a signal does. Otherwise it answers ClaimError or success
    // at once.
    int Claim(int fd) override {
        std::unique_lock lock(ClaimMutex);
        const std::string& path = Fds.at(fd);
        FakeDevice& device = Devices.at(path);
        Calls.push_back({path, "PPCLAIM"});
        if (device.ClaimBlocks) {
            ++ClaimsWaiting;
            ClaimChanged.notify_all();
            ClaimChanged.wait(lock, [&] { return Interrupts > 0; });
            --Interrupts;
            --ClaimsWaiting;
            return -EINTR;
        }
        return device.ClaimError ? -device.ClaimError : 0;
    }

    // The thread handle is ignored, so any waiting claim may take the interrupt. Interrupts never
    // exceeds ClaimsWaiting: with one claim waiting, two calls still bank only one.
    void InterruptClaim(pthread_t) override {
        std::lock_guard lock(ClaimMutex);
        // Like a signal that comes before the claim sleeps, one with no claim waiting is lost.
        if (ClaimsWaiting > Interrupts) ++Interrupts;
        ClaimChanged.notify_all();
    }

    // Hands back the stored termios, so what the driver later sets can be compared with what it
    // started from.
    int GetAttributes(int fd, termios& attributes) override {
        FakeDevice& device = Devices.at(Fds.at(fd));
        Calls.push_back({Fds.at(fd), "tcgetattr"});
        if (device.AttributeError) return -device.AttributeError;
        attributes = device.Attributes;
        return 0;
    }

    // Overwrites the stored termios; tests read the result through FakeDevice::Attributes.
    int SetAttributes(int fd, const termios& attributes) override {
        Calls.push_back({Fds.at(fd), "tcsetattr"});
        Devices.at(Fds.at(fd)).Attributes = attributes;
        return 0;
    }

    // Counts recorded calls by name across all devices.
    int Count(const std::string& what) const {
        int n = 0;
        for (const auto& call : Calls)
            n += call.What == what;
        return n;
    }
    // Descriptors not yet closed; 0 after a job means every open was matched by a close.
    size_t OpenFds() const {
        std::lock_guard lock(ClaimMutex);
        return Fds.size();
    }

  private:
    mutable std::mutex ClaimMutex;
    std::condition_variable ClaimChanged;
    // Interrupts counts interrupts delivered but not yet taken by a waiting claim.
    int ClaimsWaiting = 0;
    int Interrupts = 0;
    std::map<int, std::string> Fds;
    // Never reused, so a descriptor that was closed maps to no path and Fds.at throws.
    int NextFd = 10;
};

// Per-test setup: one fake kernel, the report lines the driver prints, and the Stop flag handed to
// BeginJob.
struct Rig {
    std::shared_ptr<FakeKernel> Kernel = std::make_shared<FakeKernel>();
    std::vector<std::string> Reports;
    std::atomic<bool> Stop{false};

    // Overrides map a port base address to a device path. The callback captures this, so the Rig
    // must outlive the driver it makes.
    std::unique_ptr<DevDriver> Make(const std::map<uint32_t, std::string>& overrides = {}) {
        return std::make_unique<DevDriver>(
            Kernel, overrides, [this](const std::string& line) { Reports.push_back(line); });
    }
    // The calls after the device was opened and set up.
    std::vector<KernelCall> LineCalls() const {
        // Drops the setup calls by name, leaving register and line traffic plus any release or
        // close.
        std::vector<KernelCall> calls;
        for (const auto& call : Kernel->Calls)
            if (call.What != "open" && call.What != "PPCLAIM" && call.What != "TIOCEXCL" &&
                call.What != "tcgetattr" && call.What != "tcsetattr")
                calls.push_back(call);
        return calls;
    }
};

// Entries 0 to 3 are parallel ports on ppdev and 4 to 7 serial ports; each must open its own
// device and take it the way its kind needs before the first write reaches it.
TEST(DevDriverTest, EachTableEntryOpensItsOwnDevice) {
    const char* paths[LinkPortCount] = {"/dev/parport0", "/dev/parport1", "/dev/parport2",
                                        "/dev/parport3", "/dev/ttyS0",    "/dev/ttyS1",
                                        "/dev/ttyS2",    "/dev/ttyS3"};
    for (int i = 0; i < LinkPortCount; ++i) {
        SCOPED_TRACE(LinkPort[i].Text);
        Rig rig;
        rig.Kernel->Devices[paths[i]];
        auto driver = rig.Make();
        EXPECT_EQ(driver->DevicePathOf(i), paths[i]);

        // Writing 3 after setup shows the first register write: a parallel port is claimed and
        // gets PPWDATA 3, a serial line is taken exclusively, gets its termios read and set, then
        // has DTR and RTS raised.
        EXPECT_TRUE(driver->BeginJob(i, rig.Stop).Ready());
        driver->WritePort(OutPortOf(i), 3);
        const bool parallel = i < 4;
        std::vector<KernelCall> expected{{paths[i], "open"}};
        if (parallel)
            expected.insert(expected.end(), {{paths[i], "PPCLAIM"}, {paths[i], "PPWDATA", 3}});
        else
            expected.insert(expected.end(),
                            {{paths[i], "TIOCEXCL"},
                             {paths[i], "tcgetattr"},
                             {paths[i], "tcsetattr"},
                             {paths[i], "TIOCMBIS", TIOCM_DTR | TIOCM_RTS}});
        EXPECT_EQ(rig.Kernel->Calls, expected);

        // A tty must not wait for carrier detect, nor become our terminal.
        const int flags = rig.Kernel->Devices[paths[i]].OpenFlags;
        EXPECT_EQ((flags & O_ACCMODE), O_RDWR);
        if (!parallel) {
            EXPECT_EQ(flags & (O_NONBLOCK | O_NOCTTY), O_NONBLOCK | O_NOCTTY);
        }
        EXPECT_TRUE(rig.Reports.empty());
    }
}

// Writing base+4 of entry 4 sets DTR from bit 0 and RTS from bit 1 of the value. Value 1 traced:
// DTR up and RTS down, so one TIOCMBIS with DTR then one TIOCMBIC with RTS.
TEST(DevDriverTest, SerialOutputBitsDriveDtrAndRts) {
    struct Case {
        uint8_t Value;
        std::vector<KernelCall> Calls;
        int LinesAfter;
    };
    const std::string tty = "/dev/ttyS0";
    const Case cases[] = {
        {3, {{tty, "TIOCMBIS", TIOCM_DTR | TIOCM_RTS}}, TIOCM_DTR | TIOCM_RTS},
        {0, {{tty, "TIOCMBIC", TIOCM_DTR | TIOCM_RTS}}, 0},
        // Raising before lowering, so the change never shows both lines low.
        {1, {{tty, "TIOCMBIS", TIOCM_DTR}, {tty, "TIOCMBIC", TIOCM_RTS}}, TIOCM_DTR},
        {2, {{tty, "TIOCMBIS", TIOCM_RTS}, {tty, "TIOCMBIC", TIOCM_DTR}}, TIOCM_RTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.Value));
        Rig rig;
        // Both lines start high, yet value 3 still issues TIOCMBIS: the driver sends each
        // non-empty set or clear mask without reading the current state first.
        rig.Kernel->Devices[tty].ModemLines = TIOCM_DTR | TIOCM_RTS;
        auto driver = rig.Make();
        ASSERT_TRUE(driver->BeginJob(4, rig.Stop).Ready());
        // 0x3FC is base 0x3F8 plus 4, the modem-control register of entry 4.
        driver->WritePort(0x3FC, c.Value);
        EXPECT_EQ(rig.LineCalls(), c.Calls);
        EXPECT_EQ(rig.Kernel->Devices[tty].ModemLines & (TIOCM_DTR | TIOCM_RTS), c.LinesAfter);
    }
}

// A read of base+6 builds a modem-status byte from the tty lines: CTS to 0x10, DSR to 0x20, RI to
// 0x40, CD to 0x80. DTR and RTS are outputs and never show, so all six lines set give 0xF0.
TEST(DevDriverTest, SerialStatusReadsInModemStatusLayout) {
    const struct {
        int Lines;
        uint8_t Msr;
    } cases[] = {
        {0, 0x00},
        {TIOCM_DSR, 0x20},
        {TIOCM_CTS, 0x10},
        {TIOCM_DSR | TIOCM_CTS, 0x30},
        {TIOCM_CD, 0x80},
        {TIOCM_RI, 0x40},
        {TIOCM_CD | TIOCM_RI | TIOCM_DSR | TIOCM_CTS | TIOCM_DTR | TIOCM_RTS, 0xF0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Lines);
        Rig rig;
        rig.Kernel->Devices["/dev/ttyS1"].ModemLines = c.Lines;
        auto driver = rig.Make();
        ASSERT_TRUE(driver->BeginJob(5, rig.Stop).Ready());
        // 0x2FE is base 0x2F8 plus 6, the modem-status register of entry 5.
        EXPECT_EQ(driver->ReadPort(0x2FE), c.Msr);
    }
}

// On a parallel entry, bytes written to the data register at the base and read from the status
// register at base+1 pass through unchanged, every bit included.
TEST(DevDriverTest, ParallelRegistersPassThrough) {
    Rig rig;
    FakeDevice& port = rig.Kernel->Devices["/dev/parport2"];
    auto driver = rig.Make();
    ASSERT_TRUE(driver->BeginJob(2, rig.Stop).Ready());
    for (uint8_t value : {0, 1, 2, 3}) {
        driver->WritePort(0x3BC, value);
        EXPECT_EQ(port.Data, value);
    }
    for (uint8_t status : {0x00, 0x10, 0x20, 0x30, 0x7F, 0x87, 0xFF}) {
        port.Status = status;
        EXPECT_EQ(driver->ReadPort(0x3BD), status);
    }
}

TEST(DevDriverTest, AJobHoldsItsPortFromBeginToEndAndNothingElse) {
    Rig rig;
    rig.Kernel->Devices["/dev/parport0"];
    rig.Kernel->Devices["/dev/ttyS3"];
    auto driver = rig.Make();
    // Outside a job the ports are someone else's: nothing is opened.
    driver->WritePort(0x378, 3);
    // 0xFF is what a port the driver does not hold reads as throughout these tests.
    EXPECT_EQ(driver->ReadPort(0x379), 0xFF);
    EXPECT_TRUE(rig.Kernel->Calls.empty());

    for (int job = 1; job <= 2; ++job) {
        SCOPED_TRACE(job);
        ASSERT_TRUE(driver->BeginJob(0, rig.Stop).Ready());
        // Fifty rounds of traffic in one job still open and claim once, so after job n both counts
        // are n.
        for (int i = 0; i < 50; ++i) {
            driver->WritePort(0x378, 3);
            driver->ReadPort(0x379);
            EXPECT_EQ(driver->ReadPort(0x2EE), 0xFF); // not this job's port
        }
        EXPECT_EQ(rig.Kernel->Count("open"), job);
        EXPECT_EQ(rig.Kernel->Count("PPCLAIM"), job);
        // Ending the job releases the claim and closes the descriptor, and later reads fall back
        // to 0xFF.
        driver->EndJob();
        EXPECT_EQ(rig.Kernel->Count("PPRELEASE"), job);
        EXPECT_EQ(rig.Kernel->Count("close"), job);
        EXPECT_EQ(rig.Kernel->OpenFds(), 0u);
        EXPECT_EQ(driver->ReadPort(0x379), 0xFF);
    }

    // A serial line gives up its exclusive hold before it is closed.
    ASSERT_TRUE(driver->BeginJob(7, rig.Stop).Ready());
    EXPECT_TRUE(rig.Kernel->Devices["/dev/ttyS3"].Exclusive);
    driver.reset(); // a driver destroyed during a job gives the port back too
    EXPECT_FALSE(rig.Kernel->Devices["/dev/ttyS3"].Exclusive);
    EXPECT_EQ(rig.Kernel->OpenFds(), 0u);
    EXPECT_TRUE(rig.Reports.empty());
}

// BeginJob must clear canonical mode, echo, signals, input and output translation, hangup on close
// and hardware flow control, set CLOCAL and CREAD, and keep the baud bits.
TEST(DevDriverTest, SerialLineIsSetRawWithoutFlowControlOrHangUp) {
    Rig rig;
    FakeDevice& tty = rig.Kernel->Devices["/dev/ttyS0"];
    // What a previous program or the boot defaults may have left.
    tty.Attributes.c_iflag = ICRNL | IXON;
    tty.Attributes.c_oflag = OPOST;
    tty.Attributes.c_lflag = ICANON | ECHO | ISIG;
    tty.Attributes.c_cflag = CS8 | CREAD | HUPCL | CRTSCTS | B9600;
    auto driver = rig.Make();
    ASSERT_TRUE(driver->BeginJob(4, rig.Stop).Ready());
    const termios& set = tty.Attributes;
    EXPECT_EQ(set.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    EXPECT_EQ(set.c_cflag & (HUPCL | CRTSCTS), 0u);
    EXPECT_EQ(set.c_cflag & CBAUD, tcflag_t(B9600)); // the speed is left as it was
    EXPECT_EQ(set.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(set.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(set.c_oflag & OPOST, 0u);
    EXPECT_TRUE(tty.Exclusive);
    // Taken before anything else can be done to the line.
    EXPECT_EQ(rig.Kernel->Calls[1], (KernelCall{"/dev/ttyS0", "TIOCEXCL"}));
    driver->EndJob();
    // Nothing is restored: closing leaves the lines as the job left them.
    EXPECT_EQ(rig.Kernel->Count("tcsetattr"), 1);
    EXPECT_FALSE(tty.Exclusive);
}

// An open that fails makes BeginJob return Unavailable with text naming the path, the errno text
// and a hint; the hint depends on the kind of device and the error, such as a group for EACCES or
// an override example for ENODEV.
TEST(DevDriverTest, DeviceThatCannotOpenEndsTheJobWithTheReasonAndTheFix) {
    const struct {
        int Entry;
        std::string Path;
        int Error; // 0: the device does not exist
        std::string Reason;
        std::string Fix;
    } cases[] = {
        {0, "/dev/parport0", EACCES, "Permission denied", "group lp"},
        {5, "/dev/ttyS1", EACCES, "Permission denied", "group dialout"},
        {6, "/dev/ttyS2", 0, "No such file", "LODESTRUM_PORTS"},
        {1, "/dev/parport1", 0, "No such file", "module ppdev"},
        {4, "/dev/ttyS0", ENODEV, "No such device", "0x3F8=/dev/ttyUSB0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        Rig rig;
        // An error of 0 leaves the device out of the map, which the fake answers with ENOENT.
        if (c.Error) rig.Kernel->Devices[c.Path].OpenError = c.Error;
        auto driver = rig.Make();
        const PortClaim claim = driver->BeginJob(c.Entry, rig.Stop);
        EXPECT_EQ(claim.Outcome, PortClaim::Result::Unavailable);
        EXPECT_NE(claim.Text.find(c.Path), std::string::npos) << claim.Text;
        EXPECT_NE(claim.Text.find(c.Reason), std::string::npos) << claim.Text;
        EXPECT_NE(claim.Text.find(c.Fix), std::string::npos) << claim.Text;
        // After a failed open, twenty reads and writes reach nothing: only the one open appears in
        // Calls and EndJob has nothing to close.
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(driver->ReadPort(InPortOf(c.Entry)), 0xFF);
            driver->WritePort(OutPortOf(c.Entry), static_cast<uint8_t>(i & 3));
        }
        driver->EndJob();
        EXPECT_EQ(rig.Kernel->Calls, (std::vector<KernelCall>{{c.Path, "open"}}));
        // The job's error box says it; stderr need not say it again.
        EXPECT_TRUE(rig.Reports.empty());
    }
}

// An Unavailable result is not remembered: the next BeginJob opens again, now finds the device,
// and reads CTS as 0x10.
TEST(DevDriverTest, DeviceMissingAtOneJobIsTriedAgainAtTheNext) {
    Rig rig;
    // The override of base 0x3F8 points entry 4 at a device that does not exist yet.
    auto driver = rig.Make({{0x3F8, "/dev/ttyUSB0"}});
    EXPECT_EQ(driver->BeginJob(4, rig.Stop).Outcome, PortClaim::Result::Unavailable);
    driver->EndJob();
    rig.Kernel->Devices["/dev/ttyUSB0"].ModemLines = TIOCM_CTS; // plugged in
    ASSERT_TRUE(driver->BeginJob(4, rig.Stop).Ready());
    EXPECT_EQ(driver->ReadPort(0x3FE), 0x10);
    driver->EndJob();
    EXPECT_EQ(rig.Kernel->Count("open"), 2);
}

// A claim refused with EBUSY becomes Busy with a fixed text, and the descriptor is closed before
// BeginJob returns.
TEST(DevDriverTest, PortThatRefusesTheClaimIsBusyAndClosed) {
    Rig rig;
    rig.Kernel->Devices["/dev/parport0"].ClaimError = EBUSY;
    auto driver = rig.Make();
    const PortClaim claim = driver->BeginJob(0, rig.Stop);
    EXPECT_EQ(claim.Outcome, PortClaim::Result::Busy);
    EXPECT_EQ(claim.Text, "The port /dev/parport0 is in use by another program.");
    EXPECT_EQ(driver->ReadPort(0x379), 0xFF);
    driver->WritePort(0x378, 0);
    EXPECT_EQ(rig.Kernel->Count("PPWDATA"), 0);
    EXPECT_EQ(rig.Kernel->OpenFds(), 0u);
}

// EBUSY at open, as a tty already held with TIOCEXCL returns, counts as Busy rather than
// Unavailable.
TEST(DevDriverTest, SerialLineHeldExclusivelyElsewhereIsBusy) {
    Rig rig;
    rig.Kernel->Devices["/dev/ttyS1"].OpenError = EBUSY;
    auto driver = rig.Make();
    const PortClaim claim = driver->BeginJob(5, rig.Stop);
    EXPECT_EQ(claim.Outcome, PortClaim::Result::Busy);
    EXPECT_EQ(claim.Text, "The port /dev/ttyS1 is in use by another program.");
}

TEST(DevDriverTest, ClaimThatWaitsForAnotherProgramIsAbandoned) {
    // Given up by patience, and by Stop long before its patience runs out.
    for (const bool byStop : {false, true}) {
        SCOPED_TRACE(byStop ? "stop" : "patience");
        Rig rig;
        rig.Kernel->Devices["/dev/parport1"].ClaimBlocks = true;
        auto driver = rig.Make();
        // Twenty milliseconds of patience ends the claim by itself; an hour leaves only Stop,
        // raised by the second thread after 30 ms. Either way the fake claim returns only once
        // InterruptClaim is called, so the driver must interrupt it or the test hangs.
        driver->SetClaimPatience(byStop ? std::chrono::hours(1) : std::chrono::milliseconds(20));
        std::thread stopper;
        if (byStop)
            stopper = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                rig.Stop = true;
            });
        const PortClaim claim = driver->BeginJob(1, rig.Stop);
        if (stopper.joinable()) stopper.join();
        EXPECT_EQ(claim.Outcome, PortClaim::Result::Busy);
        EXPECT_EQ(claim.Text, "The port /dev/parport1 is in use by another program.");
        EXPECT_EQ(driver->ReadPort(0x279), 0xFF);
        driver->WritePort(0x278, 0);
        EXPECT_EQ(rig.Kernel->Count("PPWDATA"), 0);
        EXPECT_EQ(rig.Kernel->Count("PPRELEASE"), 0); // it never had the port
        EXPECT_EQ(rig.Kernel->OpenFds(), 0u);
    }
}

// Failing line ioctls read as 0xFF and each device is reported once however many calls fail: ten
// rounds on two devices give exactly two reports.
TEST(DevDriverTest, LineIoctlFailuresReadHighAndAreReportedOncePerDevice) {
    Rig rig;
    rig.Kernel->Devices["/dev/ttyS0"].IoctlError = EIO;
    rig.Kernel->Devices["/dev/parport3"].IoctlError = ENODEV;
    auto driver = rig.Make();
    // Two jobs begun with no EndJob between them both stay usable.
    ASSERT_TRUE(driver->BeginJob(4, rig.Stop).Ready());
    ASSERT_TRUE(driver->BeginJob(3, rig.Stop).Ready());
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(driver->ReadPort(0x3FE), 0xFF);
        driver->WritePort(0x3FC, 1);
        EXPECT_EQ(driver->ReadPort(0x2BD), 0xFF);
        driver->WritePort(0x2BC, 1);
    }
    ASSERT_EQ(rig.Reports.size(), 2u);
    EXPECT_NE(rig.Reports[0].find("TIOCMGET"), std::string::npos) << rig.Reports[0];
    EXPECT_NE(rig.Reports[0].find("Input/output error"), std::string::npos) << rig.Reports[0];
    EXPECT_NE(rig.Reports[1].find("/dev/parport3"), std::string::npos) << rig.Reports[1];
    // Still open: a later call may succeed again.
    EXPECT_EQ(rig.Kernel->Count("open"), 2);
}

// Only each begun entry's own registers reach the kernel: write-only data and control registers
// read as 0xFF, status registers ignore writes, and other addresses up to the largest 32-bit value
// do nothing.
TEST(DevDriverTest, AddressesThatAreNotARegisterOfTheTableTouchNothing) {
    Rig rig;
    rig.Kernel->Devices["/dev/parport0"];
    rig.Kernel->Devices["/dev/ttyS0"];
    auto driver = rig.Make();
    ASSERT_TRUE(driver->BeginJob(0, rig.Stop).Ready());
    ASSERT_TRUE(driver->BeginJob(4, rig.Stop).Ready());
    // Clears the setup calls so only the loop's traffic is checked.
    rig.Kernel->Calls.clear();
    for (uint32_t port : {0x000u, 0x37Au, 0x3F8u, 0x3FDu, 0x3FFu, 0x378u, 0x3FCu, 0xFFFFFFFFu})
        EXPECT_EQ(driver->ReadPort(port), 0xFF) << std::hex << port;
    for (uint32_t port : {0x000u, 0x379u, 0x37Au, 0x3F8u, 0x3FEu, 0xFFFFFFFFu})
        driver->WritePort(port, 0);
    EXPECT_TRUE(rig.Kernel->Calls.empty());
    EXPECT_TRUE(rig.Reports.empty());
}

// Overrides replace only the entries whose base they name; two entries mapped to one path open it
// once and share its lines, so DSR reads as 0x20 through both 0x3FE and 0x2FE.
TEST(DevDriverTest, OverridesReplaceTheirEntryAndShareADevice) {
    Rig rig;
    rig.Kernel->Devices["/dev/ttyUSB0"].ModemLines = TIOCM_DSR;
    auto driver = rig.Make({{0x3F8, "/dev/ttyUSB0"}, {0x2F8, "/dev/ttyUSB0"}});
    EXPECT_EQ(driver->DevicePathOf(4), "/dev/ttyUSB0");
    EXPECT_EQ(driver->DevicePathOf(5), "/dev/ttyUSB0");
    EXPECT_EQ(driver->DevicePathOf(6), "/dev/ttyS2");
    EXPECT_EQ(driver->DevicePathOf(0), "/dev/parport0");
    ASSERT_TRUE(driver->BeginJob(5, rig.Stop).Ready());
    EXPECT_TRUE(driver->BeginJob(4, rig.Stop).Ready());
    EXPECT_EQ(driver->ReadPort(0x3FE), 0x20);
    EXPECT_EQ(driver->ReadPort(0x2FE), 0x20);
    EXPECT_EQ(rig.Kernel->Count("open"), 1);
}

// Entries are comma-separated base=path pairs with 0x hex bases. Spaces around parts and empty
// entries are skipped, a repeated base keeps the last path, and each bad entry adds one problem
// while the good ones around it still apply.
TEST(PortOverridesTest, ParsesGoodEntriesAndNamesEachBadOne) {
    const struct {
        std::string Text;
        std::map<uint32_t, std::string> Devices;
        size_t Problems;
    } cases[] = {
        {"", {}, 0},
        {"0x3F8=/dev/ttyUSB0,0x378=/dev/parport1",
         {{0x3F8, "/dev/ttyUSB0"}, {0x378, "/dev/parport1"}},
         0},
        {" 0x2e8 = /dev/ttyACM0 , ,", {{0x2E8, "/dev/ttyACM0"}}, 0},
        {"0x3BC=/dev/a,0x3BC=/dev/b", {{0x3BC, "/dev/b"}}, 0},
        {"0x3F8", {}, 1},                  // no device
        {"0x3F8=", {}, 1},                 // empty device
        {"3F8=/dev/ttyS0", {}, 1},         // not written as hex
        {"0x3FC=/dev/ttyS0", {}, 1},       // a register, not a base
        {"0x3F8x=/dev/ttyS0", {}, 1},      // junk after the digits
        {"0x=/dev/ttyS0", {}, 1},          // no digits
        {"0x100000378=/dev/ttyS0", {}, 1}, // too large for an address
        {"0x378=/dev/parport1,bogus,0x999=/x", {{0x378, "/dev/parport1"}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        const PortOverrides parsed = ParsePortOverrides(c.Text);
        EXPECT_EQ(parsed.Devices, c.Devices);
        EXPECT_EQ(parsed.Problems.size(), c.Problems);
    }
}

// FromEnvironment parses LODESTRUM_PORTS once when built and prints one line per bad entry; the
// variable is unset right after, so the later checks depend only on what was parsed.
TEST(DevDriverTest, EnvironmentOverridesApplyAndBadEntriesAreReportedOnce) {
    ::setenv("LODESTRUM_PORTS", "0x3F8=/dev/ttyUSB0,nonsense,0x3FC=/dev/ttyS9", 1);
    Rig rig;
    auto driver = DevDriver::FromEnvironment(
        rig.Kernel, [&](const std::string& line) { rig.Reports.push_back(line); });
    ::unsetenv("LODESTRUM_PORTS");
    EXPECT_EQ(driver->DevicePathOf(4), "/dev/ttyUSB0");
    ASSERT_EQ(rig.Reports.size(), 2u);
    EXPECT_NE(rig.Reports[0].find("nonsense"), std::string::npos);
    EXPECT_NE(rig.Reports[1].find("0x3FC"), std::string::npos);
    std::atomic<bool> stop{false};
    const PortClaim claim = driver->BeginJob(4, stop); // ttyUSB0 is missing
    EXPECT_NE(claim.Text.find("/dev/ttyUSB0"), std::string::npos) << claim.Text;
    // The missing device is reported in the claim text alone, adding no report line.
    EXPECT_EQ(rig.Reports.size(), 2u);
}

} // namespace
} // namespace lodestrum::platform
