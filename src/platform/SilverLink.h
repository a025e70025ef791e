#pragma once

#include "platform/ByteChannel.h"
#include "platform/UsbBus.h"

#include <memory>
#include <string>
#include <vector>

namespace lodestrum::platform {

inline constexpr uint16_t SilverLinkVendor = 0x0451;
inline constexpr uint16_t SilverLinkProduct = 0xE001;
// The cable's chip with its firmware lost enumerates under its own ids.
inline constexpr uint16_t SilverLinkBootProduct = 0x3410;

enum class SilverLinkState { Absent, Present, FirmwareLost };
SilverLinkState ProbeSilverLink(UsbBus& bus);

// The SilverLink (TI-GRAPH LINK USB). Its pipes are reset before each job
// and after it; reads always ask for whole 32-byte blocks, since a shorter
// read loses the rest of a block; writes go out in blocks of up to 32 bytes,
// pushed before every read.
class SilverLink final : public ByteChannel {
public:
    explicit SilverLink(std::unique_ptr<UsbBus> bus = SystemUsbBus());
    ~SilverLink() override;

    std::string Name() const override { return "SilverLink USB"; }
    bool Open(std::string& error) override;
    void Close() override;
    Io Write(uint8_t value, std::chrono::milliseconds slice) override;
    Io Read(uint8_t& value, std::chrono::milliseconds slice) override;
    Io Flush(std::chrono::milliseconds slice) override;
    void Reset() override;
    std::string Error() const override { return LastError; }

    static constexpr int Block = 32;

private:
    void ResetPipes();
    Io Fail(UsbStatus status);
    // A stalled pipe is cleared and the transfer tried again later.
    Io Recover(uint8_t endpoint, UsbStatus status);

    std::unique_ptr<UsbBus> Bus;
    bool IsOpen = false;
    uint8_t In = 0x81;
    uint8_t Out = 0x02;
    std::vector<uint8_t> Outgoing;
    std::vector<uint8_t> Pending;
    std::size_t PendingAt = 0;
    std::string LastError;
};

} // namespace lodestrum::platform
