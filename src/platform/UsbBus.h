#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lodestrum::platform {

enum class UsbStatus { Ok, Timeout, Stall, Gone, Denied, NotFound, Busy, Unsupported, Failed };
std::string UsbStatusText(UsbStatus status);

struct UsbDeviceInfo {
    uint16_t Vendor = 0;
    uint16_t Product = 0;
};

// The few USB calls a cable needs, apart so that tests can put a fake device
// behind them. One device is open at a time.
class UsbBus {
public:
    virtual ~UsbBus() = default;
    // Listing needs no permission; opening does.
    virtual std::vector<UsbDeviceInfo> List() = 0;
    // Opens the first device with these ids, claims its interface 0 and
    // finds its bulk endpoints.
    virtual UsbStatus Open(uint16_t vendor, uint16_t product, uint8_t& in, uint8_t& out) = 0;
    virtual void Close() = 0;
    virtual UsbStatus ClearHalt(uint8_t endpoint) = 0;
    // done is what crossed, also when the status is Timeout.
    virtual UsbStatus BulkWrite(uint8_t endpoint, const uint8_t* data, int length, int& done,
                                unsigned timeoutMs) = 0;
    virtual UsbStatus BulkRead(uint8_t endpoint, uint8_t* data, int length, int& done,
                               unsigned timeoutMs) = 0;
};

// libusb-1.0; a bus that says USB is unsupported when the program was built without it.
std::unique_ptr<UsbBus> SystemUsbBus();

} // namespace lodestrum::platform
