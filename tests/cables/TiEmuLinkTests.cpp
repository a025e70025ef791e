// TiEmu's cable with the test as the emulator: its FIFOs and its segment
// made here, the job's bytes and the link's waits through the descriptor seam.
#include "platform/TiEmuLink.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/shm.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <deque>

using namespace lodestrum;
using namespace std::chrono_literals;
using Io = platform::ByteChannel::Io;

namespace {

// What TiEmu leaves while it runs: the two FIFOs and the count, attached.
struct FakeEmulator {
    FakeEmulator() {
        const platform::TiEmuNames names(Dir.Path().string());
        if (::mkfifo(names.ToEmulator.c_str(), 0600) != 0 ||
            ::mkfifo(names.FromEmulator.c_str(), 0600) != 0)
            return;
        Id = ::shmget(names.Key, sizeof(int), IPC_CREAT | 0600);
        if (Id < 0) return;
        void* at = ::shmat(Id, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) return;
        Count = static_cast<volatile int*>(at);
        *Count = 1;
    }
    ~FakeEmulator() {
        End();
        if (Id >= 0) ::shmctl(Id, IPC_RMID, nullptr);
    }
    void End() {
        if (Count) ::shmdt(const_cast<int*>(Count));
        Count = nullptr;
    }
    int Attached() const {
        shmid_ds info{};
        return ::shmctl(Id, IPC_STAT, &info) == 0 ? static_cast<int>(info.shm_nattch) : -1;
    }

    testkit::TempDir Dir;
    int Id = -1;
    volatile int* Count = nullptr;
};

// Reads answered in turn (bytes, or -1 and errno), every byte written kept,
// every wait recorded instead of made.
struct FarFifo {
    struct Answer {
        ssize_t Result;
        int Error;
        std::vector<uint8_t> Bytes;
    };
    std::deque<Answer> Reads;
    std::vector<uint8_t> Written;
    std::vector<std::chrono::milliseconds> Waits;

    platform::DescriptorIo Calls() {
        platform::DescriptorIo io;
        io.Read = [this](int fd, void* buffer, std::size_t) -> ssize_t {
            EXPECT_GE(fd, 0);
            if (Reads.empty()) {
                errno = EAGAIN;
                return -1;
            }
            const Answer a = Reads.front();
            Reads.pop_front();
            errno = a.Error;
            if (a.Result > 0) std::memcpy(buffer, a.Bytes.data(), a.Bytes.size());
            return a.Result;
        };
        io.Write = [this](int fd, const void* buffer, std::size_t) -> ssize_t {
            EXPECT_GE(fd, 0);
            Written.push_back(*static_cast<const uint8_t*>(buffer));
            return 1;
        };
        io.Poll = [](pollfd* p, nfds_t, int) {
            p->revents = p->events;
            return 1;
        };
        io.Sleep = [this](std::chrono::milliseconds time) { Waits.push_back(time); };
        return io;
    }
};

} // namespace

TEST(TiEmuLinkCable, BytesAndWaitsGoThroughTheSeamAndTheCountIsGivenBack) {
    FakeEmulator emulator;
    ASSERT_NE(emulator.Count, nullptr) << std::strerror(errno);
    FarFifo far;
    platform::TiEmuLink link(emulator.Dir.Path().string(), far.Calls());
    std::string error;
    ASSERT_TRUE(link.Open(error)) << error;
    EXPECT_EQ(*emulator.Count, 2);
    EXPECT_EQ(emulator.Attached(), 2);

    EXPECT_EQ(link.Write(0x08, 10ms), Io::Done);
    EXPECT_EQ(link.Write(0x68, 10ms), Io::Done);
    EXPECT_EQ(far.Written, (std::vector<uint8_t>{0x08, 0x68}));

    // A piece of three bytes, a read that would block, the emulator's side
    // closed for a moment (a short wait, not a busy loop), a signal.
    far.Reads = {
        {3, 0, {0x89, 0x56, 0x00}}, {-1, EAGAIN, {}}, {0, 0, {}}, {-1, EINTR, {}}, {1, 0, {0x00}}};
    std::vector<Io> got;
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 7; ++i) {
        uint8_t v = 0;
        got.push_back(link.Read(v, 10ms));
        if (got.back() == Io::Done) bytes.push_back(v);
    }
    EXPECT_EQ(got, (std::vector<Io>{Io::Done, Io::Done, Io::Done, Io::Idle, Io::Idle, Io::Idle,
                                    Io::Done}));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x89, 0x56, 0x00, 0x00}));
    EXPECT_EQ(far.Waits, (std::vector<std::chrono::milliseconds>{1ms}));

    // The wait at the end for TiEmu to take the last bytes is the seam's too.
    far.Waits.clear();
    link.Close();
    EXPECT_EQ(far.Waits, (std::vector<std::chrono::milliseconds>{100ms}));
    EXPECT_EQ(*emulator.Count, 1);
    EXPECT_EQ(emulator.Attached(), 1);
}

TEST(TiEmuLinkCable, AnEmulatorThatEndsInTheMiddleEndsTheJob) {
    FakeEmulator emulator;
    ASSERT_NE(emulator.Count, nullptr) << std::strerror(errno);
    FarFifo far;
    platform::TiEmuLink link(emulator.Dir.Path().string(), far.Calls());
    std::string error;
    ASSERT_TRUE(link.Open(error)) << error;
    far.Reads = {{-1, EIO, {}}};
    uint8_t v = 0;
    EXPECT_EQ(link.Read(v, 10ms), Io::Failed);
    EXPECT_NE(link.Error().find("FIFO failed"), std::string::npos) << link.Error();
    emulator.End();
    EXPECT_EQ(link.Read(v, 10ms), Io::Failed);
    EXPECT_EQ(link.Error(), "TiEmu has ended");
    link.Close();
}
