// What a SilverLink (or a device that claims to be one) hands the program
// through USB, as a job reads it: bulk-in transfers of any length and
// content, empty transfers without an error, time-outs with and without
// data, stalled pipes that stay stalled until cleared, errors, a cable that
// is pulled out, and bulk-out transfers that stall or cross in part.
#include "FuzzSupport.h"

#include "platform/SilverLink.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace lodestrum;
using platform::UsbStatus;

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "the SilverLink broke the USB rules: %s\n", what);
    std::abort();
}

// The device, strict where libusb would be: no transfer on a closed handle,
// reads of whole 32-byte blocks, writes of one block at most.
class FarBus final : public platform::UsbBus {
  public:
    FarBus(fuzz::CableScript& script, uint8_t how, std::vector<uint8_t>& crossed)
        : Crossed(crossed), Script(script), How(how) {}
    ~FarBus() override {
        if (IsOpen) Broken("the device was left open");
    }

    std::vector<platform::UsbDeviceInfo> List() override {
        if (How & 0x08) return {{platform::SilverLinkVendor, platform::SilverLinkBootProduct}};
        return {{platform::SilverLinkVendor, platform::SilverLinkProduct}};
    }

    UsbStatus Open(uint16_t, uint16_t, uint8_t& in, uint8_t& out) override {
        if (IsOpen) Broken("opened twice");
        static const UsbStatus refusals[] = {UsbStatus::NotFound, UsbStatus::Denied,
                                             UsbStatus::Busy, UsbStatus::Failed};
        if ((How & 7) >= 4) return refusals[How & 3];
        // The endpoints the device describes.
        in = (How & 0x10) ? 0x83 : 0x81;
        out = (How & 0x10) ? 0x04 : 0x02;
        In = in;
        Out = out;
        IsOpen = true;
        return UsbStatus::Ok;
    }

    void Close() override {
        if (!IsOpen) Broken("closed without being open");
        IsOpen = false;
    }

    UsbStatus ClearHalt(uint8_t endpoint) override {
        Check(endpoint == In || endpoint == Out, "a halt cleared on an unknown endpoint");
        if (Gone) return UsbStatus::Gone;
        (endpoint == In ? InStalled : OutStalled) = false;
        return UsbStatus::Ok;
    }

    UsbStatus BulkWrite(uint8_t endpoint, const uint8_t* data, int length, int& done,
                        unsigned timeoutMs) override {
        done = 0;
        Check(endpoint == Out, "a write to another endpoint");
        Check(length > 0 && length <= platform::SilverLink::Block, "a write of no whole block");
        Check(timeoutMs > 0, "a write without a time-out");
        volatile uint8_t touched = data[0] ^ data[length - 1];
        (void)touched;
        if (Gone) return UsbStatus::Gone;
        if (OutStalled) return UsbStatus::Stall;
        const auto step = Script.NextWrite();
        switch (step.What) {
        case Event::Bytes:
            done = length;
            break;
        case Event::Partial:
            done = step.Count % (length + 1);
            break;
        case Event::Interrupted:
            done = length / 2;
            break;
        default:
            break;
        }
        Crossed.insert(Crossed.end(), data, data + done);
        switch (step.What) {
        case Event::Bytes:
            return UsbStatus::Ok;
        case Event::Stall:
            OutStalled = true;
            return UsbStatus::Stall;
        case Event::Error:
            return UsbStatus::Failed;
        case Event::HangUp:
        case Event::Gone:
            Gone = true;
            return UsbStatus::Gone;
        default:
            return UsbStatus::Timeout;
        }
    }

    UsbStatus BulkRead(uint8_t endpoint, uint8_t* data, int length, int& done,
                       unsigned timeoutMs) override {
        done = 0;
        Check(endpoint == In, "a read from another endpoint");
        Check(length > 0 && length % platform::SilverLink::Block == 0, "a read of part of a block");
        Check(timeoutMs > 0, "a read without a time-out");
        if (Gone) return UsbStatus::Gone;
        if (InStalled) return UsbStatus::Stall;
        const auto step = Script.NextRead(static_cast<std::size_t>(length));
        switch (step.What) {
        case Event::Bytes: {
            std::memcpy(data, step.Data.data(), step.Data.size());
            done = static_cast<int>(step.Data.size());
            // A transfer cut by its time-out still hands over what crossed.
            const bool late = CutShort;
            CutShort = false;
            return late ? UsbStatus::Timeout : UsbStatus::Ok;
        }
        case Event::Interrupted:
            CutShort = true;
            return UsbStatus::Timeout;
        case Event::Stall:
            InStalled = true;
            return UsbStatus::Stall;
        case Event::Error:
            return UsbStatus::Failed;
        case Event::HangUp:
        case Event::Gone:
            Gone = true;
            return UsbStatus::Gone;
        case Event::Empty:
            return UsbStatus::Ok;
        default:
            return UsbStatus::Timeout;
        }
    }

    // Every byte that reached the calculator, in order.
    std::vector<uint8_t>& Crossed;

  private:
    using Event = fuzz::FarEvent;

    void Check(bool ok, const char* what) const {
        if (!IsOpen) Broken("a transfer on a closed device");
        if (!ok) Broken(what);
    }

    fuzz::CableScript& Script;
    uint8_t How;
    bool IsOpen = false;
    uint8_t In = 0, Out = 0;
    bool InStalled = false, OutStalled = false, Gone = false, CutShort = false;
};

// The bytes the job hands the cable, to be held against those that crossed.
class Counted final : public platform::ByteChannel {
  public:
    Counted(std::unique_ptr<platform::ByteChannel> inner, std::vector<uint8_t>& given)
        : Inner(std::move(inner)), Given(given) {}
    std::string Name() const override { return Inner->Name(); }
    bool Open(std::string& error) override { return Inner->Open(error); }
    void Close() override { Inner->Close(); }
    Io Write(uint8_t value, std::chrono::milliseconds slice) override {
        const Io io = Inner->Write(value, slice);
        if (io == Io::Done) Given.push_back(value);
        return io;
    }
    Io Read(uint8_t& value, std::chrono::milliseconds slice) override {
        return Inner->Read(value, slice);
    }
    Io Flush(std::chrono::milliseconds slice) override { return Inner->Flush(slice); }
    void Reset() override { Inner->Reset(); }
    std::string Error() const override { return Inner->Error(); }

  private:
    std::unique_ptr<platform::ByteChannel> Inner;
    std::vector<uint8_t>& Given;
};

} // namespace

// Input: the job's two bytes (see RunCableJob); a byte for the device (bits
// 0-2 of 4 or more: it cannot be opened, for a reason in bits 0-1; 0x08 it
// shows as the boot device; 0x10 other endpoints), then the far end's records.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    fuzz::CableScript script({data + 3, size - 3});
    const uint8_t how = data[2];
    static std::vector<uint8_t> given, crossed;
    given.clear();
    crossed.clear();
    fuzz::RunCableJob(
        data[0], data[1], engine::CableKind::SilverLink,
        [&]() {
            return std::make_unique<Counted>(std::make_unique<platform::SilverLink>(
                                                 std::make_unique<FarBus>(script, how, crossed)),
                                             given);
        },
        script);
    // Blocks that cross in part lose no byte and send none twice; what a
    // stopped job kept back may be missing at the end.
    if (crossed.size() > given.size() ||
        !std::equal(crossed.begin(), crossed.end(), given.begin())) {
        std::fprintf(stderr, "%zu bytes crossed, not the first of the %zu the job wrote\n",
                     crossed.size(), given.size());
        std::abort();
    }
    return 0;
}
