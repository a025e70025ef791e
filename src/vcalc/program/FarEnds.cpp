/*
 * Carries the simulated calculator's bytes over file descriptors. FdLink's GetByte and PutByte ask
 * the subclass for its descriptors and for Open() on every pass, and they poll in slices of at
 * most 10 ms, so Cancel and the deadline are seen promptly. SerialFarEnd gives the same read-write
 * descriptor for both directions. TiEmuFarEnd reads one FIFO, opens the other only once the shared
 * count shows a PC end, and drops it when the reader goes. Start must succeed before the link
 * carries bytes; Remove is called once a TiEmu run ends.
 */
#include "vcalc/program/FarEnds.h"

#include "platform/TiEmuNames.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace lodestrum::vcalc {

namespace {

using namespace std::chrono;

// Gives the time left, limited to 0 to 10 ms: with 250 ms left poll waits 10 ms, and past the
// deadline it returns at once, so the callers recheck Cancel and the deadline often.
int PollMs(steady_clock::time_point deadline) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 10));
}

void Nap() { std::this_thread::sleep_for(milliseconds(1)); }

void MakeRaw(int fd) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return;
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_cflag &= ~CRTSCTS;
    ::tcsetattr(fd, TCSANOW, &tio);
}

} // namespace

std::optional<uint8_t> FdLink::GetByte(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        // Buffered bytes are handed out before Cancel or the deadline is checked, so bytes already
        // read are not lost to either.
        if (PendingAt < Pending.size()) return Pending[PendingAt++];
        if (Cancelled.load() || steady_clock::now() >= deadline) return std::nullopt;
        const int fd = ReadFd();
        // With no descriptor or nobody attached, it naps 1 ms at a time until the deadline.
        if (fd < 0 || !Open()) {
            Nap();
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        // A timeout or a poll error loops back to the checks above.
        if (::poll(&p, 1, PollMs(deadline)) <= 0) continue;
        uint8_t buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // The count may have dropped while these were on their way.
            if (!Open()) continue;
            Pending.assign(buffer, buffer + n);
            PendingAt = 0;
            continue;
        }
        // No writer on a FIFO, or nobody on the PC side of a pseudo-terminal:
        // the line is only idle. poll reports that at once, hence the nap.
        if (n == 0 || errno == EIO) Nap();
    }
}

bool FdLink::PutByte(uint8_t value, milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        if (Cancelled.load()) return false;
        const int fd = WriteFd();
        if (fd >= 0 && Open()) {
            const ssize_t n = ::write(fd, &value, 1);
            if (n == 1) return true;
            // EPIPE comes back instead of a signal because main ignores SIGPIPE; dropping the
            // writer lets a later pass open it again. EAGAIN waits for room instead.
            if (n < 0 && errno == EPIPE) WriterLost();
            if (n < 0 && errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, PollMs(deadline));
            } else if (n < 0) {
                Nap();
            }
        } else {
            Nap();
        }
        // Checked after the attempt, so even a zero timeout tries one write.
        if (steady_clock::now() >= deadline) return false;
    }
}

SerialFarEnd::~SerialFarEnd() {
    if (Keep >= 0) ::close(Keep);
    if (Fd >= 0) ::close(Fd);
}

bool SerialFarEnd::Start(const std::string& path, std::string& error) {
    if (path == "pty") {
        // Nonblocking, so reads and writes return at once and poll does all the waiting.
        Fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (Fd < 0 || ::grantpt(Fd) != 0 || ::unlockpt(Fd) != 0) {
            error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
            return false;
        }
        char name[128];
        if (::ptsname_r(Fd, name, sizeof name) != 0) {
            error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
            return false;
        }
        DevicePath = name;
        // A failure here is tolerated, since the bytes move only through the master.
        Keep = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (Keep >= 0) MakeRaw(Keep);
        MakeRaw(Fd);
        return true;
    }
    Fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (Fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    MakeRaw(Fd);
    DevicePath = path;
    return true;
}

TiEmuFarEnd::~TiEmuFarEnd() {
    if (In >= 0) ::close(In);
    if (Out >= 0) ::close(Out);
    if (Count) ::shmdt(const_cast<int*>(Count));
}

bool TiEmuFarEnd::Start(std::string& error) {
    const platform::TiEmuNames names(Folder);
    if (names.Key == -1) {
        error = "no key for " + Folder + ": " + std::strerror(errno);
        return false;
    }
    ShmId = ::shmget(names.Key, sizeof(int), IPC_CREAT | 0666);
    if (ShmId < 0) {
        error = std::string("cannot make the reference count: ") + std::strerror(errno);
        return false;
    }
    shmid_ds info{};
    // An attached process means a running emulator; a segment with no attachments is taken over.
    if (::shmctl(ShmId, IPC_STAT, &info) == 0 && info.shm_nattch > 0) {
        error = "another emulator holds the virtual cable in " + Folder;
        // Forgetting the id keeps Remove from deleting a segment the other emulator uses.
        ShmId = -1;
        return false;
    }
    void* at = ::shmat(ShmId, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        error = std::string("cannot attach the reference count: ") + std::strerror(errno);
        return false;
    }
    Count = static_cast<volatile int*>(at);
    // A segment a killed emulator left behind starts over.
    *Count = 1;
    for (const auto& fifo : {names.ToEmulator, names.FromEmulator}) {
        // EEXIST is accepted, so FIFOs left by an earlier run are reused.
        if (::mkfifo(fifo.c_str(), 0666) != 0 && errno != EEXIST) {
            error = "cannot make " + fifo + ": " + std::strerror(errno);
            return false;
        }
        // Any program of any user may be the PC's end, whatever the umask.
        ::chmod(fifo.c_str(), 0666);
    }
    // Opened nonblocking, a FIFO's reading end opens even while no writer exists.
    In = ::open(names.ToEmulator.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (In < 0) {
        error = "cannot open " + names.ToEmulator + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void TiEmuFarEnd::Remove() {
    const platform::TiEmuNames names(Folder);
    // The segment goes only when Start got it.
    if (ShmId >= 0) ::shmctl(ShmId, IPC_RMID, nullptr);
    ::unlink(names.ToEmulator.c_str());
    ::unlink(names.FromEmulator.c_str());
}

// The emulator's own reference is 1, so 2 or more means a PC end is attached.
bool TiEmuFarEnd::Open() { return Count && *Count >= 2; }

int TiEmuFarEnd::ReadFd() { return In; }

int TiEmuFarEnd::WriteFd() {
    // The PC opens its reader when it attaches; until then a writer's open
    // fails with ENXIO.
    if (Out < 0 && Open())
        Out = ::open(platform::TiEmuNames(Folder).FromEmulator.c_str(),
                     O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return Out;
}

void TiEmuFarEnd::WriterLost() {
    // Resetting to -1 lets WriteFd open the FIFO again when a PC end attaches next.
    if (Out >= 0) ::close(Out);
    Out = -1;
}

} // namespace lodestrum::vcalc
