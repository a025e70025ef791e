// The 64 KB FLASH application of the virtual-link benchmark sent over the
// byte cables, with lodestrum-vcalc in a process of its own at the far end:
// a gray link on a pseudo-terminal (which carries bytes at once, whatever the
// 9600 baud asked for: a real gray cable stops at 960 B/s) and TiEmu's FIFOs.
// The ratio to the virtual link's rate of the same run is printed as
// tiemu_send_64k_vs_vlink.
#include "Metrics.h"
#include "Payloads.h"
#include "platform/GrayLink.h"
#include "platform/TiEmuLink.h"
#include "support/JobRig.h"
#include "support/TempDir.h"
#include "transfers/Transfers.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

// Declared here because posix_spawn in Spawn passes this process's environment, including
// LODESTRUM_TIEMU_DIR while it is set, on to lodestrum-vcalc.
extern char** environ;

using namespace lodestrum;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// 65536 bytes: the data size of the generated application image, and the numerator of the rate
// SendOver returns.
constexpr std::size_t DataBytes = 64 * 1024;

// Finds lodestrum-vcalc from this executable's own path, two folders up and then bin:
// /x/build/bench/CableBench gives /x/build/bin/lodestrum-vcalc.
std::string Vcalc() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink writes no terminator, hence the size minus one; on failure (-1) the buffer becomes
    // empty and the path ends up relative, "bin/lodestrum-vcalc".
    self[n > 0 ? n : 0] = '\0';
    return (fs::path(self).parent_path().parent_path() / "bin" / "lodestrum-vcalc").string();
}

// The calculator's memory folder gains a file once the application has landed in it.
bool Empty(const fs::path& folder) { return fs::is_empty(folder); }

// Starts lodestrum-vcalc with args; its standard output is *out.
pid_t Spawn(std::vector<std::string> args, int* out) {
    // The child's standard output is the pipe's write end and its copy of the read end is closed.
    // The parent then closes its write end, so reads from *out see end of file once the child
    // exits. On pipe failure *out is left untouched; on spawn failure it still holds the read end.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    // The program path is both argv[0] and the file posix_spawn runs.
    args.insert(args.begin(), Vcalc());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    if (::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) child = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    *out = pipeFds[0];
    return child;
}

// Reads one byte at a time until a newline, end of file, an error or a 10 s deadline. The 50 ms
// poll lets the deadline be checked while the child is silent. It returns whatever was read, empty
// if nothing was.
std::string FirstLine(int fd) {
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    return line;
}

// Bytes of data per second, 0 when the transfer did not complete.
double SendOver(engine::CableKind kind) {
    // memory is the calculator's storage, work holds the image to send, and tiemu is the folder
    // for TiEmu's FIFOs.
    testkit::TempDir memory, work, tiemu;
    const auto path = work.Write("bench.89k", bench::FlashApplicationImage(DataBytes));
    ::setenv("LODESTRUM_TIEMU_DIR", tiemu.Path().c_str(), 1);
    int out = -1;
    std::vector<std::string> args = {"--model", "89", "--dir", memory.Path().string()};
    if (kind == engine::CableKind::Gray)
        args.insert(args.end(), {"--serial", "pty"});
    else
        args.push_back("--tiemu");
    const pid_t child = Spawn(args, &out);
    ::unsetenv("LODESTRUM_TIEMU_DIR");
    // A rate of 0 makes the benchmark skip with an error.
    if (child < 0) return 0;
    double rate = 0;
    // Device stays empty for TiEmu; the gray case fills it with the pty name the child prints
    // first.
    engine::CableChoice choice{kind, {}};
    bool up = false;
    if (kind == engine::CableKind::Gray) {
        choice.Device = FirstLine(out);
        up = !choice.Device.empty();
    } else {
        // Up to 500 × 10 ms, about 5 s, for the emulator to report Running.
        for (int i = 0; i < 500 && !up; ++i) {
            up = platform::ProbeTiEmu(tiemu.Path().string()) == platform::TiEmuState::Running;
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (up) {
        testkit::JobRig rig;
        rig.Env.Transfers = &transfers::DefaultTransfers();
        rig.Settings.Cable = choice;
        const std::string folder = tiemu.Path().string();
        rig.Env.OpenChannel = [folder](const engine::CableChoice& c)
            -> std::unique_ptr<platform::ByteChannel> {
            if (c.Kind == engine::CableKind::Gray)
                return std::make_unique<platform::GrayLink>(c.Device);
            return std::make_unique<platform::TiEmuLink>(folder);
        };
        rig.CalcType = 8;
        rig.Host.QueueYesNo(true);
        const auto start = Clock::now();
        rig.Start(engine::OpSendSingle, path.string());
        // One ended job within 5 minutes; seconds is taken before the memory polling, so that wait
        // is not counted.
        if (rig.WaitEnded(1, std::chrono::minutes(5))) {
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            // Up to 100 × 20 ms, 2 s, for the file to appear. Example: 65536 bytes in 0.5 s gives
            // 131072 B/s.
            for (int i = 0; i < 100 && Empty(memory.Path()); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!Empty(memory.Path())) rate = DataBytes / seconds;
        }
    }
    ::kill(child, SIGTERM);
    for (int i = 0; i < 500 && ::waitpid(child, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(out);
    return rate;
}

void BM_SendFlashOverByteCables(benchmark::State& state) {
    for (auto _ : state) {
        // Both cables run in the one iteration; if either returns zero, nothing is recorded.
        const double gray = SendOver(engine::CableKind::Gray);
        const double tiemu = SendOver(engine::CableKind::TiEmu);
        if (gray == 0 || tiemu == 0) {
            state.SkipWithError("a transfer did not complete");
            return;
        }
        state.counters["gray_bytes_per_second"] = gray;
        state.counters["tiemu_bytes_per_second"] = tiemu;
        bench::Record("gray_pty_send_64k_rate", gray, "B/s");
        bench::Record("tiemu_send_64k_rate", tiemu, "B/s");
    }
}

BENCHMARK(BM_SendFlashOverByteCables)->Iterations(1)->Unit(benchmark::kMillisecond);

// Registered during static initialization. The ratio is added only when both rates exist and the
// virtual link's is positive: 20000 over 40000 gives 0.5x.
const bool Registered = [] {
    bench::AddFinisher([](std::map<std::string, bench::Metric>& metrics) {
        const auto vlink = metrics.find("vlink_send_flash_64k_rate");
        const auto tiemu = metrics.find("tiemu_send_64k_rate");
        if (vlink != metrics.end() && tiemu != metrics.end() && vlink->second.Value > 0)
            metrics["tiemu_send_64k_vs_vlink"] = {tiemu->second.Value / vlink->second.Value, "x"};
    });
    return true;
}();

} // namespace
