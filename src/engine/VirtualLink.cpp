/*
 * Connects this program to an emulator through two shared byte rings and a message endpoint. Start
 * creates the program's own ring, a named mutex and a listening endpoint. Messages then name the
 * rings: a Hello records the sender and answers with the own ring's name, a SendBuffer opens the
 * peer ring it names, and a Goodbye forgets the emulator. Workers write into the own ring and read
 * from the peer ring while the message handler may swap the peer ring, so every ring access holds
 * RingMutex.
 */
#include "engine/VirtualLink.h"

#include "platform/GlobalAtoms.h"
#include "platform/RuntimeDir.h"

#include <unistd.h>

#include <utility>

namespace lodestrum::engine {

using platform::LinkMessage;
using platform::Message;

VirtualLink::VirtualLink(VirtualLinkOptions options) : Opts(std::move(options)) {
    // The default name adds the process id to the program's prefix, so two running copies do not
    // share a name.
    if (Opts.WindowName.empty())
        Opts.WindowName = platform::ProgramWindowPrefix + std::to_string(::getpid());
}

VirtualLink::~VirtualLink() {
    ReleaseOwnRing();
    ReleasePeerRing();
}

bool VirtualLink::Start(std::string& error) {
    auto own = platform::SharedRing::CreateFirstFree(Opts.RingPrefix, error);
    {
        std::lock_guard lock(RingMutex);
        OwnRing = std::move(own);
    }
    // Only a missing ring fails Start. A mutex or endpoint that cannot be made still returns true,
    // and its reason is dropped.
    if (!OwnRing) return false;

    // Without the mutex or the endpoint the ring still works for a peer
    // that finds it another way; only the greeting is lost.
    std::string reason;
    auto mutexFolder = Opts.MutexFolder;
    Mutex = platform::NamedMutex::Create(Opts.MutexName, reason, mutexFolder);
    Existed = Mutex && Mutex->AlreadyExisted();
    Endpoint = platform::MessageEndpoint::Listen(Opts.WindowName, reason, Opts.EndpointFolder);
    if (Endpoint) {
        // Crashed windows leave their sockets; without this they pile up.
        platform::RemoveStaleEndpoints(Endpoint->Folder(), platform::ProgramWindowPrefix);
        Endpoint->SetHandler([this](const Message& m) { Dispatch(m); });
        // The emulator is taken as present only when the mutex already existed and its endpoint
        // answers as alive; otherwise Emu stays empty until a Hello arrives.
        if (Existed && platform::EndpointAlive(Endpoint->Folder(), platform::EmulatorWindowName))
            Emu = platform::EmulatorWindowName;
    }
    return true;
}

// A ring shrunk under us reads as empty and full, as a peer that is gone.
bool VirtualLink::RingHasData() {
    std::lock_guard lock(RingMutex);
    return PeerRing && PeerRing->HasData();
}

// With no peer ring the result is 0, which cannot be told from a real 0 byte; RingHasData is what
// says a byte was there.
uint8_t VirtualLink::RingGetByte() {
    std::lock_guard lock(RingMutex);
    return PeerRing ? PeerRing->GetByte() : 0;
}

bool VirtualLink::RingHasRoom() {
    std::lock_guard lock(RingMutex);
    return OwnRing && OwnRing->HasRoom();
}

bool VirtualLink::RingPutByte(uint8_t value) {
    std::lock_guard lock(RingMutex);
    return OwnRing && OwnRing->PutByte(value);
}

int VirtualLink::MessageFd() const { return Endpoint ? Endpoint->Fd() : -1; }

void VirtualLink::ServeMessages() {
    if (Endpoint) Endpoint->ServePending();
}

void VirtualLink::SetDispatcher(std::function<void(const Message&)> dispatcher) {
    Dispatcher = std::move(dispatcher);
}

// An installed dispatcher takes every message, so the built-in handlers run only when there is
// none.
void VirtualLink::Dispatch(const Message& message) {
    if (Dispatcher) {
        Dispatcher(message);
        return;
    }
    switch (message.Number) {
    case LinkMessage::Hello: WMHello(message); break;
    case LinkMessage::SendBuffer: WMSendBuffer(message); break;
    case LinkMessage::Goodbye: WMGoodbye(); break;
    default: break;
    }
}

void VirtualLink::Greet() {
    if (Emu.empty() || !Endpoint) return;
    Message hello;
    hello.Number = LinkMessage::Hello;
    Endpoint->Send(Emu, hello, Opts.SendTimeout);
    SendBuffer(Emu);
}

void VirtualLink::WMHello(const Message& message) {
    // A Hello without a usable return address names no window to answer.
    if (message.Sender.empty()) return;
    Emu = message.Sender;
    // The answer is posted rather than sent, so handling a Hello never waits out the send timeout
    // on its sender.
    SendBuffer(Emu, false);
}

void VirtualLink::Resynchronize() {
    if (!Emu.empty()) SendBuffer(Emu);
}

bool VirtualLink::SendBuffer(const std::string& window, bool wait) {
    if (!Endpoint || window.empty()) return false;
    const std::string name = OwnRingName();
    if (name.empty()) return false;
    platform::ScopedAtom atom(name);
    Message m;
    m.Number = LinkMessage::SendBuffer;
    // The ring's name travels twice: as the atom's number in LParam and as the name read back from
    // that atom.
    m.LParam = atom.Atom();
    m.Atom = platform::GlobalGetAtomName(atom.Atom(), platform::MaxRingName).value_or("");
    return wait ? Endpoint->Send(window, m, Opts.SendTimeout) : Endpoint->Post(window, m);
}

void VirtualLink::WMSendBuffer(const Message& message) {
    const auto name = platform::GlobalGetAtomName(static_cast<uint16_t>(message.LParam & 0xFFFF),
                                                  platform::MaxRingName);
    std::string error;
    std::unique_ptr<platform::SharedRing> peer;
    // Only the low 16 bits of LParam name the atom. A name that is unknown or cannot be opened
    // leaves no peer ring, which readers see as no data.
    if (name) peer = platform::SharedRing::Open(*name, error);
    std::unique_ptr<platform::SharedRing> old;
    {
        std::lock_guard lock(RingMutex);
        // Our own ring as the peer's would have every job read what it writes.
        if (peer && OwnRing && peer->SameBlock(*OwnRing)) peer.reset();
        old = std::exchange(PeerRing, std::move(peer));
    }
    // The old view is unmapped here, outside the lock: no worker can be inside it.
}

// Only the emulator's name is forgotten; both rings stay as they are.
void VirtualLink::WMGoodbye() { Emu.clear(); }

bool VirtualLink::SendToEmulator(uint32_t number) {
    if (Emu.empty() || !Endpoint) return false;
    Message m;
    m.Number = number;
    return Endpoint->Send(Emu, m, Opts.SendTimeout);
}

// The ring is taken out under the lock and destroyed outside it, as the old peer ring is in
// WMSendBuffer; the mutex goes after it.
void VirtualLink::ReleaseOwnRing() {
    std::unique_ptr<platform::SharedRing> own;
    {
        std::lock_guard lock(RingMutex);
        own = std::move(OwnRing);
    }
    own.reset();
    Mutex.reset();
}

void VirtualLink::ReleasePeerRing() {
    std::unique_ptr<platform::SharedRing> peer;
    {
        std::lock_guard lock(RingMutex);
        peer = std::move(PeerRing);
    }
}

std::string VirtualLink::OwnRingName() const {
    std::lock_guard lock(RingMutex);
    return OwnRing ? OwnRing->Name() : std::string();
}

std::string VirtualLink::PeerRingName() const {
    std::lock_guard lock(RingMutex);
    return PeerRing ? PeerRing->Name() : std::string();
}

bool VirtualLink::HasPeerRing() const {
    std::lock_guard lock(RingMutex);
    return PeerRing != nullptr;
}

// Before Start, or when listening failed, this is the configured name.
std::string VirtualLink::WindowName() const { return Endpoint ? Endpoint->Name() : Opts.WindowName; }

} // namespace lodestrum::engine
