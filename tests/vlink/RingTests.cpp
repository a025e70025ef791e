/*
 * Checks the 256-slot ring rules on plain in-memory RingBuffer values first, then SharedRing
 * blocks in POSIX shared memory, then the emulator end's RingLink. The ring tests build buffers
 * with raw, unmasked indices through Ring, so each case can set any state, including values a peer
 * could write. The block tests create, take over, open and unlink named objects, sometimes by hand
 * with shm_open, to copy what a crashed or hostile process leaves behind. Each test takes a prefix
 * from UniquePrefix, so tests running alongside never share block names.
 */
#include "VlinkSupport.h"

#include "platform/RingLink.h"
#include "platform/SharedRing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace lodestrum;
using platform::RingBuffer;
using platform::SharedRing;

namespace {

// Each slot holds its own index, so the byte a get returns shows which slot was read: reading at
// slot 7 gives 7. The indices are stored exactly as given, so unmasked values reach the functions
// under test.
RingBuffer Ring(uint32_t read, uint32_t write) {
    RingBuffer r{};
    for (int i = 0; i < 256; ++i) r.Data[i] = static_cast<uint8_t>(i);
    r.ReadIndex = read;
    r.WriteIndex = write;
    return r;
}

} // namespace

// Full means the slot after Write is Read: {5,4} and {255,254}, and {0,255}, where 255+1 wraps to
// 0. Equal indices mean empty at any value, as {200,200} shows. {4,5} holds one byte and still has
// room.
TEST(Ring, EmptyFullAndRoomRules) {
    struct Case {
        uint32_t Read, Write;
        bool HasData, HasRoom;
    } cases[] = {
        {0, 0, false, true},   {5, 4, true, false},   {0, 255, true, false},
        {255, 254, true, false}, {4, 5, true, true}, {200, 200, false, true},
    };
    for (const auto& c : cases) {
        auto r = Ring(c.Read, c.Write);
        EXPECT_EQ(platform::RingHasData(r), c.HasData) << c.Read << "/" << c.Write;
        EXPECT_EQ(platform::RingHasRoom(r), c.HasRoom) << c.Read << "/" << c.Write;
    }
}

// Comparing the whole struct shows that neither index nor any data slot changed.
TEST(Ring, PutIntoAFullRingChangesNothing) {
    auto r = Ring(5, 4);
    const auto before = r;
    EXPECT_FALSE(platform::RingPutByte(r, 0xAA));
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
}

// One slot always stays free, so 255 puts fill the ring. A single get frees exactly one slot, and
// the bytes still come out first in, first out: 1 to 254, then 0xFE.
TEST(Ring, HoldsExactly255AndOneGetMakesRoomForOne) {
    RingBuffer r{};
    for (int i = 0; i < 255; ++i) ASSERT_TRUE(platform::RingPutByte(r, static_cast<uint8_t>(i)));
    EXPECT_FALSE(platform::RingHasRoom(r));
    EXPECT_FALSE(platform::RingPutByte(r, 0xFF));
    EXPECT_EQ(platform::RingGetByte(r), 0);
    EXPECT_TRUE(platform::RingPutByte(r, 0xFE));
    EXPECT_FALSE(platform::RingHasRoom(r));
    for (int i = 1; i < 255; ++i) ASSERT_EQ(platform::RingGetByte(r), i);
    EXPECT_EQ(platform::RingGetByte(r), 0xFE);
    EXPECT_FALSE(platform::RingHasData(r));
}

// Starting at 255, the put lands in Data[255] and the write index wraps to 0. The get then wraps
// the read index the same way.
TEST(Ring, IndicesWrapFrom255To0) {
    auto r = Ring(255, 255);
    ASSERT_TRUE(platform::RingPutByte(r, 0x42));
    EXPECT_EQ(r.WriteIndex, 0u);
    EXPECT_EQ(r.Data[255], 0x42);
    EXPECT_EQ(platform::RingGetByte(r), 0x42);
    EXPECT_EQ(r.ReadIndex, 0u);
}

TEST(Ring, HostileIndicesAreMaskedNeverFollowed) {
    // What a peer may leave in the indices: each is taken modulo 256.
    struct Case {
        uint32_t Read, Write;
        bool HasData;
        uint8_t First;
    } cases[] = {
        {0, 0xFFFFFFFF, true, 0},      {0x100, 0x100, false, 0},
        {0x12345607, 0x08, true, 7},   {0xDEADBEEF, 0xBEEF, false, 0},
    };
    // {0,0xFFFFFFFF}: Write masks to 255, so there is data and the first byte is Data[0] = 0.
    // {0x100,0x100}: both indices mask to 0, so the ring is empty. {0x12345607,8}: Read 7 and
    // Write 8 leave one byte, which is 7. {0xDEADBEEF,0xBEEF}: both mask to 0xEF, so the ring is
    // empty and the get yields 0.
    for (const auto& c : cases) {
        auto r = Ring(c.Read, c.Write);
        EXPECT_EQ(platform::RingHasData(r), c.HasData);
        EXPECT_EQ(platform::RingGetByte(r), c.First);
        if (c.HasData) {
            EXPECT_LE(r.ReadIndex, 255u);
        }
        // Writing through a hostile WriteIndex stays inside the 256 slots.
        auto w = Ring(c.Write + 7, c.Write);
        EXPECT_TRUE(platform::RingPutByte(w, 0x99));
        EXPECT_EQ(w.Data[c.Write & 0xFF], 0x99);
        EXPECT_LE(w.WriteIndex, 255u);
    }
}

// The get returns 0 and the index stays put, so a 0 result alone cannot tell an empty ring from a
// stored 0 byte.
TEST(Ring, GetFromAnEmptyRingMovesNothing) {
    auto r = Ring(9, 9);
    EXPECT_EQ(platform::RingGetByte(r), 0);
    EXPECT_EQ(r.ReadIndex, 9u);
}

// Each name is the prefix plus the lowest number not held by a live ring. Resetting r1 frees
// number 1 for the next create.
TEST(SharedRingBlock, FirstFreeNumberSkipsLiveHolders) {
    std::string error;
    const auto prefix = testkit::UniquePrefix("n");
    auto r0 = SharedRing::CreateFirstFree(prefix, error);
    auto r1 = SharedRing::CreateFirstFree(prefix, error);
    auto r2 = SharedRing::CreateFirstFree(prefix, error);
    ASSERT_TRUE(r0 && r1 && r2) << error;
    EXPECT_EQ(r0->Name(), prefix + "0");
    EXPECT_EQ(r1->Name(), prefix + "1");
    EXPECT_EQ(r2->Name(), prefix + "2");
    // Releasing 1 frees its number for the next one.
    r1.reset();
    auto again = SharedRing::CreateFirstFree(prefix, error);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Name(), prefix + "1");
}

TEST(SharedRingBlock, StaleBlockWithoutHolderIsReusedAndZeroed) {
    // What a crashed process leaves: the object with data, and no lock on it.
    const auto prefix = testkit::UniquePrefix("s");
    const std::string object = "/" + prefix + "0";
    const int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, sizeof(RingBuffer)), 0);
    // The test keeps this mapping after closing fd. It is the only way to see the same memory once
    // the object has been taken over.
    auto* stale = static_cast<RingBuffer*>(
        ::mmap(nullptr, sizeof(RingBuffer), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(stale, MAP_FAILED);
    std::memset(static_cast<void*>(stale), 0x5A, sizeof(RingBuffer));
    ::close(fd);

    std::string error;
    auto ring = SharedRing::CreateFirstFree(prefix, error);
    ASSERT_TRUE(ring) << error;
    EXPECT_EQ(ring->Name(), prefix + "0");
    // The zeros appear through the old mapping, so the same object was reused and cleared in place
    // rather than replaced by a new one.
    EXPECT_EQ(stale->ReadIndex, 0u);
    EXPECT_EQ(stale->WriteIndex, 0u);
    EXPECT_EQ(stale->Data[17], 0);
    ::munmap(stale, sizeof(RingBuffer));
    ring.reset();
    // Once the holder is released the name no longer opens, so the creator unlinked it.
    EXPECT_LT(::shm_open(object.c_str(), O_RDONLY, 0), 0) << "the creator unlinks its block";
}

TEST(SharedRingBlock, AStaleBlockTakenOverGetsOurOwnMode) {
    // Whatever mode the crashed process left it with, others lose their access.
    const auto prefix = testkit::UniquePrefix("m");
    const std::string object = "/" + prefix + "0";
    const int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The mode is widened on purpose; the check below shows that the takeover narrows it back to
    // 0600.
    ASSERT_EQ(::fchmod(fd, 0666), 0);
    ::close(fd);
    std::string error;
    auto ring = SharedRing::CreateFirstFree(prefix, error);
    ASSERT_TRUE(ring) << error;
    ASSERT_EQ(ring->Name(), prefix + "0");
    const int again = ::shm_open(object.c_str(), O_RDONLY, 0);
    ASSERT_GE(again, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(again, &st), 0);
    ::close(again);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A peer that can only open a block (no lock of its own) is not its holder:
// Open needs a live creator behind the name.
TEST(SharedRingBlock, OpenNeedsALiveHolder) {
    std::string error;
    auto own = SharedRing::CreateFirstFree(testkit::UniquePrefix("h"), error);
    ASSERT_TRUE(own) << error;
    const std::string name = own->Name();
    auto view = SharedRing::Open(name, error);
    ASSERT_TRUE(view) << error;
    EXPECT_TRUE(view->SameBlock(*own));
    // The same object left behind with nobody holding it.
    const int fd = ::shm_open(("/" + name).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    own.reset(); // unlinks the name
    // A new ring-sized object under the same name, which no SharedRing holds. Open must refuse it.
    const int stale = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(stale, 0);
    ASSERT_EQ(::ftruncate(stale, sizeof(RingBuffer)), 0);
    EXPECT_FALSE(SharedRing::Open(name, error));
    ::close(stale);
    ::close(fd);
    ::shm_unlink(("/" + name).c_str());
}

TEST(SharedRingBlock, PeerSeesWhatTheCreatorWrites) {
    std::string error;
    auto own = SharedRing::CreateFirstFree(testkit::UniquePrefix("p"), error);
    ASSERT_TRUE(own) << error;
    auto peer = SharedRing::Open(own->Name(), error);
    ASSERT_TRUE(peer) << error;
    ASSERT_TRUE(platform::RingPutByte(own->Ring(), 0x83));
    // The get through the peer's view moves the shared read index, so the creator's view then
    // reads as empty.
    EXPECT_EQ(platform::RingGetByte(peer->Ring()), 0x83);
    EXPECT_FALSE(platform::RingHasData(own->Ring()));
}

TEST(SharedRingBlock, OpenRefusesWhatIsNoRing) {
    const auto prefix = testkit::UniquePrefix("o");
    // A block too small for a ring would fault past its end.
    const std::string small = prefix + "small";
    const int fd = ::shm_open(("/" + small).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 100), 0);
    ::close(fd);
    struct Case {
        std::string Name;
    } cases[] = {{small}, {prefix + "missing"}, {std::string(200, 'V')}, {"a/b"}, {""}, {".."}};
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(SharedRing::Open(c.Name, error)) << c.Name;
        EXPECT_FALSE(error.empty());
    }
    ::shm_unlink(("/" + small).c_str());
}

// The emulator's end: a program's ring attached while the calculator waits to
// put a byte is a line reset, so that byte belongs to nobody and must not go
// into the ring. Attaches land at random points of the writer's wait; one
// byte put after a reset would reach the next exchange as a stray.
TEST(RingLinkReset, NoBytePassesOnceAnAttachIsPending) {
    std::string error;
    std::shared_ptr<SharedRing> own =
        SharedRing::CreateFirstFree(testkit::UniquePrefix("rlo"), error);
    auto program = SharedRing::CreateFirstFree(testkit::UniquePrefix("rlp"), error);
    ASSERT_TRUE(own && program) << error;
    std::shared_ptr<SharedRing> view = SharedRing::Open(program->Name(), error);
    ASSERT_TRUE(view) << error;
    int stray = 0;
    // Up to 3000 rounds, stopping at the first stray byte. Each round uses a fresh RingLink on the
    // same own ring.
    for (int round = 0; round < 3000 && stray == 0; ++round) {
        platform::RingLink link(own);
        std::atomic<bool> waiting{false};
        std::thread writer([&] {
            waiting = true;
            // PutByte returning true means a byte went into the ring after the attach, which is
            // the stray this test guards against.
            if (link.PutByte(0x55, std::chrono::milliseconds(200))) ++stray;
        });
        while (!waiting) std::this_thread::yield();
        // The spin count is round % 64, so the attach lands at a different point of the writer's
        // wait from round to round.
        for (int spin = round % 64; spin > 0; --spin) std::this_thread::yield();
        link.AttachPeer(view);
        writer.join();
        while (platform::RingHasData(own->Ring())) platform::RingGetByte(own->Ring());
    }
    EXPECT_EQ(stray, 0);
}
