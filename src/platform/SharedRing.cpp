#include "platform/SharedRing.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace lodestrum::platform {

namespace {

uint32_t LoadIndex(uint32_t& index, std::memory_order order) {
    return std::atomic_ref<uint32_t>(index).load(order) & 0xFF;
}

void StoreIndex(uint32_t& index, uint32_t value) {
    std::atomic_ref<uint32_t>(index).store(value & 0xFF, std::memory_order_release);
}

// The fault guard. A SIGBUS inside a guarded access to the guarded view jumps
// back out of the access; any other SIGBUS goes where it went before. The
// jump leaves SIGBUS unblocked (SA_NODEFER, and an unblock on the way out),
// so no access pays for saving the signal mask.
struct FaultGuard {
    sigjmp_buf Jump;
    const char* Begin;
    const char* End;
};
thread_local FaultGuard* ActiveGuard = nullptr;
struct sigaction PreviousBusAction {};

void OnBusFault(int number, siginfo_t* info, void* context) {
    FaultGuard* guard = ActiveGuard;
    const char* address = info ? static_cast<const char*>(info->si_addr) : nullptr;
    if (guard && address >= guard->Begin && address < guard->End) {
        ActiveGuard = nullptr;
        // Whoever delivered the signal to us (a sanitizer's handler in front
        // of ours) may have blocked it; the next fault must find it unblocked.
        sigset_t bus;
        sigemptyset(&bus);
        sigaddset(&bus, SIGBUS);
        ::pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
        siglongjmp(guard->Jump, 1);
    }
    if ((PreviousBusAction.sa_flags & SA_SIGINFO) && PreviousBusAction.sa_sigaction) {
        PreviousBusAction.sa_sigaction(number, info, context);
        return;
    }
    if (!(PreviousBusAction.sa_flags & SA_SIGINFO) && PreviousBusAction.sa_handler != SIG_DFL &&
        PreviousBusAction.sa_handler != SIG_IGN) {
        PreviousBusAction.sa_handler(number);
        return;
    }
    // Nobody else wanted it: the process ends as it would have without us.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(SIGBUS, &fallback, nullptr);
    ::raise(SIGBUS);
}

void InstallFaultGuard() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = OnBusFault;
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &PreviousBusAction);
    });
}

// Runs op on the view; false when it faulted because the object shrank.
// Kept apart and free of objects with destructors, since a fault leaves it
// by a jump.
[[gnu::noinline]] bool Guarded(RingBuffer* view, void (*op)(RingBuffer&, void*), void* context) {
    FaultGuard guard;
    guard.Begin = reinterpret_cast<const char*>(view);
    guard.End = guard.Begin + sizeof(RingBuffer);
    if (sigsetjmp(guard.Jump, 0) != 0) return false;
    ActiveGuard = &guard;
    op(*view, context);
    ActiveGuard = nullptr;
    return true;
}

template <class F>
bool GuardedCall(RingBuffer* view, F& f) {
    return Guarded(
        view, [](RingBuffer& ring, void* context) { (*static_cast<F*>(context))(ring); }, &f);
}

RingBuffer* MapRing(int fd) {
    void* p = ::mmap(nullptr, sizeof(RingBuffer), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<RingBuffer*>(p);
}

bool SameObject(int fd, const std::string& name) {
    const int again = ::shm_open(SharedObjectName(name).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (again < 0) return false;
    struct stat a {}, b {};
    const bool same = ::fstat(fd, &a) == 0 && ::fstat(again, &b) == 0 && a.st_dev == b.st_dev &&
                      a.st_ino == b.st_ino;
    ::close(again);
    return same;
}

std::string Reason(const std::string& name, const char* what) {
    return "\"" + name + "\": " + what + ": " + std::strerror(errno);
}

} // namespace

bool RingHasData(RingBuffer& ring) {
    return LoadIndex(ring.ReadIndex, std::memory_order_relaxed) !=
           LoadIndex(ring.WriteIndex, std::memory_order_acquire);
}

uint8_t RingGetByte(RingBuffer& ring) {
    const uint32_t read = LoadIndex(ring.ReadIndex, std::memory_order_relaxed);
    if (read == LoadIndex(ring.WriteIndex, std::memory_order_acquire)) return 0;
    const uint8_t value = ring.Data[read];
    StoreIndex(ring.ReadIndex, read + 1);
    return value;
}

bool RingHasRoom(RingBuffer& ring) {
    const uint32_t write = LoadIndex(ring.WriteIndex, std::memory_order_relaxed);
    return ((write + 1) & 0xFF) != LoadIndex(ring.ReadIndex, std::memory_order_acquire);
}

bool RingPutByte(RingBuffer& ring, uint8_t value) {
    const uint32_t write = LoadIndex(ring.WriteIndex, std::memory_order_relaxed);
    if (((write + 1) & 0xFF) == LoadIndex(ring.ReadIndex, std::memory_order_acquire))
        return false;
    ring.Data[write] = value;
    StoreIndex(ring.WriteIndex, write + 1);
    return true;
}

std::string SharedObjectName(const std::string& ringName) {
    // Never destroyed: a ring kept in a static goes after it at exit.
    static const std::string* const space = [] {
        const char* value = std::getenv("LODESTRUM_SHM_NAMESPACE");
        std::string text = value ? value : "";
        const bool valid = text.size() <= 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
                               return c >= 0x20 && c <= 0x7E && c != '/';
                           });
        return new std::string(valid ? text : "");
    }();
    return "/" + *space + ringName;
}

bool IsValidRingName(const std::string& name) {
    if (name.empty() || name.size() > MaxRingName) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c > 0x7E || c == '/') return false;
    return name != "." && name != "..";
}

std::unique_ptr<SharedRing> SharedRing::Create(const std::string& name, Failure& failure,
                                               std::string& error) {
    failure = Failure::Error;
    if (!IsValidRingName(name)) {
        error = "bad ring name";
        return nullptr;
    }
    // A block whose name went away between our open and our lock (its
    // creator was unlinking it) is not the one the name means: try again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd =
            ::shm_open(SharedObjectName(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            // Someone else's block of that name: for us it exists.
            if (errno == EACCES) failure = Failure::Exists;
            error = Reason(name, "shm_open");
            return nullptr;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            failure = errno == EWOULDBLOCK ? Failure::Exists : Failure::Error;
            error = Reason(name, "flock");
            ::close(fd);
            return nullptr;
        }
        if (!SameObject(fd, name)) {
            ::close(fd);
            continue;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) {
            failure = Failure::Exists;
            error = "\"" + name + "\" belongs to another user";
            ::close(fd);
            return nullptr;
        }
        // Never shrink: an emulator may still map a stale block, and a
        // shrunk mapping would fault under it.
        if (st.st_size < static_cast<off_t>(sizeof(RingBuffer)) &&
            ::ftruncate(fd, sizeof(RingBuffer)) != 0) {
            error = Reason(name, "ftruncate");
            ::close(fd);
            return nullptr;
        }
        // A block a crashed process left may carry any mode; ours is private.
        if (::fchmod(fd, 0600) != 0) {
            error = Reason(name, "fchmod");
            ::close(fd);
            return nullptr;
        }
        InstallFaultGuard();
        RingBuffer* view = MapRing(fd);
        if (!view) {
            error = Reason(name, "mmap");
            ::close(fd);
            return nullptr;
        }
        auto zero = [](RingBuffer& ring) { std::memset(static_cast<void*>(&ring), 0, sizeof ring); };
        if (!GuardedCall(view, zero)) {
            error = "\"" + name + "\" shrank as it was taken over";
            ::munmap(view, sizeof(RingBuffer));
            ::close(fd);
            return nullptr;
        }
        failure = Failure::None;
        return std::unique_ptr<SharedRing>(new SharedRing(name, fd, view, true));
    }
    error = "\"" + name + "\" keeps changing";
    return nullptr;
}

std::unique_ptr<SharedRing> SharedRing::CreateFirstFree(const std::string& prefix,
                                                        std::string& error, int limit) {
    for (int n = 0; n < limit; ++n) {
        Failure failure;
        auto ring = Create(prefix + std::to_string(n), failure, error);
        if (ring) return ring;
        if (failure == Failure::Error) return nullptr;
    }
    error = "no free ring name";
    return nullptr;
}

std::unique_ptr<SharedRing> SharedRing::Open(const std::string& name, std::string& error) {
    if (!IsValidRingName(name)) {
        error = "bad ring name";
        return nullptr;
    }
    const int fd = ::shm_open(SharedObjectName(name).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) {
        error = Reason(name, "shm_open");
        return nullptr;
    }
    // A block shorter than a ring would fault on the first access past its end.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_size < static_cast<off_t>(sizeof(RingBuffer))) {
        error = "\"" + name + "\" is not a ring of this user";
        ::close(fd);
        return nullptr;
    }
    // A ring's creator holds its lock while it lives: a block nobody holds is
    // a stale ring or some other object of the user, and no peer's ring.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        error = "\"" + name + "\" is held by no running program";
        ::close(fd);
        return nullptr;
    }
    InstallFaultGuard();
    RingBuffer* view = MapRing(fd);
    if (!view) {
        error = Reason(name, "mmap");
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<SharedRing>(new SharedRing(name, fd, view, false));
}

bool SharedRing::SameBlock(const SharedRing& other) const {
    struct stat a {}, b {};
    return ::fstat(Fd, &a) == 0 && ::fstat(other.Fd, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// A block cut inside its first page faults nowhere: the cut part reads as
// zeros. Looked at only when the ring seems empty or full, which is when a
// side waits anyway, so a flowing transfer pays nothing for it.
bool SharedRing::StillCovered() {
    struct stat st {};
    if (::fstat(Fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(RingBuffer)))
        return true;
    Gone.store(true);
    return false;
}

bool SharedRing::HasData() {
    if (Lost()) return false;
    bool result = false;
    auto op = [&](RingBuffer& ring) { result = RingHasData(ring); };
    if (GuardedCall(View, op)) {
        if (!result) StillCovered();
        return result;
    }
    Gone.store(true);
    return false;
}

uint8_t SharedRing::GetByte() {
    if (Lost()) return 0;
    uint8_t result = 0;
    auto op = [&](RingBuffer& ring) { result = RingGetByte(ring); };
    if (GuardedCall(View, op)) return result;
    Gone.store(true);
    return 0;
}

bool SharedRing::HasRoom() {
    if (Lost()) return false;
    bool result = false;
    auto op = [&](RingBuffer& ring) { result = RingHasRoom(ring); };
    if (GuardedCall(View, op)) {
        if (!result) StillCovered();
        return result;
    }
    Gone.store(true);
    return false;
}

bool SharedRing::PutByte(uint8_t value) {
    if (Lost()) return false;
    bool result = false;
    auto op = [&](RingBuffer& ring) { result = RingPutByte(ring, value); };
    if (GuardedCall(View, op)) return result;
    Gone.store(true);
    return false;
}

SharedRing::~SharedRing() {
    ::munmap(View, sizeof(RingBuffer));
    if (Owner && SameObject(Fd, RingName)) ::shm_unlink(SharedObjectName(RingName).c_str());
    ::close(Fd);
}

} // namespace lodestrum::platform
