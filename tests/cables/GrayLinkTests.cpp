// The gray link's settings on a pseudo-terminal: raw 9600 8N1 without flow
// control, DTR and RTS raised through the modem-line seam (a pty has no
// lines), bytes both ways, and the far side going away.
#include "platform/GrayLink.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

using namespace lodestrum;
using namespace std::chrono_literals;
using Io = platform::ByteChannel::Io;

namespace {

struct Pty {
    Pty() {
        Master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (Master >= 0 && ::grantpt(Master) == 0 && ::unlockpt(Master) == 0) {
            char name[128];
            if (::ptsname_r(Master, name, sizeof name) == 0) Path = name;
        }
        termios tio{};
        ::tcgetattr(Master, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(Master, TCSANOW, &tio);
    }
    ~Pty() {
        if (Master >= 0) ::close(Master);
    }
    int Master = -1;
    std::string Path;
};

} // namespace

TEST(GrayLinkCable, SetsTheLineRaisesDtrAndRtsAndMovesBytes) {
    Pty pty;
    ASSERT_FALSE(pty.Path.empty());
    unsigned long request = 0;
    int bits = 0;
    platform::GrayLink link(pty.Path, [&](int, unsigned long r, int* b) {
        request = r;
        bits = *b;
        return 0;
    });
    EXPECT_EQ(link.Name(), "Gray link " + pty.Path);
    std::string error;
    ASSERT_TRUE(link.Open(error)) << error;
    EXPECT_TRUE(link.LinesRaised());
    EXPECT_EQ(request, static_cast<unsigned long>(TIOCMBIS));
    EXPECT_EQ(bits, TIOCM_DTR | TIOCM_RTS);

    // What the job set, read back on a descriptor of its own.
    const int check = ::open(pty.Path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (check >= 0) {
        termios tio{};
        ASSERT_EQ(::tcgetattr(check, &tio), 0);
        EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B9600));
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
        ::close(check);
    }

    for (uint8_t b : {0x00, 0x11, 0x13, 0xFF}) EXPECT_EQ(link.Write(b, 10ms), Io::Done);
    // A terminal hands its bytes over in pieces of any size.
    std::vector<uint8_t> got;
    for (int i = 0; i < 500 && got.size() < 4; ++i) {
        pollfd p{pty.Master, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        uint8_t piece[4];
        const ssize_t n = ::read(pty.Master, piece, sizeof piece);
        if (n > 0) got.insert(got.end(), piece, piece + n);
    }
    EXPECT_EQ(got, (std::vector<uint8_t>{0x00, 0x11, 0x13, 0xFF}));
    const uint8_t answer[3] = {0x83, 0x56, 0x0D};
    ASSERT_EQ(::write(pty.Master, answer, 3), 3);
    std::vector<uint8_t> read;
    for (int i = 0; i < 500 && read.size() < 3; ++i) {
        uint8_t v = 0;
        if (link.Read(v, 10ms) == Io::Done) read.push_back(v);
    }
    EXPECT_EQ(read, (std::vector<uint8_t>{0x83, 0x56, 0x0D}));
    uint8_t v = 0;
    EXPECT_EQ(link.Read(v, 10ms), Io::Idle);
    link.Close();
}

TEST(GrayLinkCable, APtyWithoutLinesStillCarriesBytesAndAVanishedOneFails) {
    auto pty = std::make_unique<Pty>();
    platform::GrayLink link(pty->Path); // the system's ioctl: a pty refuses it
    std::string error;
    ASSERT_TRUE(link.Open(error)) << error;
    EXPECT_FALSE(link.LinesRaised());
    EXPECT_EQ(link.Write(0x42, 10ms), Io::Done);
    pty.reset(); // the far side goes, as an unplugged adapter does
    uint8_t v = 0;
    Io io = Io::Idle;
    for (int i = 0; i < 200 && io == Io::Idle; ++i) io = link.Read(v, 10ms);
    EXPECT_EQ(io, Io::Failed);
    EXPECT_NE(link.Error().find("went away"), std::string::npos) << link.Error();
}

TEST(GrayLinkCable, DevicesThatCannotBeAGrayLinkSayWhy) {
    struct Case {
        const char* Path;
        const char* Says;
    } cases[] = {{"/dev/ttyUSB-not-there", "No such file"}, {"/dev/null", "not a serial device"}};
    for (const auto& c : cases) {
        platform::GrayLink link(c.Path);
        std::string error;
        EXPECT_FALSE(link.Open(error));
        EXPECT_NE(error.find(c.Says), std::string::npos) << error;
    }
}

namespace {

// The far end behind the descriptor seam: each poll and each call takes the
// next answer of its own queue.
struct FarAnswers {
    struct Answer {
        ssize_t Result = 0;
        int Error = 0;
        short Events = 0; // a poll's revents
        std::vector<uint8_t> Bytes;
    };
    std::deque<Answer> Polls, Reads, Writes;
    std::vector<uint8_t> Written;
    std::vector<int> Fds;
    std::vector<std::size_t> ReadSizes;

    static ssize_t Take(std::deque<Answer>& queue, Answer& a) {
        if (queue.empty()) {
            errno = EAGAIN;
            return -1;
        }
        a = queue.front();
        queue.pop_front();
        errno = a.Error;
        return a.Result;
    }

    platform::DescriptorIo Calls() {
        platform::DescriptorIo io;
        io.Poll = [this](pollfd* p, nfds_t, int) -> int {
            Fds.push_back(p->fd);
            Answer a;
            const ssize_t r = Take(Polls, a);
            p->revents = a.Events;
            return static_cast<int>(r);
        };
        io.Read = [this](int fd, void* buffer, std::size_t size) {
            Fds.push_back(fd);
            ReadSizes.push_back(size);
            Answer a;
            const ssize_t r = Take(Reads, a);
            if (r > 0) std::memcpy(buffer, a.Bytes.data(), a.Bytes.size());
            return r;
        };
        io.Write = [this](int fd, const void* buffer, std::size_t size) {
            Fds.push_back(fd);
            Answer a;
            const ssize_t r = Take(Writes, a);
            if (r > 0) Written.push_back(*static_cast<const uint8_t*>(buffer));
            (void)size;
            return r;
        };
        io.Sleep = [](std::chrono::milliseconds) { ADD_FAILURE() << "the gray link never waits"; };
        return io;
    }
};

} // namespace

// What the far end does to the job's reads and writes, as the descriptor seam
// hands it over: the same link on a real tty, without the terminal's timing.
TEST(GrayLinkCable, ReadsAndWritesGoThroughTheDescriptorSeam) {
    Pty pty;
    ASSERT_FALSE(pty.Path.empty());
    using A = FarAnswers::Answer;
    const A ready{1, 0, POLLIN, {}};
    struct Case {
        const char* Name;
        std::deque<A> Polls, Reads;
        std::vector<Io> Got;       // the reads' results in turn
        std::vector<uint8_t> Bytes; // what they read
        const char* Error;         // "" while the link works
    } cases[] = {
        {"pieces of any size", {ready, ready, {0, 0, 0, {}}}, {{2, 0, 0, {0x83, 0x56}}, {1, 0, 0, {0x0D}}},
         {Io::Done, Io::Done, Io::Done, Io::Idle}, {0x83, 0x56, 0x0D}, ""},
        {"a signal and a read that would block", {{-1, EINTR, 0, {}}, ready}, {{-1, EAGAIN, 0, {}}},
         {Io::Idle, Io::Idle}, {}, ""},
        {"the last bytes before a hang-up", {{1, 0, POLLIN | POLLHUP, {}}, {1, 0, POLLHUP, {}}},
         {{1, 0, 0, {0x92}}, {0, 0, 0, {}}}, {Io::Done, Io::Failed}, {0x92}, "hung up"},
        {"an adapter pulled out", {ready}, {{-1, EIO, 0, {}}}, {Io::Failed}, {}, "went away"},
        {"a poll that fails", {{-1, EBADF, 0, {}}}, {}, {Io::Failed}, {}, "went away"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.Name);
        FarAnswers far;
        far.Polls = c.Polls;
        far.Reads = c.Reads;
        platform::GrayLink link(pty.Path, nullptr, far.Calls());
        std::string error;
        ASSERT_TRUE(link.Open(error)) << error;
        std::vector<Io> got;
        std::vector<uint8_t> bytes;
        for (std::size_t i = 0; i < c.Got.size(); ++i) {
            uint8_t v = 0;
            got.push_back(link.Read(v, 10ms));
            if (got.back() == Io::Done) bytes.push_back(v);
        }
        EXPECT_EQ(got, c.Got);
        EXPECT_EQ(bytes, c.Bytes);
        if (*c.Error) {
            EXPECT_NE(link.Error().find(c.Error), std::string::npos) << link.Error();
        }
        // The calls reach the device the link opened, and a read takes all that is there.
        for (int fd : far.Fds) EXPECT_GE(fd, 0);
        for (std::size_t size : far.ReadSizes) EXPECT_GE(size, 256u);
    }

    FarAnswers far;
    platform::GrayLink link(pty.Path, nullptr, far.Calls());
    std::string error;
    ASSERT_TRUE(link.Open(error)) << error;
    // A full line waits one slice; a signal gets a second try; an error ends the job.
    far.Writes = {{-1, EAGAIN, 0, {}}, {-1, EINTR, 0, {}}, {1, 0, 0, {}}, {-1, EIO, 0, {}}};
    far.Polls = {{0, 0, 0, {}}, {1, 0, POLLOUT, {}}};
    EXPECT_EQ(link.Write(0x11, 10ms), Io::Idle);
    EXPECT_EQ(link.Write(0x22, 10ms), Io::Done);
    EXPECT_EQ(link.Write(0x33, 10ms), Io::Failed);
    EXPECT_EQ(far.Written, (std::vector<uint8_t>{0x22}));
    EXPECT_NE(link.Error().find("went away"), std::string::npos) << link.Error();
}
