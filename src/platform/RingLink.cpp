#include "platform/RingLink.h"

#include <thread>
#include <utility>

namespace lodestrum::platform {

// Polls, yielding a few times and then sleeping a little: the program side
// pauses 50 ms whenever it finds nothing, so this side only has to be
// prompt. Once nothing has moved for a while (the program waiting for its
// user) a look every millisecond is enough and costs no processor.
template <class Try>
bool RingLink::WaitFor(Try attempt, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (unsigned round = 0;; ++round) {
        if (ResetPending.load()) return false;
        if (Enabled.load() && attempt()) {
            LastMoved.store(Clock::now().time_since_epoch().count());
            return true;
        }
        const auto now = Clock::now();
        if (Cancelled.load() || now >= deadline) return false;
        const Clock::time_point moved{Clock::duration{LastMoved.load()}};
        if (round < 64)
            std::this_thread::yield();
        else if (now - moved < std::chrono::milliseconds(10))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::optional<uint8_t> RingLink::GetByte(std::chrono::milliseconds timeout) {
    uint8_t value = 0;
    const bool got = WaitFor(
        [&] {
            std::lock_guard lock(PeerMutex);
            // A ring attached since the loop's look belongs to the next exchange.
            if (ResetPending.load() || !Peer || !Peer->HasData()) return false;
            value = Peer->GetByte();
            return true;
        },
        timeout);
    if (!got) return std::nullopt;
    return value;
}

bool RingLink::PutByte(uint8_t value, std::chrono::milliseconds timeout) {
    // With no program attached nobody would ever read it: a transmission of
    // the calculator's own waits for one instead of filling the ring.
    // Looked at under the lock AttachPeer takes: a byte put once a reset is
    // pending would reach the new program as a stray before its next packet.
    return WaitFor(
        [&] {
            std::lock_guard lock(PeerMutex);
            return !ResetPending.load() && Own && Peer && Own->PutByte(value);
        },
        timeout);
}

void RingLink::AttachPeer(std::shared_ptr<SharedRing> peer) {
    // Bytes written before this end was there belong to nobody (a job the
    // previous emulator left half done); replaying them would garble the next packet.
    if (peer)
        for (int i = 0; i < 256 && peer->HasData(); ++i) peer->GetByte();
    std::shared_ptr<SharedRing> old;
    {
        std::lock_guard lock(PeerMutex);
        old = std::exchange(Peer, std::move(peer));
        // Under the lock: no read of the new ring can come before the reset is seen.
        ResetPending.store(true);
    }
    // The old mapping goes here, outside the lock, once no read can be inside it.
}

bool RingLink::HasPeer() const {
    std::lock_guard lock(PeerMutex);
    return Peer != nullptr;
}

} // namespace lodestrum::platform
