#include "platform/SimCable.h"

#include "platform/LinkPorts.h"

#include <algorithm>
#include <climits>
#include <thread>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace lodestrum::platform {

SimCable::SimCable(int pluggedEntry)
    : Entry(IsValidLinkPortIndex(pluggedEntry) ? pluggedEntry : 0), Out(OutPortOf(Entry)),
      In(InPortOf(Entry)) {}

void SimCable::WritePort(uint32_t port, uint8_t value) {
    if (port != Out) return;
    ReadsAtWrite.store(Reads.load());
    // One store, so the far end never sees the new lines with the old count.
    uint32_t state = State.load();
    while (!State.compare_exchange_weak(state, (state & ~3u) + 4 + (value & 3u))) {
    }
    uint8_t reflex = Reflex.load();
    if (reflex && (value & reflex) == reflex && Reflex.compare_exchange_strong(reflex, 0))
        Far.store(3);
    WakeIf(Sleepers);
}

void SimCable::WakeIf(const std::atomic<uint32_t>& sleepers) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_relaxed) == 0) return;
    Wake();
}

void SimCable::Wake() {
    Events.fetch_add(1);
    // Not FUTEX_PRIVATE: the far end may sleep in another process.
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&Events), FUTEX_WAKE, INT_MAX, nullptr,
              nullptr, 0);
}

void SimCable::SleepUnless(uint32_t seen, std::chrono::steady_clock::duration timeout) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    timespec relative{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&Events), FUTEX_WAIT, seen, &relative,
              nullptr, 0);
}

uint8_t SimCable::ReadPort(uint32_t port) {
    if (port != In) return 0xFF;
    // The lines first, the count after: a far end that moves once it sees
    // the read must not move under the read it is waiting for.
    const uint8_t lines = Lines();
    Reads.fetch_add(1);
    WakeIf(ReadSleepers);
    // A PC polling lines that do not move gives the far end's thread its turn
    // now and then: where the two threads share a core, pure spinning would
    // leave the calculator waiting for the PC's time slice to run out, a
    // whole slice for every bit.
    thread_local uint8_t lastLines = 0xFF;
    thread_local unsigned sameReads = 0;
    if (lines != lastLines) {
        lastLines = lines;
        sameReads = 0;
    } else if (++sameReads % 256 == 0) {
        std::this_thread::yield();
    }
    return InputOf(lines);
}

uint8_t SimCable::InputOf(uint8_t lines) const {
    uint8_t value = 0xFF & ~(InLineA | InLineB);
    if (lines & OutLineA) value |= InLineA;
    if (lines & OutLineB) value |= InLineB;
    return value;
}

bool SimCable::AwaitInput(uint32_t port, uint8_t mask, uint8_t value, std::chrono::milliseconds timeout,
                          const std::atomic<bool>& stop) {
    if (port != In) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    PcSleepers.fetch_add(1);
    for (;;) {
        const uint32_t seen = Events.load();
        // Pairs with the fence of the far end's move: either it sees this
        // sleeper, or the look below sees the move.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if ((InputOf(Lines()) & mask) != value || stop.load()) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        SleepUnless(seen, deadline - now);
    }
    PcSleepers.fetch_sub(1);
    return true;
}

namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

} // namespace

// Spins briefly (a handshake step usually completes within microseconds),
// then yields, then sleeps until the PC moves. While the PC is in the middle
// of an exchange (it moved within AwakeAfterMove) the end stays awake through
// the PC's pauses, as a calculator polls its lines: waking a sleeping thread
// takes a virtual machine tens of microseconds, sometimes milliseconds, and
// the PC would wait that long for every bit it begins after a pause or a
// display call. A calculator left alone costs no processor.
template <class Pred>
bool SimCableEnd::WaitFor(Pred pred, std::chrono::steady_clock::time_point deadline,
                          bool wakeOnReads) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> blockAt;
    const auto met = [&] {
        LastMove = Clock::now();
        return true;
    };
    for (unsigned spin = 0;; ++spin) {
        if (pred()) return met();
        if (Cancelled.load(std::memory_order_relaxed)) return false;
        if (spin < 256) {
            CpuRelax();
            continue;
        }
        if ((spin & 15) == 0) {
            const auto now = Clock::now();
            if (now >= deadline) return pred() && met();
            if (!blockAt)
                blockAt = std::max(now + std::chrono::microseconds(200), LastMove + AwakeAfterMove);
            if (now >= *blockAt)
                return Cable.Block(pred, deadline, wakeOnReads, Cancelled) && met();
        }
        std::this_thread::yield();
    }
}

void SimCableEnd::AbsorbReset() {
    Cable.FarDrive(3);
    ResetSeen.store(true);
    const auto deadline = std::chrono::steady_clock::now() + BitTimeout;
    WaitFor([&] { return Cable.Lines() == 3; }, deadline);
}

std::optional<uint8_t> SimCableEnd::GetByte(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    Cable.CancelReflex();
    Cable.FarDrive(3);
    uint8_t value = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const auto deadline = Clock::now() + (bit == 0 ? timeout : BitTimeout);
        if (!WaitFor([&] { return Cable.Lines() != 3; }, deadline)) return std::nullopt;
        if (Cable.Lines() == 0) {
            // Both lines pulled at once is no bit: it is the PC's line reset.
            AbsorbReset();
            return std::nullopt;
        }
        const bool one = (Cable.Lines() & OutLineA) == 0;
        const uint8_t watched = one ? OutLineA : OutLineB;
        Cable.ReleaseWhenPcReleases(watched);
        Cable.FarDrive(one ? OutLineA : OutLineB); // pull the other line
        const auto release = Clock::now() + BitTimeout;
        WaitFor([&] { return Cable.FarDriven() == 3 || Cable.PcDriven() == 0; }, release);
        // The reflex fired: the bit is complete, whatever the PC does next.
        Cable.CancelReflex();
        if (Cable.FarDriven() != 3) {
            if (Cable.PcDriven() == 0)
                AbsorbReset(); // the PC pulled its other line too: a line reset
            else
                Cable.FarDrive(3);
            return std::nullopt;
        }
        value = static_cast<uint8_t>((value >> 1) | (one ? 0x80 : 0));
    }
    return value;
}

bool SimCableEnd::PutByte(uint8_t value, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    Cable.CancelReflex();
    Cable.FarDrive(3);
    for (int bit = 0; bit < 8; ++bit) {
        const auto deadline = Clock::now() + (bit == 0 ? timeout : BitTimeout);
        if (!WaitFor([&] { return Cable.Lines() == 3 || Cable.PcDriven() == 0; }, deadline) ||
            Cable.PcDriven() == 0) {
            if (Cable.PcDriven() == 0) AbsorbReset();
            return false;
        }
        const bool one = (value & 1) != 0;
        Cable.FarDrive(one ? OutLineB : OutLineA); // 1: LineA low, 0: LineB low
        const auto ack = Clock::now() + BitTimeout;
        uint32_t seen = 0;
        const auto acknowledged = [&] {
            seen = Cable.PcState();
            return (SimCable::PcLines(seen) & Cable.FarDriven()) == 0;
        };
        if (!WaitFor(acknowledged, ack)) {
            Cable.FarDrive(3);
            return false;
        }
        // The PC acknowledges with one line; both of its lines low is its line reset.
        if (SimCable::PcLines(seen) == 0) {
            AbsorbReset();
            return false;
        }
        // The PC holds its acknowledgement until it sees this release; its next
        // write lets go of it. Waiting for that write keeps whatever this end
        // does next from mistaking the acknowledgement for a bit. The count is
        // the one of the acknowledging write itself, taken with its lines.
        const uint32_t writes = SimCable::PcWriteCount(seen);
        Cable.FarDrive(3);
        WaitFor([&] { return Cable.PcWrites() != writes; }, Clock::now() + BitTimeout);
        // A real calculator takes a moment before its next bit, and the PC looks
        // for idle lines right after its release: a next bit pulled before that
        // look costs the PC a millisecond's pause. Wait for the look.
        WaitFor([&] { return Cable.PcReads() != Cable.PcReadsAtLastWrite(); },
                Clock::now() + std::min(BitTimeout, std::chrono::milliseconds(5)), true);
        value >>= 1;
    }
    return true;
}

} // namespace lodestrum::platform
