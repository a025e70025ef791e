#pragma once

#include "platform/LinkPorts.h"
#include "platform/PortDriver.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <pthread.h>
#include <termios.h>

namespace lodestrum::platform {

// The kernel calls of the dev driver, so that tests can stand in for devices.
// Each returns what the system call returns, except that a failure returns
// -errno instead of -1 (a fake then needs no errno).
class DeviceKernel {
  public:
    virtual ~DeviceKernel() = default;
    virtual int Open(const std::string& path, int flags) = 0;
    virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual int Close(int fd) = 0;
    // PPCLAIM, which waits while another program holds the port. Unlike
    // Ioctl it returns -EINTR when interrupted, so that a wait can be abandoned.
    virtual int Claim(int fd) = 0;
    // Makes a Claim running on that thread return; it may have to be asked again.
    virtual void InterruptClaim(pthread_t thread) = 0;
    virtual int GetAttributes(int fd, termios& attributes) = 0;
    virtual int SetAttributes(int fd, const termios& attributes) = 0;
};

std::shared_ptr<DeviceKernel> SystemDeviceKernel();

// Receives a driver's one-line complaints; the front ends send them to stderr.
using DriverReport = std::function<void(const std::string& line)>;
void ReportToStderr(const std::string& line);

// LODESTRUM_PORTS, e.g. "0x3F8=/dev/ttyUSB0,0x378=/dev/parport1": the base
// address of a table entry and the device that stands for it.
struct PortOverrides {
    std::map<uint32_t, std::string> Devices;
    std::vector<std::string> Problems; // one text per entry that was ignored
};
PortOverrides ParsePortOverrides(std::string_view text);

// Maps the table's registers to kernel devices: the parallel entries'
// data/status registers to ppdev, the serial entries' modem control/status
// registers to the tty modem-line ioctls. Only OutPortOf(i) is written and
// only InPortOf(i) is read; every other address is nothing connected.
// A device is opened (and a parallel port claimed) by BeginJob and given back
// by EndJob; outside a job its registers read as nothing connected.
class DevDriver : public PortDriver {
  public:
    DevDriver(std::shared_ptr<DeviceKernel> kernel,
              const std::map<uint32_t, std::string>& overrides = {},
              DriverReport report = ReportToStderr);
    ~DevDriver() override;

    DevDriver(const DevDriver&) = delete;
    DevDriver& operator=(const DevDriver&) = delete;

    // Reads LODESTRUM_PORTS and reports each malformed entry once.
    static std::unique_ptr<DevDriver> FromEnvironment(std::shared_ptr<DeviceKernel> kernel,
                                                      DriverReport report = ReportToStderr);

    void WritePort(uint32_t port, uint8_t value) override;
    uint8_t ReadPort(uint32_t port) override;
    PortClaim BeginJob(int index, const std::atomic<bool>& stop) override;
    void EndJob() override;

    std::string DevicePathOf(int index) const;
    // How long a claim may wait for another program to let go of a parallel
    // port before the port counts as busy.
    void SetClaimPatience(std::chrono::milliseconds patience) { ClaimPatience = patience; }

  private:
    struct Device {
        std::string Path;
        PortKind Kind;
        int Entry; // the first entry that uses it, for messages
        int Fd = -1; // open (and claimed) while a job holds it
        bool IoctlFailureReported = false;
    };

    Device* DeviceFor(int index);
    PortClaim Open(Device& device, const std::atomic<bool>& stop);
    int ClaimParallel(int fd, const std::atomic<bool>& stop);
    void Give(Device& device);
    bool Call(Device& device, unsigned long request, void* arg, const char* what);
    void Say(const std::string& line);

    std::shared_ptr<DeviceKernel> Kernel;
    DriverReport Report;
    std::vector<Device> Devices;
    std::array<int, LinkPortCount> EntryDevice{};
    std::chrono::milliseconds ClaimPatience{500};
    // The window thread and the worker may both reach the port.
    std::mutex Mutex;
};

// The "dev" factory: the real kernel, overrides from the environment.
std::unique_ptr<PortDriver> CreateDevDriver(std::string& error);

} // namespace lodestrum::platform
