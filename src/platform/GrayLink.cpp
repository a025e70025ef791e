/*
 * Opens a tty as a raw 9600-baud 8N1 link, holds it exclusively for one job, tries to raise DTR
 * and RTS, and moves single bytes through the injected descriptor calls with waits bounded by
 * poll. Open must succeed before Write or Read can move bytes, and Close undoes the exclusive
 * hold. Read takes everything the kernel has at once, keeps the rest in Pending and hands it out
 * one byte per call. Every failure goes through Fail, which leaves a message for Error().
 * ListSerialDevices separately finds candidate devices through sysfs without opening them.
 */
#include "platform/GrayLink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace lodestrum::platform {

namespace {

// Turns the errno of a failed open into a hint for the user; an errno not listed adds nothing, so
// the message is just the strerror text.
std::string OpenFix(int error) {
    switch (error) {
    case EACCES:
    case EPERM: return " (join the group dialout, or install the udev rules, and log in again)";
    case ENOENT:
    case ENODEV:
    case ENXIO: return " (is the cable's adapter plugged in?)";
    case EBUSY: return " (another program is using it)";
    default: return "";
    }
}

// Poll timeouts are clamped to 0..1000 ms: a 2500 ms slice waits at most 1000, and a negative one
// gives 0, so poll returns at once.
int PollMs(std::chrono::milliseconds slice) {
    return static_cast<int>(std::clamp<long long>(slice.count(), 0, 1000));
}

} // namespace

ModemIoctl SystemModemIoctl() {
    return [](int fd, unsigned long request, int* bits) { return ::ioctl(fd, request, bits); };
}

GrayLink::GrayLink(std::string device, ModemIoctl modem, DescriptorIo io)
    : Device(std::move(device)), Modem(std::move(modem)), Calls(std::move(io)) {}

GrayLink::~GrayLink() { Close(); }

// Any descriptor still open is closed first, so calling Open twice reopens the device. O_NONBLOCK
// makes every wait go through poll in Write and Read, and O_NOCTTY keeps the tty from becoming
// this process's controlling terminal.
bool GrayLink::Open(std::string& error) {
    Close();
    Fd = ::open(Device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (Fd < 0) {
        // errno is copied before strerror and the string building can change it.
        const int e = errno;
        error = "cannot open " + Device + ": " + std::strerror(e) + OpenFix(e);
        return false;
    }
    termios tio{};
    // A regular file or a non-tty device fails here instead of failing later in tcsetattr.
    if (!::isatty(Fd) || ::tcgetattr(Fd, &tio) != 0) {
        error = Device + " is not a serial device";
        Close();
        return false;
    }
    // Another program writing into the same port would garble the packets.
    if (::ioctl(Fd, TIOCEXCL) != 0) {
        const int e = errno;
        error = "cannot hold " + Device + " for this job: " + std::strerror(e);
        Close();
        return false;
    }
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    // Clears the size, parity, two-stop-bit and hardware flow bits before CS8 is set; CLOCAL makes
    // the line ignore the carrier signal.
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With VMIN and VTIME at zero, a read returns at once with whatever is there, and poll does
    // all the waiting.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(Fd, TCSANOW, &tio) != 0) {
        const int e = errno;
        error = "cannot set 9600 8N1 on " + Device + ": " + std::strerror(e);
        Close();
        return false;
    }
    // The cable draws its power from DTR and RTS. A pseudo-terminal or an
    // adapter without the lines refuses; bytes may still cross, so go on.
    int bits = TIOCM_DTR | TIOCM_RTS;
    // Raised is false when no ioctl function was given or the lines refuse, and Open still
    // succeeds.
    Raised = Modem && Modem(Fd, TIOCMBIS, &bits) == 0;
    // What came before this job is nobody's.
    ::tcflush(Fd, TCIOFLUSH);
    Pending.clear();
    PendingAt = 0;
    LastError.clear();
    return true;
}

// Does nothing when not open, so the destructor and repeated calls are harmless; the exclusive
// hold is dropped before the descriptor closes.
void GrayLink::Close() {
    if (Fd < 0) return;
    ::ioctl(Fd, TIOCNXCL);
    ::close(Fd);
    Fd = -1;
    Raised = false;
}

ByteChannel::Io GrayLink::Fail(const std::string& what, int error) {
    // With error 0 the strerror part is left out, e.g. "/dev/ttyUSB0 is not open".
    LastError = Device + " " + what + (error ? std::string(" (") + std::strerror(error) + ")" : "");
    return Io::Failed;
}

ByteChannel::Io GrayLink::Write(uint8_t value, std::chrono::milliseconds slice) {
    if (Fd < 0) return Fail("is not open", 0);
    // This makes at most two write attempts with one poll between them. A timeout, or a second
    // attempt that still would block, returns Idle, so the caller decides whether to try again.
    for (int round = 0; round < 2; ++round) {
        const ssize_t n = Calls.Write(Fd, &value, 1);
        if (n == 1) return Io::Done;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return Fail("went away", errno);
        if (round == 1) break;
        pollfd p{Fd, POLLOUT, 0};
        const int r = Calls.Poll(&p, 1, PollMs(slice));
        if (r < 0 && errno != EINTR) return Fail("went away", errno);
        if (p.revents & (POLLERR | POLLNVAL)) return Fail("went away", EIO);
        if (p.revents & POLLHUP) return Fail("went away (the line hung up)", 0);
        if (r == 0) return Io::Idle;
    }
    return Io::Idle;
}

ByteChannel::Io GrayLink::Read(uint8_t& value, std::chrono::milliseconds slice) {
    if (PendingAt < Pending.size()) {
        value = Pending[PendingAt++];
        return Io::Done;
    }
    if (Fd < 0) return Fail("is not open", 0);
    pollfd p{Fd, POLLIN, 0};
    const int r = Calls.Poll(&p, 1, PollMs(slice));
    if (r < 0) return errno == EINTR ? Io::Idle : Fail("went away", errno);
    if (r == 0) return Io::Idle;
    // Read what is there before judging a hang-up: the far end's last bytes count.
    uint8_t buffer[512];
    const ssize_t n = Calls.Read(Fd, buffer, sizeof buffer);
    if (n > 0) {
        // The first byte is returned now and bytes 1..n-1 wait in Pending: with n = 3, value is
        // buffer[0] and two bytes remain.
        Pending.assign(buffer + 1, buffer + n);
        PendingAt = 0;
        value = buffer[0];
        return Io::Done;
    }
    // A read of 0 bytes without a hang-up flag counts as nothing yet, not as a failure.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Io::Idle;
    if (n < 0) return Fail("went away", errno);
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return Fail("went away (the line hung up)", 0);
    return Io::Idle;
}

// A missing sys folder leaves the loop empty through ec instead of throwing. Names are sorted
// because directory order is unspecified.
std::vector<std::string> ListSerialDevices(const std::string& devFolder,
                                           const std::string& sysFolder) {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sysFolder, ec)) {
        const std::string name = entry.path().filename().string();
        const bool usb = name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0;
        const bool onboard = name.rfind("ttyS", 0) == 0;
        if (!usb && !onboard) continue;
        // The kernel lists 32 ttyS whether a UART is there or not; only those
        // with a device behind them and a known port type are real.
        if (onboard) {
            std::ifstream type(entry.path() / "type");
            int t = 0;
            // An unreadable type file, or a type of 0, skips the entry.
            if (!(type >> t) || t == 0) continue;
        }
        const std::string path = devFolder + "/" + name;
        if (fs::exists(path, ec)) found.push_back(path);
    }
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace lodestrum::platform
