// What the far end of a gray serial link writes (a calculator, or a hostile
// device on the tty), as a job reads it: bytes in pieces of any size, reads
// that would block, signals, hang-ups, I/O errors, an adapter pulled out,
// and writes the line refuses. The device is a pseudo-terminal, so that the
// link's own opening runs; its bytes go through the link's descriptor seam,
// without the terminal's delays.
#include "FuzzSupport.h"

#include "platform/GrayLink.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

using namespace lodestrum;

namespace {

// The pty is opened once; the link opens and closes its other side per job.
const std::string& Device() {
    static const std::string path = [] {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
            ::ptsname_r(master, name, sizeof name) != 0)
            std::abort();
        return std::string(name);
    }();
    return path;
}

// The tty's descriptor calls, answered from the script. A step a read's poll
// takes decides what the read that follows gets; a write's step decides the
// poll after it.
class FarTty {
  public:
    explicit FarTty(fuzz::CableScript& script) : Script(script) {}

    platform::DescriptorIo Calls() {
        platform::DescriptorIo io;
        io.Read = [this](int, void* buffer, std::size_t size) { return Read(buffer, size); };
        io.Write = [this](int, const void*, std::size_t size) { return Write(size); };
        io.Poll = [this](pollfd* fds, nfds_t count, int) { return Poll(fds, count); };
        io.Sleep = [](std::chrono::milliseconds) {};
        return io;
    }

  private:
    using Event = fuzz::FarEvent;

    int Poll(pollfd* fds, nfds_t count) {
        if (count != 1) std::abort();
        pollfd& p = fds[0];
        p.revents = 0;
        if (Unplugged) {
            p.revents = POLLHUP | POLLERR;
            return 1;
        }
        if (p.events & POLLIN) {
            if (!Held) Held = Script.NextRead(512);
            switch (Held->What) {
            case Event::Nothing:
                Held.reset();
                return 0;
            case Event::Interrupted:
                Held.reset();
                return Fail(EINTR);
            case Event::HangUp:
                p.revents = POLLHUP;
                return 1;
            case Event::Error:
                p.revents = POLLERR;
                return 1;
            case Event::Gone:
                Unplugged = true;
                p.revents = POLLHUP | POLLERR;
                return 1;
            default:
                p.revents = POLLIN;
                return 1;
            }
        }
        switch (LastWrite) {
        case Event::Nothing:
            return 0;
        case Event::HangUp:
            p.revents = POLLHUP;
            return 1;
        case Event::Error:
            p.revents = POLLERR;
            return 1;
        case Event::Stall:
            return Fail(EINTR);
        default:
            p.revents = POLLOUT;
            return 1;
        }
    }

    ssize_t Read(void* buffer, std::size_t size) {
        if (Unplugged) return Fail(EIO);
        if (!Held) Held = Script.NextRead(size); // a read without its poll
        const fuzz::FarStep step = *Held;
        Held.reset();
        switch (step.What) {
        case Event::Bytes: {
            const std::size_t n = std::min(size, step.Data.size());
            std::memcpy(buffer, step.Data.data(), n);
            if (n < step.Data.size()) Held = fuzz::FarStep{Event::Bytes, step.Data.subspan(n)};
            return static_cast<ssize_t>(n);
        }
        case Event::HangUp:
        case Event::Empty:
            return 0;
        case Event::Error:
        case Event::Gone:
            return Fail(EIO);
        case Event::Interrupted:
            return Fail(EINTR);
        default:
            return Fail(EAGAIN);
        }
    }

    ssize_t Write(std::size_t size) {
        if (Unplugged) return Fail(EIO);
        const auto step = Script.NextWrite();
        LastWrite = step.What;
        switch (step.What) {
        case Event::Bytes:
            return static_cast<ssize_t>(size);
        case Event::Partial:
            return std::min<ssize_t>(step.Count, static_cast<ssize_t>(size) - 1);
        case Event::Interrupted:
            return Fail(EINTR);
        case Event::Error:
            return Fail(EIO);
        case Event::Gone:
            Unplugged = true;
            return Fail(EIO);
        default:
            return Fail(EAGAIN);
        }
    }

    static int Fail(int error) {
        errno = error;
        return -1;
    }

    fuzz::CableScript& Script;
    // What the last poll for reading found, for the read after it.
    std::optional<fuzz::FarStep> Held;
    Event LastWrite = Event::Bytes;
    bool Unplugged = false;
};

} // namespace

// Input: the job's two bytes (see RunCableJob), a byte for the modem lines
// (bit 0: the adapter has none), then the far end's records.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    fuzz::CableScript script({data + 3, size - 3});
    FarTty tty(script);
    const bool lines = !(data[2] & 1);
    fuzz::RunCableJob(
        data[0], data[1], engine::CableKind::Gray,
        [&]() {
            return std::make_unique<platform::GrayLink>(
                Device(), [lines](int, unsigned long, int*) { return lines ? 0 : -1; },
                tty.Calls());
        },
        script);
    return 0;
}
