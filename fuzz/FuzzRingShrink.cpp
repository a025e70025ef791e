// A peer can cut a shared ring to any size, or grow it back, between any two
// of our accesses. Whatever it does, no access may fault: a ring that no
// longer covers a whole RingBuffer reads as empty and full from then on.
#include "FuzzSupport.h"

#include "engine/VirtualLink.h"
#include "platform/GlobalAtoms.h"
#include "platform/RingLink.h"
#include "platform/SharedRing.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using namespace lodestrum;

namespace {

class Script {
  public:
    Script(const uint8_t* data, size_t size) : Data(data), Size(size) {}
    bool Done() const { return Position >= Size; }
    uint8_t Byte() { return Position < Size ? Data[Position++] : 0; }
    uint16_t Half() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }

  private:
    const uint8_t* Data;
    size_t Size;
    size_t Position = 0;
};

void Check(bool ok, const std::string& what = "check") {
    if (ok) return;
    std::fprintf(stderr, "fuzz_ring_shrink: %s\n", what.c_str());
    std::abort();
}

std::string Unique(const char* what) {
    return std::string("lodestrum-fuzz ") + what + " " + std::to_string(::getpid()) + " ";
}

// The peer's hand on a block: a descriptor of its own, never a mapping, so
// the harness itself cannot fault.
class Hand {
  public:
    explicit Hand(const std::string& name)
        : Fd(::shm_open(platform::SharedObjectName(name).c_str(), O_RDWR | O_CLOEXEC, 0)) {
        Check(Fd >= 0);
    }
    ~Hand() { ::close(Fd); }
    void Resize(off_t size) { Check(::ftruncate(Fd, size) == 0); }
    // Writes inside the block's present size only: a write past it would grow it.
    void Poke(off_t offset, uint8_t value) {
        struct stat st {};
        if (::fstat(Fd, &st) == 0 && offset < st.st_size)
            Check(::pwrite(Fd, &value, 1, offset) == 1);
    }

  private:
    int Fd;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool isolated = (fuzz::IsolateSharedMemory(), true);
    (void)isolated;
    Script s(data, size);
    // The program's side: a VirtualLink with its own ring, the emulator's
    // ring attached; the emulator's side: a RingLink on both.
    engine::VirtualLinkOptions options;
    options.RingPrefix = Unique("p");
    options.WindowName = "TTranDlg-shrink" + std::to_string(::getpid());
    options.EndpointFolder = fuzz::WorkFolder();
    options.MutexFolder = fuzz::WorkFolder();
    options.SendTimeout = std::chrono::milliseconds(50);
    engine::VirtualLink link(options);
    std::string error;
    Check(link.Start(error), "link: " + error);
    std::shared_ptr<platform::SharedRing> emulatorOwn =
        platform::SharedRing::CreateFirstFree(Unique("e"), error);
    Check(emulatorOwn != nullptr, "emulator ring: " + error);
    std::shared_ptr<platform::SharedRing> programView =
        platform::SharedRing::Open(link.OwnRingName(), error);
    Check(programView != nullptr, "program ring: " + error);
    {
        platform::ScopedAtom atom(emulatorOwn->Name());
        platform::Message announce;
        announce.Number = platform::LinkMessage::SendBuffer;
        announce.LParam = atom.Atom();
        link.Dispatch(announce);
    }
    Check(link.HasPeerRing(), "announced ring not attached");
    platform::RingLink emulator(emulatorOwn);
    emulator.AttachPeer(programView);
    Hand program(link.OwnRingName()), other(emulatorOwn->Name());

    while (!s.Done()) {
        const uint8_t op = s.Byte() % 12;
        Hand& hand = (op & 1) ? program : other;
        switch (op) {
        case 0:
        case 1:
            // Any size up to two rings: cut inside the first page, to nothing, or grown.
            hand.Resize(s.Half() % 529);
            break;
        case 2:
        case 3:
            hand.Poke(s.Half() % 264, s.Byte());
            break;
        case 4:
            if (link.RingHasData()) (void)link.RingGetByte();
            break;
        case 5:
            if (link.RingHasRoom()) (void)link.RingPutByte(s.Byte());
            break;
        case 6:
            (void)emulator.GetByte(std::chrono::milliseconds(0));
            (void)emulator.TakeReset();
            break;
        case 7:
            (void)emulator.PutByte(s.Byte(), std::chrono::milliseconds(0));
            (void)emulator.TakeReset();
            break;
        case 8:
            (void)link.RingGetByte();
            (void)link.RingPutByte(s.Byte());
            break;
        case 9: {
            // The program announces its ring again: the emulator maps it afresh.
            auto view = platform::SharedRing::Open(link.OwnRingName(), error);
            emulator.AttachPeer(std::move(view));
            break;
        }
        case 10: {
            // Once lost, a ring stays empty and full whatever its size is now.
            const bool lost = emulatorOwn->Lost();
            if (lost) Check(!emulatorOwn->HasData() && !emulatorOwn->HasRoom());
            break;
        }
        default:
            (void)programView->HasData();
            (void)programView->GetByte();
            (void)programView->HasRoom();
            (void)programView->PutByte(s.Byte());
            break;
        }
    }
    emulator.AttachPeer(nullptr);
    return 0;
}
