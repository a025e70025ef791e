#include "platform/DevDriver.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace lodestrum::platform {

namespace {

class SystemKernel : public DeviceKernel {
  public:
    int Open(const std::string& path, int flags) override {
        int fd;
        do
            fd = ::open(path.c_str(), flags);
        while (fd < 0 && errno == EINTR);
        return fd < 0 ? -errno : fd;
    }
    int Ioctl(int fd, unsigned long request, void* arg) override {
        int result;
        do
            result = ::ioctl(fd, request, arg);
        while (result < 0 && errno == EINTR);
        return result < 0 ? -errno : result;
    }
    int Close(int fd) override { return ::close(fd) < 0 ? -errno : 0; }
    int Claim(int fd) override {
        InstallClaimSignal();
        return ::ioctl(fd, PPCLAIM) < 0 ? -errno : 0;
    }
    void InterruptClaim(pthread_t thread) override { pthread_kill(thread, ClaimSignal()); }
    int GetAttributes(int fd, termios& attributes) override {
        return ::tcgetattr(fd, &attributes) < 0 ? -errno : 0;
    }
    int SetAttributes(int fd, const termios& attributes) override {
        return ::tcsetattr(fd, TCSANOW, &attributes) < 0 ? -errno : 0;
    }

  private:
    // A signal that only interrupts a waiting claim: its handler does nothing,
    // and without SA_RESTART the ioctl returns EINTR.
    static int ClaimSignal() { return SIGRTMIN + 4; }
    static void InstallClaimSignal() {
        static std::once_flag once;
        std::call_once(once, [] {
            struct sigaction action {};
            action.sa_handler = [](int) {};
            sigemptyset(&action.sa_mask);
            action.sa_flags = 0;
            sigaction(ClaimSignal(), &action, nullptr);
        });
    }
};

std::string ErrorText(int err) {
    return std::error_code(err, std::generic_category()).message();
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

int EntryWithBase(uint32_t base) {
    for (int i = 0; i < LinkPortCount; ++i)
        if (LinkPort[i].Base == base) return i;
    return -1;
}

std::string DefaultDevicePath(int index) {
    return index < 4 ? "/dev/parport" + std::to_string(index)
                     : "/dev/ttyS" + std::to_string(index - 4);
}

} // namespace

std::shared_ptr<DeviceKernel> SystemDeviceKernel() {
    return std::make_shared<SystemKernel>();
}

void ReportToStderr(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

PortOverrides ParsePortOverrides(std::string_view text) {
    PortOverrides result;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view item = Trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) continue;

        const auto reject = [&](const char* why) {
            result.Problems.push_back("LODESTRUM_PORTS: ignored '" + std::string(item) +
                                      "': " + why);
        };
        const size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            reject("expected ADDRESS=DEVICE");
            continue;
        }
        std::string_view address = Trim(item.substr(0, equals));
        const std::string_view path = Trim(item.substr(equals + 1));
        if (address.size() < 3 || address[0] != '0' || (address[1] != 'x' && address[1] != 'X')) {
            reject("the address must be written in hex, e.g. 0x3F8");
            continue;
        }
        address.remove_prefix(2);
        uint32_t base = 0;
        const auto [end, ec] =
            std::from_chars(address.data(), address.data() + address.size(), base, 16);
        if (ec != std::errc{} || end != address.data() + address.size()) {
            reject("the address must be written in hex, e.g. 0x3F8");
            continue;
        }
        if (EntryWithBase(base) < 0) {
            reject("not the base address of a port (0x378, 0x278, 0x3BC, 0x2BC, 0x3F8, 0x2F8, "
                   "0x3E8, 0x2E8)");
            continue;
        }
        if (path.empty()) {
            reject("no device given");
            continue;
        }
        result.Devices[base] = std::string(path);
    }
    return result;
}

DevDriver::DevDriver(std::shared_ptr<DeviceKernel> kernel,
                     const std::map<uint32_t, std::string>& overrides, DriverReport report)
    : Kernel(std::move(kernel)), Report(std::move(report)) {
    for (int i = 0; i < LinkPortCount; ++i) {
        const auto found = overrides.find(LinkPort[i].Base);
        const std::string path = found != overrides.end() ? found->second : DefaultDevicePath(i);
        // Two entries mapped to one device share it: a second PPCLAIM on the
        // same port from this process would wait forever for the first.
        int shared = -1;
        for (size_t d = 0; d < Devices.size(); ++d)
            if (Devices[d].Path == path && Devices[d].Kind == LinkPort[i].Kind)
                shared = static_cast<int>(d);
        if (shared < 0) {
            Devices.push_back({path, LinkPort[i].Kind, i});
            shared = static_cast<int>(Devices.size() - 1);
        }
        EntryDevice[i] = shared;
    }
}

DevDriver::~DevDriver() {
    EndJob();
}

std::unique_ptr<DevDriver> DevDriver::FromEnvironment(std::shared_ptr<DeviceKernel> kernel,
                                                      DriverReport report) {
    PortOverrides overrides;
    if (const char* text = std::getenv("LODESTRUM_PORTS")) overrides = ParsePortOverrides(text);
    for (const std::string& problem : overrides.Problems)
        if (report) report("lodestrum: " + problem);
    return std::make_unique<DevDriver>(std::move(kernel), overrides.Devices, std::move(report));
}

std::string DevDriver::DevicePathOf(int index) const {
    if (!IsValidLinkPortIndex(index)) return {};
    return Devices[EntryDevice[index]].Path;
}

void DevDriver::Say(const std::string& line) {
    if (Report) Report(line);
}

DevDriver::Device* DevDriver::DeviceFor(int index) {
    return &Devices[EntryDevice[index]];
}

namespace {

std::string PortText(const std::string& path, int entry) {
    return path + " (" + std::string(LinkPort[entry].Text) + ")";
}

// What the user can do about a device that does not open.
std::string OpenFix(int err, bool parallel, uint32_t base) {
    if (err == EACCES || err == EPERM)
        return parallel ? "Add yourself to the group lp and log in again, or install the udev "
                          "rules of the README."
                        : "Add yourself to the group dialout and log in again, or install the "
                          "udev rules of the README.";
    const std::string other = "map another device with LODESTRUM_PORTS, e.g. " + Hex(base) +
                              (parallel ? "=/dev/parport1." : "=/dev/ttyUSB0.");
    if (parallel && (err == ENOENT || err == ENODEV || err == ENXIO))
        return "Load the module ppdev (sudo modprobe ppdev), or " + other;
    if (err == ENOENT || err == ENODEV || err == ENXIO)
        return "Plug in the cable's serial adapter, or " + other;
    return "Check the device, or " + other;
}

constexpr int ClaimAbandoned = INT_MIN;

struct ClaimAttempt {
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Finished = false;
    bool Abandoned = false;
    int Result = 0;
};

} // namespace

PortClaim DevDriver::BeginJob(int index, const std::atomic<bool>& stop) {
    if (!IsValidLinkPortIndex(index)) return {};
    std::lock_guard lock(Mutex);
    Device& device = *DeviceFor(index);
    if (device.Fd >= 0) return {};
    // A fresh try every job: an adapter plugged in or a module loaded since
    // the last one works without a restart.
    device.IoctlFailureReported = false;
    return Open(device, stop);
}

void DevDriver::EndJob() {
    std::lock_guard lock(Mutex);
    for (Device& device : Devices)
        if (device.Fd >= 0) Give(device);
}

void DevDriver::Give(Device& device) {
    if (device.Kind == PortKind::Parallel)
        Kernel->Ioctl(device.Fd, PPRELEASE, nullptr);
    else
        Kernel->Ioctl(device.Fd, TIOCNXCL, nullptr);
    Kernel->Close(device.Fd);
    device.Fd = -1;
}

PortClaim DevDriver::Open(Device& device, const std::atomic<bool>& stop) {
    const bool parallel = device.Kind == PortKind::Parallel;
    const std::string where = PortText(device.Path, device.Entry);
    const PortClaim busy{PortClaim::Result::Busy,
                         "The port " + device.Path + " is in use by another program."};
    // O_NONBLOCK: without it, opening a tty waits for carrier detect.
    const int flags = parallel ? O_RDWR | O_CLOEXEC : O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    const int fd = Kernel->Open(device.Path, flags);
    if (fd == -EBUSY) return busy; // a tty another program holds exclusively
    if (fd < 0)
        return {PortClaim::Result::Unavailable,
                "Cannot open the port " + where + ": " + ErrorText(-fd) + ".\n" +
                    OpenFix(-fd, parallel, LinkPort[device.Entry].Base)};
    if (parallel) {
        const int claimed = ClaimParallel(fd, stop);
        if (claimed == ClaimAbandoned) return busy; // the fd went with the claim
        if (claimed == -EBUSY) {
            Kernel->Close(fd);
            return busy;
        }
        if (claimed < 0) {
            Kernel->Close(fd);
            return {PortClaim::Result::Unavailable,
                    "Cannot claim the port " + where + ": " + ErrorText(-claimed) + "."};
        }
        device.Fd = fd;
        return {};
    }
    // Nobody else may open it while the job runs (a modem manager probing it
    // would move the lines); raw, no flow control, and the lines stay where
    // they are when it is closed.
    Kernel->Ioctl(fd, TIOCEXCL, nullptr);
    termios attributes{};
    int result = Kernel->GetAttributes(fd, attributes);
    if (result >= 0) {
        cfmakeraw(&attributes);
        attributes.c_cflag |= CLOCAL | CREAD;
        attributes.c_cflag &= ~(CRTSCTS | HUPCL);
        result = Kernel->SetAttributes(fd, attributes);
    }
    if (result < 0) {
        Kernel->Ioctl(fd, TIOCNXCL, nullptr);
        Kernel->Close(fd);
        return {PortClaim::Result::Unavailable,
                "Cannot set up the serial line " + where + ": " + ErrorText(-result) + ".\n" +
                    OpenFix(-result, false, LinkPort[device.Entry].Base)};
    }
    device.Fd = fd;
    return {};
}

// ppdev's claim sleeps while another program holds the port, and does so
// holding a lock every ppdev user needs: it runs on a helper thread, and
// when it does not come soon (or the job is stopped) it is interrupted and
// the port counts as busy. A claim that still succeeds later is given back
// at once; from then on the helper owns the fd.
int DevDriver::ClaimParallel(int fd, const std::atomic<bool>& stop) {
    auto attempt = std::make_shared<ClaimAttempt>();
    std::shared_ptr<DeviceKernel> kernel = Kernel;
    std::thread helper([kernel, fd, attempt] {
        const int result = kernel->Claim(fd);
        std::unique_lock lock(attempt->Mutex);
        attempt->Finished = true;
        attempt->Result = result;
        const bool abandoned = attempt->Abandoned;
        lock.unlock();
        attempt->Changed.notify_all();
        if (abandoned) {
            if (result >= 0) kernel->Ioctl(fd, PPRELEASE, nullptr);
            kernel->Close(fd);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + ClaimPatience;
    std::unique_lock lock(attempt->Mutex);
    while (!attempt->Finished && !stop.load() && std::chrono::steady_clock::now() < deadline)
        attempt->Changed.wait_for(lock, std::chrono::milliseconds(10));
    if (attempt->Finished) {
        lock.unlock();
        helper.join();
        return attempt->Result;
    }
    attempt->Abandoned = true;
    // The signal may come just before the helper enters the wait: ask again
    // until it returns, for a while; a helper that never does is left to end
    // on its own (it closes the fd then).
    for (int tries = 0; tries < 50 && !attempt->Finished; ++tries) {
        kernel->InterruptClaim(helper.native_handle());
        attempt->Changed.wait_for(lock, std::chrono::milliseconds(10));
    }
    const bool finished = attempt->Finished;
    lock.unlock();
    if (finished)
        helper.join();
    else
        helper.detach();
    return ClaimAbandoned;
}

bool DevDriver::Call(Device& device, unsigned long request, void* arg, const char* what) {
    const int result = Kernel->Ioctl(device.Fd, request, arg);
    if (result >= 0) return true;
    if (!device.IoctlFailureReported) {
        device.IoctlFailureReported = true;
        Say("lodestrum: " + std::string(what) + " on " + device.Path + " failed: " +
            ErrorText(-result) + "; further failures on this device are not reported.");
    }
    return false;
}

void DevDriver::WritePort(uint32_t port, uint8_t value) {
    for (int i = 0; i < LinkPortCount; ++i) {
        if (OutPortOf(i) != port) continue;
        std::lock_guard lock(Mutex);
        Device& device = *DeviceFor(i);
        if (device.Fd < 0) return;
        if (device.Kind == PortKind::Parallel) {
            unsigned char data = value;
            Call(device, PPWDATA, &data, "PPWDATA");
            return;
        }
        int raise = 0;
        int lower = 0;
        (value & 0x01 ? raise : lower) |= TIOCM_DTR;
        (value & 0x02 ? raise : lower) |= TIOCM_RTS;
        // Raising first: a change of both lines then passes through "both
        // released" (idle), never through "both low", which is the line reset.
        if (raise && !Call(device, TIOCMBIS, &raise, "TIOCMBIS")) return;
        if (lower) Call(device, TIOCMBIC, &lower, "TIOCMBIC");
        return;
    }
}

uint8_t DevDriver::ReadPort(uint32_t port) {
    for (int i = 0; i < LinkPortCount; ++i) {
        if (InPortOf(i) != port) continue;
        std::lock_guard lock(Mutex);
        Device& device = *DeviceFor(i);
        if (device.Fd < 0) return 0xFF;
        if (device.Kind == PortKind::Parallel) {
            unsigned char status = 0xFF;
            return Call(device, PPRSTATUS, &status, "PPRSTATUS") ? status : 0xFF;
        }
        int lines = 0;
        if (!Call(device, TIOCMGET, &lines, "TIOCMGET")) return 0xFF;
        // The modem status register's layout; its delta bits (0-3) read as
        // "no change", which is all a tty can tell.
        uint8_t msr = 0;
        if (lines & TIOCM_CD) msr |= 0x80;
        if (lines & TIOCM_RI) msr |= 0x40;
        if (lines & TIOCM_DSR) msr |= 0x20;
        if (lines & TIOCM_CTS) msr |= 0x10;
        return msr;
    }
    return 0xFF;
}

std::unique_ptr<PortDriver> CreateDevDriver(std::string&) {
    return DevDriver::FromEnvironment(SystemDeviceKernel());
}

} // namespace lodestrum::platform
