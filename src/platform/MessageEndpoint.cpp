/*
 * Passes fixed-size messages between processes of the same user over AF_UNIX SOCK_SEQPACKET
 * sockets, each endpoint being a socket file named after it in one folder. Listen binds and
 * listens, taking over a file whose owner no longer answers, and registers the listening socket in
 * an epoll set. ServePending accepts connections into the Waiting queue, reads one record from
 * each, runs OnMessage and sends back a reply. Post drops a record and leaves. Send waits for the
 * reply, and while it waits it serves its own incoming messages, nested up to MaxDepth, so two
 * endpoints sending to each other do not lock up. The free functions probe, list and clean up
 * endpoint files.
 */
#include "platform/MessageEndpoint.h"

#include "platform/GlobalAtoms.h"
#include "platform/RuntimeDir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

namespace lodestrum::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Serve drops any record whose first word is not MessageMagic, and Send accepts only a reply that
// starts with ReplyMagic.
constexpr uint32_t MessageMagic = 0x4D53444C; // "LDSM"
constexpr uint32_t ReplyMagic = 0x5253444C;   // "LDSR"
// How long an accepted connection may keep its message to itself.
constexpr std::chrono::milliseconds ReadTimeout{250};
// Handlers that send, whose peers send back, ...: enough for Hello inside
// SendBuffer inside Hello, and a bound against a peer that ping-pongs forever.
constexpr int MaxDepth = 4;
// What one round may cost, whoever floods: so many handlers, so many new
// connections, and at most so many kept waiting (the oldest goes first).
constexpr int MaxServedPerCall = 64;
constexpr int MaxAcceptedPerCall = 64;
constexpr std::size_t MaxWaiting = 64;

// Sent as raw bytes in the host's layout. Names are zero-padded to 32 bytes, and the static_assert
// holds the size that ServePending requires exactly.
struct WireMessage {
    uint32_t Magic;
    uint32_t Number;
    uint64_t WParam;
    uint64_t LParam;
    char Sender[32];
    char Atom[32];
};
static_assert(sizeof(WireMessage) == 88);

// Serve always sends Result 0, and Send looks only at Magic.
struct WireReply {
    uint32_t Magic;
    uint32_t Reserved;
    int64_t Result;
};
static_assert(sizeof(WireReply) == 16);

// Closes its descriptor on every return path unless Release has handed the descriptor on.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : Value(fd) {}
    ~UniqueFd() {
        if (Value >= 0) ::close(Value);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int Get() const { return Value; }
    int Release() { return std::exchange(Value, -1); }

private:
    int Value;
};

// Stops at the first zero byte or after MaxEndpointName characters, whichever comes first, so a
// field without a terminator is still bounded.
std::string Bounded(const char (&field)[32]) {
    const auto end = std::find(field, field + MaxEndpointName, '\0');
    return std::string(field, end);
}

// Zero-fills the field first, so a short name ends in zeros; longer text is cut to MaxEndpointName
// bytes.
void Put(char (&field)[32], const std::string& text) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), std::min(text.size(), MaxEndpointName));
}

// The path needs room for its terminating zero, so a path as long as sun_path or longer gives
// nullopt.
std::optional<sockaddr_un> Address(const std::filesystem::path& folder, const std::string& name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (folder / name).string();
    if (path.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// SEQPACKET keeps record boundaries, so one recv yields exactly one record. Non-blocking, so that
// accept, connect and recv return at once instead of waiting.
int NewSocket() { return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// 0 connected, else the errno of a refused or missing endpoint.
int ConnectTo(int fd, const sockaddr_un& addr) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
    return errno;
}

} // namespace

// A leading dot rules out "." and ".." as file names, and the character set leaves no way to write
// a slash, so a name always stays inside the folder.
bool IsValidEndpointName(const std::string& name) {
    if (name.empty() || name.size() > MaxEndpointName || name[0] == '.') return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

MessageEndpoint::MessageEndpoint(std::string name, std::filesystem::path folder, int fd,
                                 int pollFd)
    : OwnName(std::move(name)), Dir(std::move(folder)), ListenFd(fd), PollFd(pollFd) {
    struct stat st {};
    // The inode lets the destructor tell this socket file apart from one bound later under the
    // same name.
    if (::stat((Dir / OwnName).c_str(), &st) == 0) SocketInode = st.st_ino;
}

std::unique_ptr<MessageEndpoint> MessageEndpoint::Listen(const std::string& name,
                                                         std::string& error,
                                                         std::filesystem::path folder) {
    if (!IsValidEndpointName(name)) {
        error = "bad endpoint name";
        return nullptr;
    }
    // An empty folder means the default directory from EndpointDirectory, which sets error itself
    // on failure.
    if (folder.empty()) {
        auto dir = EndpointDirectory(error);
        if (!dir) return nullptr;
        folder = *dir;
    }
    const auto addr = Address(folder, name);
    if (!addr) {
        error = (folder / name).string() + ": path too long for a socket";
        return nullptr;
    }
    UniqueFd fd(NewSocket());
    if (fd.Get() < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    auto bindIt = [&] {
        return ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
    };
    if (!bindIt()) {
        if (errno != EADDRINUSE) {
            error = (folder / name).string() + ": " + std::strerror(errno);
            return nullptr;
        }
        // Nobody answering on the file means its process died: take it over.
        UniqueFd probe(NewSocket());
        // ECONNREFUSED (file present, no listener) or ENOENT (file gone meanwhile) means the name
        // is free. A connection, or EAGAIN from a full backlog, means a live listener, so Listen
        // gives up.
        const int refused = ConnectTo(probe.Get(), *addr);
        if (refused != ECONNREFUSED && refused != ENOENT) {
            error = name + " is already listening";
            return nullptr;
        }
        ::unlink(addr->sun_path);
        if (!bindIt()) {
            error = (folder / name).string() + ": " + std::strerror(errno);
            return nullptr;
        }
    }
    ::chmod(addr->sun_path, 0600);
    if (::listen(fd.Get(), 16) != 0) {
        error = std::string("listen: ") + std::strerror(errno);
        ::unlink(addr->sun_path);
        return nullptr;
    }
    // One descriptor to watch for the listening socket and every connection kept.
    UniqueFd pollFd(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd.Get();
    // On failure the freshly bound file is unlinked so that no dead endpoint file remains.
    if (pollFd.Get() < 0 || ::epoll_ctl(pollFd.Get(), EPOLL_CTL_ADD, fd.Get(), &event) != 0) {
        error = std::string("epoll: ") + std::strerror(errno);
        ::unlink(addr->sun_path);
        return nullptr;
    }
    // The endpoint takes over both descriptors and closes them in its destructor.
    return std::unique_ptr<MessageEndpoint>(
        new MessageEndpoint(name, folder, fd.Release(), pollFd.Release()));
}

MessageEndpoint::~MessageEndpoint() {
    // Only our own socket file: a successor may have replaced it already.
    struct stat st {};
    const auto path = Dir / OwnName;
    if (::stat(path.c_str(), &st) == 0 && st.st_ino == SocketInode) ::unlink(path.c_str());
    // Every connection still waiting is closed without a reply.
    for (const Connection& c : Waiting) ::close(c.Fd);
    ::close(PollFd);
    ::close(ListenFd);
}

void MessageEndpoint::Drop(const Connection& connection) {
    ::epoll_ctl(PollFd, EPOLL_CTL_DEL, connection.Fd, nullptr);
    ::close(connection.Fd);
}

// Stops when accept fails, normally with EAGAIN once the backlog is empty, or after 64
// connections. A peer with a different user id, or one epoll will not take, is closed at once by
// UniqueFd. When 64 connections already wait, the oldest is dropped, and each new one gets
// ReadTimeout to deliver its record.
void MessageEndpoint::AcceptNew() {
    for (int i = 0; i < MaxAcceptedPerCall; ++i) {
        UniqueFd conn(::accept4(ListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (conn.Get() < 0) return;
        ucred cred{};
        socklen_t credLength = sizeof cred;
        if (::getsockopt(conn.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &credLength) != 0 ||
            cred.uid != ::geteuid())
            continue;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = conn.Get();
        if (::epoll_ctl(PollFd, EPOLL_CTL_ADD, conn.Get(), &event) != 0) continue;
        if (Waiting.size() >= MaxWaiting) {
            Drop(Waiting.front());
            Waiting.pop_front();
        }
        Waiting.push_back({conn.Release(), Clock::now() + ReadTimeout});
    }
}

int MessageEndpoint::ServePending() {
    AcceptNew();
    int served = 0;
    // Each connection kept is looked at once a round. A handler may serve
    // again from inside Send, so a connection leaves the queue before it runs.
    const auto now = Clock::now();
    // left is the queue length at the start, so a connection pushed back this round is not looked
    // at again; the empty check covers a nested Serve that has already drained the queue.
    for (std::size_t left = Waiting.size(); left > 0 && !Waiting.empty() &&
                                            served < MaxServedPerCall;
         --left) {
        const Connection c = Waiting.front();
        Waiting.pop_front();
        // One byte more than a message, so that an oversized record is seen as one.
        char buffer[sizeof(WireMessage) + 1];
        const ssize_t n = ::recv(c.Fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // A connection with nothing to read yet goes to the back until its deadline, judged
        // against the time taken once before the loop. After the deadline, on end of stream or on
        // any other error, it is closed.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) &&
            now < c.Deadline) {
            Waiting.push_back(c);
            continue;
        }
        ::epoll_ctl(PollFd, EPOLL_CTL_DEL, c.Fd, nullptr);
        UniqueFd conn(c.Fd);
        // Anything but exactly 88 bytes is closed without a reply: 0 bytes at hang-up, a short
        // record, or 89 bytes from an oversized one. The sender's Send then sees a hang-up and
        // returns false.
        if (n != static_cast<ssize_t>(sizeof(WireMessage))) continue;
        Serve(conn.Get(), buffer);
        ++served;
    }
    return served;
}

void MessageEndpoint::Serve(int fd, const void* record) {
    WireMessage wire{};
    std::memcpy(&wire, record, sizeof wire);
    if (wire.Magic != MessageMagic) return;

    Message message;
    message.Number = wire.Number;
    message.WParam = wire.WParam;
    message.LParam = wire.LParam;
    message.Sender = Bounded(wire.Sender);
    // A sender name that fails validation is cleared, so a handler cannot use it as an address.
    if (!IsValidEndpointName(message.Sender)) message.Sender.clear();
    message.Atom = Bounded(wire.Atom);
    std::optional<ScopedAtom> atom;
    if (!message.Atom.empty()) {
        atom.emplace(message.Atom);
        // The low 16 bits of LParam become the atom's number and the upper bits stay: LParam
        // 0x12340000 with atom 0xC001 becomes 0x1234C001. The atom lives until Serve returns.
        message.LParam = (message.LParam & ~uint64_t{0xFFFF}) | atom->Atom();
    }
    if (OnMessage) {
        // Depth stays raised for the handler's run; the Leave guard lowers it even if OnMessage
        // throws.
        ++Depth;
        struct Leave {
            int& D;
            ~Leave() { --D; }
        } leave{Depth};
        OnMessage(message);
    }
    // The reply goes out only after the handler returns, so the peer's Send does not come back
    // before the message is handled. MSG_NOSIGNAL avoids SIGPIPE when the sender has already given
    // up.
    const WireReply reply{ReplyMagic, 0, 0};
    ::send(fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::vector<uint8_t> MessageEndpoint::Record(const Message& message) const {
    WireMessage wire{};
    wire.Magic = MessageMagic;
    wire.Number = message.Number;
    wire.WParam = message.WParam;
    wire.LParam = message.LParam;
    // Sender always carries this endpoint's own name, whatever the message holds.
    Put(wire.Sender, OwnName);
    Put(wire.Atom, message.Atom);
    std::vector<uint8_t> bytes(sizeof wire);
    std::memcpy(bytes.data(), &wire, sizeof wire);
    return bytes;
}

// Returns false when the peer cannot be connected to, a full backlog included, or the whole record
// cannot be sent.
bool MessageEndpoint::Post(const std::string& to, const Message& message) {
    if (!IsValidEndpointName(to)) return false;
    const auto addr = Address(Dir, to);
    if (!addr) return false;
    UniqueFd conn(NewSocket());
    if (conn.Get() < 0 || ConnectTo(conn.Get(), *addr) != 0) return false;
    const auto record = Record(message);
    // The record stays queued for the receiver after we close our end.
    return ::send(conn.Get(), record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(record.size());
}

bool MessageEndpoint::Send(const std::string& to, const Message& message,
                           std::chrono::milliseconds timeout) {
    if (!IsValidEndpointName(to)) return false;
    // At the nesting limit nobody serves our own socket: a message to
    // ourselves (a forged Hello names us) could only wait out the time-out.
    if (to == OwnName && Depth >= MaxDepth) return false;
    const auto addr = Address(Dir, to);
    if (!addr) return false;
    const auto deadline = Clock::now() + timeout;
    UniqueFd conn(NewSocket());
    if (conn.Get() < 0) return false;
    for (;;) {
        const int result = ConnectTo(conn.Get(), *addr);
        if (result == 0) break;
        // A full backlog clears as the receiver works; anything else is a dead end.
        if (result != EAGAIN || Clock::now() >= deadline) return false;
        if (Depth < MaxDepth) ServePending();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto record = Record(message);
    if (::send(conn.Get(), record.data(), record.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(record.size()))
        return false;

    for (;;) {
        const int left = RemainingMs(deadline);
        if (left <= 0) return false;
        pollfd fds[2] = {{conn.Get(), POLLIN, 0}, {PollFd, POLLIN, 0}};
        // At the nesting limit only the reply socket is watched, so no deeper Serve starts.
        const nfds_t count = Depth < MaxDepth ? 2 : 1;
        const int ready = ::poll(fds, count, left);
        if (ready < 0 && errno != EINTR) return false;
        // A timeout or an EINTR loops back, and RemainingMs then ends the wait once the deadline
        // passes.
        if (ready <= 0) continue;
        // What the receiver sent us before its answer comes first: a handler
        // that answers a Hello with SendBuffer has it served before the Hello returns.
        if (count == 2 && (fds[1].revents & POLLIN)) ServePending();
        if (fds[0].revents & POLLIN) {
            WireReply reply{};
            const ssize_t n = ::recv(conn.Get(), &reply, sizeof reply, 0);
            return n == static_cast<ssize_t>(sizeof reply) && reply.Magic == ReplyMagic;
        }
        // A hang-up without a reply means the receiver closed the connection without handling the
        // record.
        if (fds[0].revents & (POLLHUP | POLLERR)) return false;
    }
}

bool EndpointAlive(const std::filesystem::path& folder, const std::string& name) {
    if (!IsValidEndpointName(name)) return false;
    const auto addr = Address(folder, name);
    if (!addr) return false;
    UniqueFd probe(NewSocket());
    const int result = ConnectTo(probe.Get(), *addr);
    // EAGAIN counts as alive because a full backlog proves that a listener exists.
    return result == 0 || result == EAGAIN;
}

int RemoveStaleEndpoints(const std::filesystem::path& folder, const std::string& prefix) {
    int removed = 0;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = item.path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string digits = name.substr(prefix.size());
        // At most nine digits always fits in a long, so stol cannot overflow.
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(digits));
        // A process of that number still runs (or is not ours to ask): it may
        // be starting to listen right now, so its file stays.
        if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        // lstat does not follow a symlink, and only a socket owned by this user is touched.
        if (::lstat(item.path().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        const auto addr = Address(folder, name);
        if (!addr) continue;
        UniqueFd probe(NewSocket());
        // Only a refused connection, meaning no listener, lets the file go.
        if (ConnectTo(probe.Get(), *addr) != ECONNREFUSED) continue;
        if (::unlink(item.path().c_str()) == 0) ++removed;
    }
    return removed;
}

// Keeps sockets whose names start with prefix and that answer a probe, returned in sorted order.
std::vector<std::string> LiveEndpoints(const std::filesystem::path& folder,
                                       const std::string& prefix) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = item.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && item.is_socket(ec) && EndpointAlive(folder, name))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace lodestrum::platform
