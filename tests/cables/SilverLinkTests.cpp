// The SilverLink against a fake cable at the USB seam that behaves as the
// real one is known to: 32-byte blocks, the rest of a block lost when a read
// asks for less, empty reads without an error, stalled pipes until cleared,
// the boot device of a cable that lost its firmware, no permission.
#include "files/Ti8xFile.h"
#include "platform/SilverLink.h"
#include "support/JobRig.h"
#include "support/TempDir.h"
#include "transfers/Transfers.h"
#include "vcalc/SimCalculator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

using namespace lodestrum;
using namespace std::chrono_literals;
using platform::UsbStatus;
namespace fs = std::filesystem;

namespace {

// What the fake cable does and what it saw, shared by its USB side and its
// calculator side.
struct CableState {
    // Every member below is read and written under this lock, by FakeBus on the job's side and by
    // CalcEnd on the calculator's thread; Changed is notified when BulkWrite or PutByte adds
    // bytes, which wakes a BulkRead or GetByte that is waiting.
    std::mutex Mutex;
    std::condition_variable Changed;
    // ToCalc holds what the PC wrote, and CalcEnd::GetByte takes it one byte at a time; ToPc holds
    // what the calculator sent, and BulkRead takes it in blocks of up to 32.
    std::deque<uint8_t> ToCalc, ToPc;
    // By default one device is listed, with the ids the probe at the end reports as Present; cases
    // replace this list to stand for no cable or for the boot device.
    std::vector<platform::UsbDeviceInfo> Devices{{0x0451, 0xE001}};
    // Any value other than Ok is returned by Open before the device list is checked, so Denied
    // reaches the job as a permission failure even though the cable is listed.
    UsbStatus OpenStatus = UsbStatus::Ok;
    bool Open = false;
    // Faults: the n-th read or write (1-based) stalls its pipe; reads that
    // come back empty first; the cable unplugged after so many bytes written.
    int StallReadAt = 0, StallWriteAt = 0;
    int EmptyReads = 0;
    // -1 turns unplugging off. With 20, the first 20 bytes reach ToCalc, and the attempt to write
    // the 21st marks the cable Gone.
    int UnplugAfterBytes = -1;
    bool InStalled = false, OutStalled = false, Gone = false;
    // Seen.
    int Reads = 0, Writes = 0, ClearHalts = 0, LargestWrite = 0, SmallestRead = 1 << 30;
    std::size_t LostBytes = 0, Written = 0;
};

class FakeBus final : public platform::UsbBus {
public:
    explicit FakeBus(std::shared_ptr<CableState> state) : S(std::move(state)) {}

    std::vector<platform::UsbDeviceInfo> List() override {
        std::lock_guard lock(S->Mutex);
        return S->Devices;
    }
    // Fails with NotFound when neither listed id pair matches or the cable is already gone;
    // otherwise it hands back the endpoint addresses and marks the cable open, which the tests
    // check is cleared again by Close.
    UsbStatus Open(uint16_t vendor, uint16_t product, uint8_t& in, uint8_t& out) override {
        std::lock_guard lock(S->Mutex);
        if (S->OpenStatus != UsbStatus::Ok) return S->OpenStatus;
        const bool there = std::any_of(S->Devices.begin(), S->Devices.end(), [&](auto& d) {
            return d.Vendor == vendor && d.Product == product;
        });
        if (!there || S->Gone) return UsbStatus::NotFound;
        in = 0x81;
        out = 0x02;
        S->Open = true;
        return UsbStatus::Ok;
    }
    void Close() override {
        std::lock_guard lock(S->Mutex);
        S->Open = false;
    }
    UsbStatus ClearHalt(uint8_t endpoint) override {
        std::lock_guard lock(S->Mutex);
        if (S->Gone) return UsbStatus::Gone;
        ++S->ClearHalts;
        (endpoint & 0x80 ? S->InStalled : S->OutStalled) = false;
        return UsbStatus::Ok;
    }
    UsbStatus BulkWrite(uint8_t, const uint8_t* data, int length, int& done, unsigned) override {
        std::lock_guard lock(S->Mutex);
        done = 0;
        if (S->Gone) return UsbStatus::Gone;
        // The counter also counts calls that stall. Once a pipe is stalled, every later call on it
        // returns Stall until ClearHalt resets it. So StallWriteAt = 2 fails every write from the
        // second one on, until the link clears the pipe.
        if (++S->Writes == S->StallWriteAt) S->OutStalled = true;
        if (S->OutStalled) return UsbStatus::Stall;
        S->LargestWrite = std::max(S->LargestWrite, length);
        for (int i = 0; i < length; ++i) {
            // The check runs before each byte, so when the cable is unplugged in the middle of a
            // call, done still counts the bytes that call already queued.
            if (S->UnplugAfterBytes >= 0 && S->Written >= std::size_t(S->UnplugAfterBytes)) {
                S->Gone = true;
                return UsbStatus::Gone;
            }
            S->ToCalc.push_back(data[i]);
            ++S->Written;
            ++done;
        }
        S->Changed.notify_all();
        return UsbStatus::Ok;
    }
    UsbStatus BulkRead(uint8_t, uint8_t* data, int length, int& done, unsigned timeoutMs) override {
        std::unique_lock lock(S->Mutex);
        done = 0;
        if (S->Gone) return UsbStatus::Gone;
        // The stall check comes before the empty reads and before the wait, so a stalled IN pipe
        // returns Stall right away, without using up an empty read or the timeout.
        if (++S->Reads == S->StallReadAt) S->InStalled = true;
        if (S->InStalled) return UsbStatus::Stall;
        S->SmallestRead = std::min(S->SmallestRead, length);
        // An empty read returns Ok with done 0 and does not wait. The link must treat it as
        // "nothing yet", not as an error.
        if (S->EmptyReads > 0) {
            --S->EmptyReads;
            return UsbStatus::Ok;
        }
        // The wait ends when bytes arrive or the cable goes away. If neither happens within the
        // caller's timeout, the read returns Timeout with done 0.
        if (!S->Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return !S->ToPc.empty() || S->Gone; }))
            return UsbStatus::Timeout;
        if (S->Gone) return UsbStatus::Gone;
        // One block of up to 32 bytes; what the read has no room for is lost.
        const std::size_t block = std::min<std::size_t>(S->ToPc.size(), 32);
        for (std::size_t i = 0; i < block; ++i) {
            if (int(i) < length) data[done++] = S->ToPc.front();
            else ++S->LostBytes;
            S->ToPc.pop_front();
        }
        return UsbStatus::Ok;
    }

private:
    std::shared_ptr<CableState> S;
};

// The calculator's end of the fake cable.
class CalcEnd final : public platform::ByteLink {
public:
    explicit CalcEnd(std::shared_ptr<CableState> state) : S(std::move(state)) {}
    // Returns nullopt if nothing arrives within the timeout; otherwise it takes the oldest byte
    // the PC wrote.
    std::optional<uint8_t> GetByte(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(S->Mutex);
        if (!S->Changed.wait_for(lock, timeout, [&] { return !S->ToCalc.empty(); }))
            return std::nullopt;
        const uint8_t b = S->ToCalc.front();
        S->ToCalc.pop_front();
        return b;
    }
    // Never fails and ignores its timeout; it queues the byte and wakes a BulkRead that is
    // waiting.
    bool PutByte(uint8_t value, std::chrono::milliseconds) override {
        std::lock_guard lock(S->Mutex);
        S->ToPc.push_back(value);
        S->Changed.notify_all();
        return true;
    }
    bool TakeReset() override { return false; }

private:
    std::shared_ptr<CableState> S;
};

// Wires a simulated TI-83 through CalcEnd to a job whose channel factory builds a SilverLink over
// a FakeBus, with both sides sharing State.
struct SilverRig {
    // The faults are applied before the calculator starts and before any channel exists, so the
    // first BulkRead or BulkWrite already sees them.
    explicit SilverRig(const std::function<void(CableState&)>& faults = {}) {
        if (faults) faults(*State);
        vcalc::CalcOptions options;
        options.Kind = vcalc::Model::TI83;
        options.Directory = Memory.Path();
        Calc = std::make_unique<vcalc::SimCalculator>(End, options);
        Calc->Start();
        Rig.Transfers = transfers::DefaultTransfers();
        Rig.Settings.Cable.Kind = engine::CableKind::SilverLink;
        // Each channel the job opens gets a new FakeBus, but the captured pointer keeps the same
        // State, so faults and counters carry across openings.
        Rig.Env.OpenChannel = [state = State](const engine::CableChoice&) {
            return std::make_unique<platform::SilverLink>(std::make_unique<FakeBus>(state));
        };
    }
    // Waits for every job started with Send before stopping the calculator, so no job is left
    // talking to a stopped calculator.
    ~SilverRig() {
        Rig.WaitEnded(Jobs);
        Calc->Stop();
    }
    // Jobs counts the jobs started, so that WaitEnded waits for this one; Send returns false if it
    // has not ended within 60 seconds.
    bool Send(const fs::path& file) {
        ++Jobs;
        Rig.Start(engine::OpSendSingle, file.string());
        return Rig.WaitEnded(Jobs, 60s);
    }

    // Declared before End and Calc, which are built from State and Memory. Members are initialised
    // in declaration order, so both exist by then.
    std::shared_ptr<CableState> State = std::make_shared<CableState>();
    testkit::TempDir Memory;
    CalcEnd End{State};
    std::unique_ptr<vcalc::SimCalculator> Calc;
    testkit::JobRig Rig;
    int Jobs = 0;
};

fs::path Example(const std::string& name) { return fs::path(LODESTRUM_EXAMPLES) / name; }

// Returns the first host event that starts with "error:" (rfind at position 0 checks only the
// prefix), or an empty string when there is none.
std::string ErrorBox(const testkit::TestHost& host) {
    for (const auto& e : host.Events())
        if (e.rfind("error:", 0) == 0) return e;
    return {};
}

} // namespace

TEST(SilverLinkCable, SendsThroughTheCableWhateverItsQuirks) {
    struct Case {
        const char* Name;
        std::function<void(CableState&)> Faults;
    } cases[] = {
        {"a well-behaved cable", {}},
        {"empty reads without an error", [](CableState& s) { s.EmptyReads = 5; }},
        {"the IN pipe stalls", [](CableState& s) { s.StallReadAt = 4; }},
        {"the OUT pipe stalls", [](CableState& s) { s.StallWriteAt = 2; }},
    };
    const auto sent = files::ReadTi8xFile(testkit::ReadBytes(Example("ABC.83P")), false);
    ASSERT_TRUE(sent);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SilverRig r(c.Faults);
        ASSERT_TRUE(r.Send(Example("ABC.83P")));
        EXPECT_EQ(r.Rig.Host.Outcomes().back(), engine::JobOutcome::Done) << ErrorBox(r.Rig.Host);
        ASSERT_TRUE(r.Calc->WaitIdle());
        const auto memory = r.Calc->Memory();
        ASSERT_EQ(memory.size(), 1u);
        const auto stored =
            files::ReadTi8xFile(testkit::ReadBytes(r.Memory.Path() / "ABC.83P"), false);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->Variables[0].Parts, sent->Variables[0].Parts);
        // Taken because the FakeBus counters are shared with the calculator thread, which is still
        // running.
        std::lock_guard lock(r.State->Mutex);
        // Whole blocks asked for, so the cable never drops the rest of one.
        EXPECT_EQ(r.State->LostBytes, 0u);
        EXPECT_GE(r.State->SmallestRead, 32);
        // A read length that is a whole multiple of 32 can always hold a full block, so no byte
        // can be lost.
        EXPECT_EQ(r.State->SmallestRead % 32, 0);
        EXPECT_LE(r.State->LargestWrite, 32);
        // Pipes reset at the start and the end of the job, and after a stall.
        EXPECT_GE(r.State->ClearHalts, 6);
        EXPECT_FALSE(r.State->Open);
    }
}

// Every case must end the job with Error, show a message that names "SilverLink USB" along with
// the case's own reason, leave the calculator's memory empty and leave the bus closed.
TEST(SilverLinkCable, CablesThatCannotWorkSayWhy) {
    struct Case {
        const char* Name;
        std::function<void(CableState&)> Setup;
        const char* Says;
    } cases[] = {
        {"no cable", [](CableState& s) { s.Devices.clear(); }, "no SilverLink is plugged in"},
        {"firmware lost", [](CableState& s) { s.Devices = {{0x0451, 0x3410}}; }, "firmware"},
        {"no permission", [](CableState& s) { s.OpenStatus = UsbStatus::Denied; }, "udev"},
        {"unplugged mid-job", [](CableState& s) { s.UnplugAfterBytes = 20; }, "unplugged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SilverRig r(c.Setup);
        ASSERT_TRUE(r.Send(Example("ABC.83P")));
        EXPECT_EQ(r.Rig.Host.Outcomes().back(), engine::JobOutcome::Error);
        const std::string box = ErrorBox(r.Rig.Host);
        EXPECT_NE(box.find("SilverLink USB"), std::string::npos) << box;
        EXPECT_NE(box.find(c.Says), std::string::npos) << box;
        // Nothing may be stored, not even part of a variable; this also holds when the cable is
        // unplugged after 20 bytes.
        EXPECT_TRUE(fs::is_empty(r.Memory.Path()));
        std::lock_guard lock(r.State->Mutex);
        EXPECT_FALSE(r.State->Open);
    }
    // Detection names the cable by its ids alone, without opening it.
    auto state = std::make_shared<CableState>();
    FakeBus bus(state);
    EXPECT_EQ(platform::ProbeSilverLink(bus), platform::SilverLinkState::Present);
    state->Devices = {{0x0451, 0x3410}};
    EXPECT_EQ(platform::ProbeSilverLink(bus), platform::SilverLinkState::FirmwareLost);
    // The product id is right but the vendor id is not, and that gives Absent, so both ids must
    // match.
    state->Devices = {{0x1234, 0xE001}};
    EXPECT_EQ(platform::ProbeSilverLink(bus), platform::SilverLinkState::Absent);
}
