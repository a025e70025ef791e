#pragma once

#include "platform/ByteChannel.h"
#include "platform/DescriptorIo.h"

#include <functional>
#include <string>
#include <vector>

namespace lodestrum::platform {

// The modem-line ioctls (TIOCMBIS and friends), apart so that tests can see
// what the link asks of the lines: a pseudo-terminal has none.
using ModemIoctl = std::function<int(int fd, unsigned long request, int* bits)>;
ModemIoctl SystemModemIoctl();

// A gray serial link on any tty: 9600 baud 8N1, raw, no flow control, DTR
// and RTS raised to power the cable, the device held exclusively while a
// job runs. `io` carries the job's bytes once the device is open.
class GrayLink final : public ByteChannel {
public:
    explicit GrayLink(std::string device, ModemIoctl modem = SystemModemIoctl(),
                      DescriptorIo io = SystemDescriptorIo());
    ~GrayLink() override;

    std::string Name() const override { return "Gray link " + Device; }
    bool Open(std::string& error) override;
    void Close() override;
    Io Write(uint8_t value, std::chrono::milliseconds slice) override;
    Io Read(uint8_t& value, std::chrono::milliseconds slice) override;
    std::string Error() const override { return LastError; }

    // Whether the lines could be raised (false on a pty or a bare adapter).
    bool LinesRaised() const { return Raised; }

private:
    Io Fail(const std::string& what, int error);

    std::string Device;
    ModemIoctl Modem;
    DescriptorIo Calls;
    int Fd = -1;
    bool Raised = false;
    std::vector<uint8_t> Pending;
    std::size_t PendingAt = 0;
    std::string LastError;
};

// The serial devices a gray link may sit on: /dev/ttyS* that have a port
// behind them, /dev/ttyUSB*, /dev/ttyACM*. Nothing is opened.
std::vector<std::string> ListSerialDevices(const std::string& devFolder = "/dev",
                                           const std::string& sysFolder = "/sys/class/tty");

} // namespace lodestrum::platform
