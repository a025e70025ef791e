#include "platform/TiEmuLink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace lodestrum::platform {

namespace {

using namespace std::chrono;

int PollMs(milliseconds slice) {
    return static_cast<int>(std::clamp<long long>(slice.count(), 0, 1000));
}

bool IsFifo(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

} // namespace

std::string TiEmuFolder() {
    const char* dir = std::getenv("LODESTRUM_TIEMU_DIR");
    return dir && *dir ? dir : "/tmp";
}

TiEmuState ProbeTiEmu(const std::string& folder) {
    const TiEmuNames names(folder);
    if (names.Key == -1 || !IsFifo(names.ToEmulator) || !IsFifo(names.FromEmulator))
        return TiEmuState::Absent;
    const int id = ::shmget(names.Key, 0, 0);
    if (id < 0) return TiEmuState::Absent;
    shmid_ds info{};
    if (::shmctl(id, IPC_STAT, &info) != 0) return TiEmuState::Absent;
    // The emulator keeps its segment attached while it runs; a segment nobody
    // holds was left by one that crashed.
    if (info.shm_nattch == 0) return TiEmuState::Stale;
    void* at = ::shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1)) return TiEmuState::Running;
    const int count = *static_cast<volatile int*>(at);
    ::shmdt(at);
    return count >= 2 ? TiEmuState::Busy : TiEmuState::Running;
}

TiEmuLink::TiEmuLink(std::string folder, DescriptorIo io)
    : Folder(std::move(folder)), Calls(std::move(io)) {}

TiEmuLink::~TiEmuLink() { Close(); }

bool TiEmuLink::Open(std::string& error) {
    Close();
    LastError.clear();
    const TiEmuNames names(Folder);
    const char* notRunning = "TiEmu is not running with its TiEmu cable (start it and choose "
                             "the cable \"TiEmu\" in its settings)";
    // Only TiEmu makes these; without IPC_CREAT a missing emulator fails here.
    ShmId = names.Key == -1 ? -1 : ::shmget(names.Key, sizeof(int), 0666);
    if (ShmId < 0) {
        error = notRunning;
        return false;
    }
    shmid_ds info{};
    if (::shmctl(ShmId, IPC_STAT, &info) != 0 || info.shm_nattch == 0 ||
        !IsFifo(names.ToEmulator) || !IsFifo(names.FromEmulator)) {
        error = std::string(notRunning) + "; what is left in " + Folder +
                " belongs to an emulator that ended";
        ShmId = -1;
        return false;
    }
    void* at = ::shmat(ShmId, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        error = std::string("cannot reach TiEmu's cable: ") + std::strerror(errno);
        ShmId = -1;
        return false;
    }
    Count = static_cast<volatile int*>(at);
    // Two PC ends would steal each other's bytes.
    if (*Count >= 2) {
        error = "another program is attached to TiEmu's cable";
        Close();
        return false;
    }
    In = ::open(names.FromEmulator.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    Dummy = In < 0 ? -1 : ::open(names.ToEmulator.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    Out = Dummy < 0 ? -1 : ::open(names.ToEmulator.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (Out < 0) {
        error = std::string("cannot open TiEmu's FIFOs in ") + Folder + ": " + std::strerror(errno);
        Close();
        return false;
    }
    // Stale bytes either way belong to a job before: the dummy reader takes
    // what TiEmu never read (it reads nothing while the count is 1).
    uint8_t stale[4096];
    while (::read(In, stale, sizeof stale) > 0) {
    }
    while (::read(Dummy, stale, sizeof stale) > 0) {
    }
    Pending.clear();
    PendingAt = 0;
    *Count = *Count + 1;
    return true;
}

void TiEmuLink::Close() {
    if (Count && Out >= 0) {
        // Lowering the count at once would strand the last bytes (an ACK)
        // in the FIFO until the next program attaches.
        for (int i = 0; i < 300; ++i) {
            int left = 0;
            if (::ioctl(Dummy, FIONREAD, &left) != 0 || left == 0) break;
            if (!EmulatorAlive()) break;
            Calls.Sleep(milliseconds(10));
        }
        Calls.Sleep(milliseconds(100));
        // What TiEmu did not take by now (it hangs, or the job was stopped)
        // must not reach it at the next attach, from whoever.
        uint8_t stale[4096];
        while (::read(Dummy, stale, sizeof stale) > 0) {
        }
        if (*Count > 1) *Count = *Count - 1;
    }
    if (Count) ::shmdt(const_cast<int*>(Count));
    Count = nullptr;
    ShmId = -1;
    CloseFd(Out);
    CloseFd(Dummy);
    CloseFd(In);
}

bool TiEmuLink::EmulatorAlive() {
    shmid_ds info{};
    // Only this end holds the segment: the emulator has gone.
    if (ShmId < 0 || ::shmctl(ShmId, IPC_STAT, &info) != 0 || info.shm_nattch < 2) {
        LastError = "TiEmu has ended";
        return false;
    }
    return true;
}

ByteChannel::Io TiEmuLink::Fail(const std::string& reason) {
    LastError = reason;
    return Io::Failed;
}

ByteChannel::Io TiEmuLink::Write(uint8_t value, milliseconds slice) {
    if (Out < 0) return Fail("TiEmu's cable is not attached");
    const ssize_t n = Calls.Write(Out, &value, 1);
    if (n == 1) return Io::Done;
    if (n < 0 && errno != EAGAIN && errno != EINTR)
        return Fail(std::string("TiEmu's FIFO failed: ") + std::strerror(errno));
    if (!EmulatorAlive()) return Io::Failed;
    pollfd p{Out, POLLOUT, 0};
    Calls.Poll(&p, 1, PollMs(slice));
    return Io::Idle;
}

ByteChannel::Io TiEmuLink::Read(uint8_t& value, milliseconds slice) {
    if (PendingAt < Pending.size()) {
        value = Pending[PendingAt++];
        return Io::Done;
    }
    if (In < 0) return Fail("TiEmu's cable is not attached");
    pollfd p{In, POLLIN, 0};
    Calls.Poll(&p, 1, PollMs(slice));
    uint8_t buffer[4096];
    const ssize_t n = Calls.Read(In, buffer, sizeof buffer);
    if (n > 0) {
        Pending.assign(buffer + 1, buffer + n);
        PendingAt = 0;
        value = buffer[0];
        return Io::Done;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR)
        return Fail(std::string("TiEmu's FIFO failed: ") + std::strerror(errno));
    if (!EmulatorAlive()) return Io::Failed;
    // No writer: poll reports the hang-up at once, so wait a little here.
    if (n == 0) Calls.Sleep(milliseconds(1));
    return Io::Idle;
}

} // namespace lodestrum::platform
