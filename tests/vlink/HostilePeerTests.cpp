// Peers of the same user that misbehave on purpose: they shrink the shared
// rings, flood the window's endpoint with silent connections, name windows
// that never answer or rings that are no peer's. The program neither crashes
// nor stalls, and refuses what is not a peer's ring.
#include "VlinkSupport.h"

#include "engine/VirtualLink.h"
#include "files/Ti8xFile.h"
#include "platform/GlobalAtoms.h"
#include "platform/MessageEndpoint.h"
#include "platform/RingLink.h"
#include "platform/SharedRing.h"
#include "support/JobRig.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

using namespace lodestrum;
using namespace std::chrono_literals;
using engine::VirtualLink;
using platform::LinkMessage;
using platform::Message;
using platform::SharedRing;
using Clock = std::chrono::steady_clock;

namespace {

std::unique_ptr<VirtualLink> StartLink(const std::string& tag) {
    engine::VirtualLinkOptions o;
    o.RingPrefix = testkit::UniquePrefix(tag);
    auto link = std::make_unique<VirtualLink>(std::move(o));
    std::string error;
    EXPECT_TRUE(link->Start(error)) << error;
    return link;
}

// What a hostile peer does to a block it can open: cut it to size bytes.
void Resize(const std::string& name, off_t size) {
    const int fd = ::shm_open(("/" + name).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

void Announce(VirtualLink& link, const std::string& name) {
    platform::ScopedAtom atom(name);
    Message m;
    m.Number = LinkMessage::SendBuffer;
    m.LParam = atom.Atom();
    m.Atom = name;
    link.WMSendBuffer(m);
}

// The record a forged message is: the endpoint's wire layout.
struct Record {
    uint32_t Magic = 0x4D53444C;
    uint32_t Number = 0;
    uint64_t WParam = 0, LParam = 0;
    char Sender[32] = {};
    char Atom[32] = {};
};
static_assert(sizeof(Record) == 88);

sockaddr_un AddressOf(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

int Connect(const std::filesystem::path& path, bool blocking = true) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | (blocking ? 0 : SOCK_NONBLOCK), 0);
    const sockaddr_un addr = AddressOf(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Serves the link's messages on a thread, as the window's event loop does.
class Window {
  public:
    explicit Window(VirtualLink& link) : Link(link) {
        Thread = std::thread([this] {
            testkit::Pump(
                Link, [this] { return Quit.load(); }, 120s);
        });
    }
    ~Window() {
        Quit = true;
        Thread.join();
    }

  private:
    VirtualLink& Link;
    std::atomic<bool> Quit{false};
    std::thread Thread;
};

} // namespace

// A block cut short under a mapping would fault on the next access; each end
// must see a ring that is gone instead, whichever block is cut.
TEST(HostilePeer, AShrunkRingReadsAsAVanishedPeer) {
    testkit::IsolatedRuntime rt;
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "the program's own ring" : "the emulator's ring");
        auto link = StartLink("shrink");
        std::string error;
        auto peer = SharedRing::CreateFirstFree(testkit::UniquePrefix("shrunk peer"), error);
        ASSERT_TRUE(peer) << error;
        Announce(*link, peer->Name());
        ASSERT_TRUE(link->HasPeerRing());
        ASSERT_TRUE(platform::RingPutByte(peer->Ring(), 0x42));
        ASSERT_TRUE(link->RingHasData());
        ASSERT_TRUE(link->RingHasRoom());

        Resize(own ? link->OwnRingName() : peer->Name(), own ? 0 : 100);
        if (own) {
            EXPECT_FALSE(link->RingHasRoom());
            EXPECT_FALSE(link->RingPutByte(1));
            EXPECT_TRUE(link->RingHasData()) << "the other ring still works";
        } else {
            EXPECT_FALSE(link->RingHasData());
            EXPECT_EQ(link->RingGetByte(), 0);
            EXPECT_TRUE(link->RingHasRoom()) << "the other ring still works";
        }
        // Grown back, it still counts as gone: its contents are nobody's.
        Resize(own ? link->OwnRingName() : peer->Name(), sizeof(platform::RingBuffer));
        if (!own) {
            ASSERT_TRUE(platform::RingPutByte(peer->Ring(), 0x43));
        }
        EXPECT_EQ(own ? link->RingHasRoom() : link->RingHasData(), false);

        // A job on the cut ring waits as for a peer that is gone, and ends at Stop.
        testkit::JobRig rig;
        rig.Env.Virtual = link.get();
        rig.Settings.UseVirtualLink = true;
        std::vector<uint8_t> block(300, 0x11);
        auto* job = rig.StartBody([&](engine::TTransThread& j) {
            if (own)
                j.SendBlock(block.data(), 300);
            else
                j.ReceiveBlock(block.data(), 4);
        });
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(rig.Host.JobsEnded(), 0);
        rig.Stop(job);
        ASSERT_TRUE(rig.WaitEnded(1, 10s));
    }
}

TEST(HostilePeer, TheEmulatorsEndSurvivesShrunkRingsToo) {
    std::string error;
    std::shared_ptr<SharedRing> own =
        SharedRing::CreateFirstFree(testkit::UniquePrefix("eo"), error);
    auto program = SharedRing::CreateFirstFree(testkit::UniquePrefix("ep"), error);
    ASSERT_TRUE(own && program) << error;
    std::shared_ptr<SharedRing> view = SharedRing::Open(program->Name(), error);
    ASSERT_TRUE(view) << error;
    platform::RingLink link(own);
    link.AttachPeer(view);
    EXPECT_TRUE(link.TakeReset());
    ASSERT_TRUE(platform::RingPutByte(program->Ring(), 7));
    EXPECT_EQ(link.GetByte(0ms), std::optional<uint8_t>(7));

    ASSERT_TRUE(platform::RingPutByte(program->Ring(), 8));
    Resize(program->Name(), 0);
    EXPECT_EQ(link.GetByte(20ms), std::nullopt);
    EXPECT_TRUE(view->Lost());
    Resize(own->Name(), 0);
    EXPECT_FALSE(link.PutByte(9, 20ms));
    EXPECT_TRUE(own->Lost());
    link.AttachPeer(nullptr);
}

// Silent connections by the hundred: the window's thread is never held by
// them, keeps only a bounded number, and answers the emulator promptly.
TEST(HostilePeer, SilentConnectionsNeverHoldTheWindow) {
    testkit::IsolatedRuntime rt;
    auto link = StartLink("flood");
    std::string error;
    auto emulator = platform::MessageEndpoint::Listen("TEmuWnd", error, rt.Endpoints());
    ASSERT_TRUE(emulator) << error;
    int enables = 0;
    link->SetDispatcher([&](const Message& m) { enables += m.Number == LinkMessage::EnableLink; });

    Window window(*link);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        std::vector<int> open;
        while (!stop) {
            const int fd = Connect(rt.Endpoints() / link->WindowName(), false);
            if (fd >= 0) open.push_back(fd);
            if (open.size() > 300) {
                ::close(open.front());
                open.erase(open.begin());
            }
            std::this_thread::sleep_for(200us);
        }
        for (int fd : open)
            ::close(fd);
    });
    std::this_thread::sleep_for(100ms);
    Clock::duration slowest{};
    Message m;
    m.Number = LinkMessage::EnableLink;
    for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        EXPECT_TRUE(emulator->Send(link->WindowName(), m, 20s));
        slowest = std::max(slowest, Clock::now() - start);
    }
    stop = true;
    flood.join();
    std::printf("slowest answer under the flood: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    // Each silent connection used to hold the window 250 ms, 64 a round: many
    // seconds per message. The bound is far from both that and from a busy machine.
    EXPECT_LT(slowest, 3s);
}

// A Hello whose sender listens but never serves: the answer is handed over
// without waiting, so the window goes on at once.
TEST(HostilePeer, AHelloNamingAWindowThatNeverAnswersDoesNotBlock) {
    testkit::IsolatedRuntime rt;
    auto link = StartLink("mute");
    std::filesystem::create_directories(rt.Endpoints());
    const int mute = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    const sockaddr_un addr = AddressOf(rt.Endpoints() / "Mute");
    ASSERT_EQ(::bind(mute, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(mute, 4), 0);

    Window window(*link);
    Record hello;
    hello.Number = LinkMessage::Hello;
    std::memcpy(hello.Sender, "Mute", 4);
    const int fd = Connect(rt.Endpoints() / link->WindowName());
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    ASSERT_EQ(::send(fd, &hello, sizeof hello, 0), static_cast<ssize_t>(sizeof hello));
    char reply[16];
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    EXPECT_EQ(::recv(fd, reply, sizeof reply, 0), 16);
    // Waiting for Mute's answer took the send's whole 2 s time-out.
    EXPECT_LT(Clock::now() - start, 1500ms);
    ::close(fd);
    ::close(mute);
}

// SendBuffer may attach only a ring that a live peer holds: never the
// program's own, never a stale block or some other object of the user.
TEST(HostilePeer, AForgedSendBufferNamesOnlyALivePeersRing) {
    testkit::IsolatedRuntime rt;
    auto link = StartLink("forged");
    std::string error;
    auto live = SharedRing::CreateFirstFree(testkit::UniquePrefix("live"), error);
    ASSERT_TRUE(live) << error;
    // A ring-sized object nobody holds: a crashed process's ring, or anything else.
    const std::string stale = testkit::UniquePrefix("stale") + "0";
    const int fd = ::shm_open(("/" + stale).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, sizeof(platform::RingBuffer)), 0);
    ::close(fd);

    struct Case {
        std::string Name;
        bool Attached;
    } cases[] = {
        {link->OwnRingName(), false},
        {stale, false},
        {live->Name(), true},
    };
    for (const auto& c : cases) {
        Announce(*link, c.Name);
        EXPECT_EQ(link->HasPeerRing(), c.Attached) << c.Name;
    }
    // Its own ring refused also when it is what a stale name now maps.
    Announce(*link, link->OwnRingName());
    EXPECT_FALSE(link->HasPeerRing());
    ::shm_unlink(("/" + stale).c_str());
}

// Sockets of windows that died without cleaning up go at the next start;
// one whose process still runs stays.
TEST(HostilePeer, StaleWindowSocketsAreRemovedAtStart) {
    testkit::IsolatedRuntime rt;
    std::filesystem::create_directories(rt.Endpoints());
    std::filesystem::permissions(rt.Endpoints(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    auto leave = [&](const std::string& name) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        const sockaddr_un addr = AddressOf(rt.Endpoints() / name);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd); // the file stays, as after a crash
    };
    const std::string deadName = "TTranDlg-" + std::to_string(dead);
    const std::string liveName = "TTranDlg-" + std::to_string(::getppid());
    leave(deadName);
    leave(liveName);
    auto link = StartLink("stale");
    EXPECT_FALSE(std::filesystem::exists(rt.Endpoints() / deadName));
    EXPECT_TRUE(std::filesystem::exists(rt.Endpoints() / liveName));
    EXPECT_TRUE(std::filesystem::exists(rt.Endpoints() / link->WindowName()));
}

// Stop in the middle of a data packet to lodestrum-vcalc, then the ring
// announced again as the window does after a stopped job: the emulator drops
// the half packet and the next send, started at once, lands alone.
TEST(HostilePeer, ASendRightAfterAStoppedOneCompletes) {
    // Memory beyond a TI-83's own, so the big send is under way, not refused.
    auto args = testkit::VcalcArgs("83");
    args.insert(args.end(), {"--memory", "1000000"});
    testkit::EmulatorRig rig(args);
    ASSERT_TRUE(rig.Linked());
    std::vector<uint8_t> big(30000, 0x3F);
    big[0] = static_cast<uint8_t>((big.size() - 2) & 0xFF);
    big[1] = static_cast<uint8_t>((big.size() - 2) >> 8);
    const std::vector<uint8_t> header = {static_cast<uint8_t>(big.size() & 0xFF),
                                         static_cast<uint8_t>(big.size() >> 8),
                                         0x05,
                                         'B',
                                         'I',
                                         'G',
                                         0,
                                         0,
                                         0,
                                         0,
                                         0};
    const auto path = rig.Work.Write(
        "BIG.83P", files::BuildTi8xFile(3, files::Ti8xComment::Transferred, {{header, {big}}}));
    auto* job = rig.Start(engine::OpSendSingle, path.string());
    const auto sending = [&] {
        for (int p : rig.Rig.Host.ProgressValues())
            if (p > 0) return true;
        return false;
    };
    ASSERT_TRUE(testkit::Pump(rig.Link, sending, 30s));
    rig.Rig.Stop(job);
    ASSERT_TRUE(rig.WaitEnded());
    rig.Link.Resynchronize();

    rig.Start(engine::OpSendSingle,
              (std::filesystem::path(LODESTRUM_EXAMPLES) / "ABC.83P").string());
    ASSERT_TRUE(rig.WaitEnded(60s));
    EXPECT_EQ(rig.Rig.Host.Outcomes().back(), engine::JobOutcome::Done);
    std::vector<std::string> held;
    for (const auto& item : std::filesystem::directory_iterator(rig.Memory.Path()))
        held.push_back(item.path().filename().string());
    EXPECT_EQ(held, std::vector<std::string>{"ABC.83P"});
}
