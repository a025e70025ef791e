/*
 * Drives the SilverLink USB cable as a byte channel over a UsbBus: written bytes queue in Outgoing
 * and go out in bulk writes of at most Block bytes, while bulk reads fill Pending, which later
 * reads drain one byte at a time. Open must succeed first; it clears stale pipe state and both
 * buffers so no earlier job's bytes leak in. Read always pushes queued writes out before reading,
 * since the calculator answers only what it has received. USB stalls and time-outs become Idle so
 * the caller can try again, while other failures set LastError through Fail and return Failed.
 */
#include "platform/SilverLink.h"

#include <algorithm>

namespace lodestrum::platform {

namespace {

// Each slice becomes 1 to 1000 ms, so a zero slice waits 1 ms instead of forever, and a 5000 ms
// slice waits 1000 ms.
unsigned TimeoutOf(std::chrono::milliseconds slice) {
    // libusb reads 0 as "no time-out at all".
    return static_cast<unsigned>(std::clamp<long long>(slice.count(), 1, 1000));
}

} // namespace

// A working cable returns Present at once; a boot-id device only marks FirmwareLost, and a working
// cable later in the list still overrides it.
SilverLinkState ProbeSilverLink(UsbBus& bus) {
    SilverLinkState state = SilverLinkState::Absent;
    for (const auto& d : bus.List()) {
        if (d.Vendor != SilverLinkVendor) continue;
        if (d.Product == SilverLinkProduct) return SilverLinkState::Present;
        if (d.Product == SilverLinkBootProduct) state = SilverLinkState::FirmwareLost;
    }
    return state;
}

SilverLink::SilverLink(std::unique_ptr<UsbBus> bus) : Bus(std::move(bus)) {}

SilverLink::~SilverLink() { Close(); }

bool SilverLink::Open(std::string& error) {
    Close();
    LastError.clear();
    const auto status = Bus->Open(SilverLinkVendor, SilverLinkProduct, In, Out);
    if (status != UsbStatus::Ok) {
        switch (status) {
        case UsbStatus::NotFound:
            if (ProbeSilverLink(*Bus) == SilverLinkState::FirmwareLost)
                error = "the cable shows as \"TUSB3410 Boot Device\" (0451:3410): its firmware "
                        "is lost, so it cannot work until its EEPROM is rewritten. Nothing "
                        "is wrong with the calculator";
            else
                error = "no SilverLink is plugged in (USB 0451:e001)";
            break;
        case UsbStatus::Denied:
            error = "no permission to use the SilverLink: copy "
                    "contrib/udev/60-lodestrum-link.rules and 70-lodestrum-uaccess.rules to "
                    "/etc/udev/rules.d/, run "
                    "\"udevadm control --reload-rules\" and plug the cable in again";
            break;
        default: error = "the SilverLink cannot be opened: " + UsbStatusText(status); break;
        }
        return false;
    }
    IsOpen = true;
    ResetPipes();
    // Whatever a job before left in the cable goes.
    uint8_t stale[1024];
    int done = 0;
    // The result of this drain is ignored: a time-out after 20 ms just means nothing was left.
    Bus->BulkRead(In, stale, sizeof stale, done, 20);
    ResetPipes();
    Outgoing.clear();
    Pending.clear();
    PendingAt = 0;
    return true;
}

void SilverLink::Close() {
    if (!IsOpen) return;
    IsOpen = false;
    Bus->Close();
}

void SilverLink::ResetPipes() {
    Bus->ClearHalt(In);
    Bus->ClearHalt(Out);
}

void SilverLink::Reset() {
    if (IsOpen) ResetPipes();
}

ByteChannel::Io SilverLink::Fail(UsbStatus status) {
    LastError = status == UsbStatus::Gone ? "the SilverLink was unplugged"
                                          : "the SilverLink failed: " + UsbStatusText(status);
    return Io::Failed;
}

ByteChannel::Io SilverLink::Recover(uint8_t endpoint, UsbStatus status) {
    if (status == UsbStatus::Stall) {
        const auto cleared = Bus->ClearHalt(endpoint);
        if (cleared != UsbStatus::Ok) return Fail(cleared);
        return Io::Idle;
    }
    if (status == UsbStatus::Timeout) return Io::Idle;
    return Fail(status);
}

ByteChannel::Io SilverLink::Flush(std::chrono::milliseconds slice) {
    if (!IsOpen) return Fail(UsbStatus::Gone);
    while (!Outgoing.empty()) {
        // Only the bytes the bus reports as sent are erased, clamped to the block length so a bad
        // count never erases past it; on a time-out the unsent tail stays for the next Flush.
        const int length = static_cast<int>(std::min<std::size_t>(Outgoing.size(), Block));
        int done = 0;
        const auto status = Bus->BulkWrite(Out, Outgoing.data(), length, done, TimeoutOf(slice));
        done = std::clamp(done, 0, length);
        Outgoing.erase(Outgoing.begin(), Outgoing.begin() + done);
        if (status == UsbStatus::Ok) continue;
        return Recover(Out, status);
    }
    return Io::Done;
}

ByteChannel::Io SilverLink::Write(uint8_t value, std::chrono::milliseconds slice) {
    if (!IsOpen) return Fail(UsbStatus::Gone);
    if (Outgoing.size() >= Block) {
        const auto io = Flush(slice);
        if (io == Io::Failed) return io;
        // The byte is not queued while the buffer is still full, so the caller retries it and
        // nothing is dropped.
        if (Outgoing.size() >= Block) return Io::Idle;
    }
    Outgoing.push_back(value);
    return Io::Done;
}

ByteChannel::Io SilverLink::Read(uint8_t& value, std::chrono::milliseconds slice) {
    if (PendingAt < Pending.size()) {
        value = Pending[PendingAt++];
        return Io::Done;
    }
    // The calculator answers what was written; it must be out first.
    if (!Outgoing.empty()) {
        const auto io = Flush(slice);
        if (io != Io::Done) return io;
    }
    // Asks for 256 bytes, a whole number of 32-byte blocks; the first byte is returned and the
    // rest wait in Pending.
    uint8_t buffer[8 * Block];
    int done = 0;
    const auto status = Bus->BulkRead(In, buffer, sizeof buffer, done, TimeoutOf(slice));
    done = std::clamp(done, 0, static_cast<int>(sizeof buffer));
    if (done > 0) {
        Pending.assign(buffer + 1, buffer + done);
        PendingAt = 0;
        value = buffer[0];
        return Io::Done;
    }
    // An empty read without an error happens on this cable: try again.
    if (status == UsbStatus::Ok) return Io::Idle;
    return Recover(In, status);
}

} // namespace lodestrum::platform
