// What TiEmu writes into its FIFO, as a job reads it: bytes in pieces of any
// size, reads that would block, end of file when the emulator closes its
// side, errors, and the emulator ending in the middle; writes it does not
// take. The harness is the emulator: it makes the FIFOs and the segment with
// the count of attached programs, once, and the link attaches to them per
// job as to the real one; the bytes go through the link's descriptor seam,
// without the FIFOs' and the link's waits.
#include "FuzzSupport.h"

#include "platform/TiEmuLink.h"
#include "platform/TiEmuNames.h"

#include <sys/shm.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

using namespace lodestrum;

namespace {

class Emulator {
  public:
    Emulator() {
        std::string pattern = "/dev/shm/lodestrum-fuzz-tiemu-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            pattern =
                (std::filesystem::temp_directory_path() / "lodestrum-fuzz-tiemu-XXXXXX").string();
            if (!::mkdtemp(pattern.data())) std::abort();
        }
        Folder = pattern;
        const platform::TiEmuNames names(Folder);
        if (::mkfifo(names.ToEmulator.c_str(), 0600) != 0 ||
            ::mkfifo(names.FromEmulator.c_str(), 0600) != 0 || names.Key == -1)
            std::abort();
        Id = ::shmget(names.Key, sizeof(int), IPC_CREAT | 0600);
        if (Id < 0) std::abort();
        Start();
    }
    // A crash leaves the folder and the segment for a look, as the work folder.
    ~Emulator() {
        Stop();
        ::shmctl(Id, IPC_RMID, nullptr);
        std::error_code ec;
        std::filesystem::remove_all(Folder, ec);
    }

    void Start() {
        if (Count) return;
        void* at = ::shmat(Id, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) std::abort();
        Count = static_cast<volatile int*>(at);
    }
    void Stop() {
        if (Count) ::shmdt(const_cast<int*>(Count));
        Count = nullptr;
    }

    std::string Folder;
    int Id = -1;
    volatile int* Count = nullptr;
};

Emulator& TheEmulator() {
    static Emulator emulator;
    return emulator;
}

// The FIFOs' calls, answered from the script.
platform::DescriptorIo FarFifos(fuzz::CableScript& script, Emulator& emulator) {
    using Event = fuzz::FarEvent;
    auto fail = [](int error) -> ssize_t {
        errno = error;
        return -1;
    };
    platform::DescriptorIo io;
    io.Read = [&script, &emulator, fail](int, void* buffer, std::size_t size) -> ssize_t {
        const auto step = script.NextRead(size);
        switch (step.What) {
        case Event::Bytes:
            std::memcpy(buffer, step.Data.data(), step.Data.size());
            return static_cast<ssize_t>(step.Data.size());
        case Event::HangUp:
        case Event::Empty:
            return 0;
        case Event::Interrupted:
            return fail(EINTR);
        case Event::Error:
            return fail(EIO);
        case Event::Gone:
            emulator.Stop();
            return fail(EAGAIN);
        default:
            return fail(EAGAIN);
        }
    };
    io.Write = [&script, &emulator, fail](int, const void*, std::size_t size) -> ssize_t {
        const auto step = script.NextWrite();
        switch (step.What) {
        case Event::Bytes:
            return static_cast<ssize_t>(size);
        case Event::Partial:
            return 0;
        case Event::Interrupted:
            return fail(EINTR);
        case Event::HangUp:
            return fail(EPIPE);
        case Event::Error:
            return fail(EIO);
        case Event::Gone:
            emulator.Stop();
            return fail(EAGAIN);
        default:
            return fail(EAGAIN);
        }
    };
    io.Poll = [](pollfd* fds, nfds_t, int) {
        fds[0].revents = fds[0].events;
        return 1;
    };
    io.Sleep = [](std::chrono::milliseconds) {};
    return io;
}

} // namespace

// Input: the job's two bytes (see RunCableJob); a byte for the emulator (bit
// 0: another program is attached; bit 1: it has ended before the job), then
// its records.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    Emulator& emulator = TheEmulator();
    emulator.Start();
    const int before = (data[2] & 1) ? 2 : 1;
    *emulator.Count = before;
    if (data[2] & 2) emulator.Stop();
    fuzz::CableScript script({data + 3, size - 3});
    fuzz::RunCableJob(
        data[0], data[1], engine::CableKind::TiEmu,
        [&]() {
            return std::make_unique<platform::TiEmuLink>(emulator.Folder,
                                                         FarFifos(script, emulator));
        },
        script);
    // A job gives its place on the cable back, whatever happened to it.
    emulator.Start();
    if (*emulator.Count != before) {
        std::fprintf(stderr, "the count of attached programs is %d, was %d\n", *emulator.Count,
                     before);
        std::abort();
    }
    return 0;
}
