// What hostile or oversized input costs: reading a settings file just under
// its 4 MB limit, and how late the window answers the emulator while another
// process floods its endpoint with connections that never say anything.
#include "Metrics.h"
#include "engine/VirtualLink.h"
#include "platform/MessageEndpoint.h"
#include "platform/SettingsStore.h"
#include "support/TempDir.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

using namespace lodestrum;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a registry-style text of dword values just under 4 MiB and times only SettingsStore::Open
// on it. File writing and store construction stay outside the timing.
void BM_SettingsFileAtTheLimit(benchmark::State& state) {
    testkit::TempDir dir;
    const auto path = dir.Path() / "Lodestrum 3.0.reg";
    std::string text = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Quarrendale\\Lodestrum 3.0]\n";
    int values = 0;
    // Each line is 31 bytes, so stopping at the first size of at least 4 MiB − 64 leaves the text
    // under 4 MiB.
    while (text.size() < 4 * 1024 * 1024 - 64) {
        char line[64];
        std::snprintf(line, sizeof line, "\"Value %07d\"=dword:%08x\n", values, values);
        text += line;
        ++values;
    }
    std::ofstream(path, std::ios::binary) << text;
    double seconds = 0;
    for (auto _ : state) {
        platform::SettingsStore store(path.string());
        std::string error;
        const auto start = Clock::now();
        // A failed Open skips with its error, but seconds is still measured and recorded.
        if (!store.Open(error)) state.SkipWithError(error.c_str());
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    bench::Record("settings_read_4mb_seconds", seconds, "s");
    bench::Record("settings_read_4mb_values", values, "values");
}

// Opens a non-blocking SOCK_SEQPACKET connection to the endpoint path and never sends anything on
// it. Returns the descriptor, or -1 when connect fails.
int ConnectQuietly(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void BM_AnswerUnderASilentFlood(benchmark::State& state) {
    testkit::TempDir dir;
    engine::VirtualLinkOptions options;
    // The pid in the prefix keeps runs in separate processes from sharing names.
    options.RingPrefix = "lb flood " + std::to_string(::getpid()) + " ";
    options.EndpointFolder = dir.Path();
    options.MutexFolder = dir.Path();
    engine::VirtualLink link(options);
    std::string error;
    if (!link.Start(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // The emulator side sends to the link's window from the same folder the link uses.
    auto emulator = platform::MessageEndpoint::Listen("TEmuWnd", error, dir.Path());
    // Incoming messages are ignored; only how quickly each Send returns is measured.
    link.SetDispatcher([](const platform::Message&) {});
    std::atomic<bool> quit{false};
    // Serves the link whenever its descriptor is readable. The 10 ms poll lets the thread notice
    // quit without a message arriving.
    std::thread window([&] {
        while (!quit) {
            pollfd p{link.MessageFd(), POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) link.ServeMessages();
        }
    });
    // Opens a silent connection every 100 µs and keeps at most 500 open by closing the oldest. All
    // remaining connections are closed at quit.
    std::thread flood([&] {
        std::vector<int> open;
        while (!quit) {
            const int fd = ConnectQuietly(dir.Path() / link.WindowName());
            if (fd >= 0) open.push_back(fd);
            if (open.size() > 500) {
                ::close(open.front());
                open.erase(open.begin());
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        for (int fd : open)
            ::close(fd);
    });
    Clock::duration slowest{};
    int answered = 0;
    for (auto _ : state) {
        platform::Message m;
        m.Number = platform::LinkMessage::EnableLink;
        // 200 sends per iteration. slowest is the longest single Send, answered the count that
        // returned true; it stays 0 if Listen failed.
        for (int i = 0; i < 200; ++i) {
            const auto start = Clock::now();
            answered += emulator && emulator->Send(link.WindowName(), m);
            slowest = std::max(slowest, Clock::now() - start);
        }
    }
    // Set before the joins, so that both loops end.
    quit = true;
    flood.join();
    window.join();
    bench::Record("vlink_answer_under_flood_slowest_ms",
                  std::chrono::duration<double, std::milli>(slowest).count(), "ms");
    bench::Record("vlink_answer_under_flood_answered", answered, "messages");
}

} // namespace

// One iteration each, as every run builds its own files, link and threads.
BENCHMARK(BM_SettingsFileAtTheLimit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnswerUnderASilentFlood)->Iterations(1)->Unit(benchmark::kMillisecond);
