/*
 * Starts lodestrum-vcalc as a child process with pipes on its standard streams, and builds a job
 * rig whose channel factory wraps a real gray link or TiEmu link in a recording channel.
 * ByteCableRig's constructor copies the memory files into the far end's folder, makes Work the
 * current folder, installs the factory and calls StartFarEnd. StartFarEnd waits for the pty name
 * on the child's first output line, or for ProbeTiEmu to report Running. Each byte a write or read
 * completes is appended under the shared log's mutex, so the test thread can copy Put and Got
 * while a job runs.
 */
#include "CableSupport.h"

#include "platform/GrayLink.h"
#include "platform/TiEmuLink.h"
#include "transfers/Transfers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace lodestrum::testkit {

using namespace std::chrono;

std::string VcalcPath() { return LODESTRUM_VCALC; }

// If either pipe fails, Child, Input and Output stay -1, so Signal and Wait then do nothing and
// Command's write fails.
FarEndProcess::FarEndProcess(std::vector<std::string> args, std::vector<std::string> environment) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    // argv points into the strings of args, which outlive execv.
    args.insert(args.begin(), VcalcPath());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child = ::fork();
    // The dup2 copies do not carry close-on-exec, so only standard input and output reach the
    // program. putenv keeps pointers into the child's copy of environment, which stays alive until
    // execv. Exit code 127 means execv failed.
    if (Child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        for (auto& e : environment) ::putenv(e.data());
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    Input = in[1];
    Output = out[0];
}

// Asks politely first, then kills after 5 s; Wait sets Child to -1 once it has reaped the process,
// which ends the second attempt.
FarEndProcess::~FarEndProcess() {
    if (Child > 0) {
        ::kill(Child, SIGTERM);
        if (Wait(seconds(5)) < 0 && Child > 0) {
            ::kill(Child, SIGKILL);
            Wait(seconds(5));
        }
    }
    if (Input >= 0) ::close(Input);
    if (Output >= 0) ::close(Output);
}

// Reads one byte at a time in 50 ms poll slices so the deadline is checked often; end of file, a
// read error or the deadline gives "" and drops any partial line.
std::string FarEndProcess::FirstLine(milliseconds timeout) {
    std::string line;
    const auto deadline = steady_clock::now() + timeout;
    while (steady_clock::now() < deadline) {
        pollfd p{Output, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char c;
        if (::read(Output, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return {};
}

bool FarEndProcess::Command(const std::string& line) {
    const std::string text = line + "\n";
    return ::write(Input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void FarEndProcess::Signal(int number) {
    if (Child > 0) ::kill(Child, number);
}

// Returns waitpid's raw status, not the exit code; the child is polled every 5 ms without
// blocking.
int FarEndProcess::Wait(milliseconds timeout) {
    if (Child <= 0) return -1;
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(Child, &status, WNOHANG);
        if (r == Child) {
            Child = -1;
            return status;
        }
        if (steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

// Only bytes that reached Io::Done are logged, so time-outs and failures leave no trace in Put or
// Got.
platform::ByteChannel::Io RecordingChannel::Write(uint8_t value, milliseconds slice) {
    const auto io = Inner->Write(value, slice);
    if (io == Io::Done) {
        std::lock_guard lock(Bytes->Mutex);
        Bytes->Put.push_back(value);
    }
    return io;
}

platform::ByteChannel::Io RecordingChannel::Read(uint8_t& value, milliseconds slice) {
    const auto io = Inner->Read(value, slice);
    if (io == Io::Done) {
        std::lock_guard lock(Bytes->Mutex);
        Bytes->Got.push_back(value);
    }
    return io;
}

const char* FarKindName(FarKind kind) { return kind == FarKind::Gray ? "Gray" : "TiEmu"; }

ByteCableRig::ByteCableRig(FarKind kind, const std::string& model,
                           const std::vector<std::filesystem::path>& memoryFiles,
                           std::vector<std::string> moreArgs)
    : Kind(kind), Model(model), MoreArgs(std::move(moreArgs)),
      Previous(std::filesystem::current_path()) {
    for (const auto& file : memoryFiles)
        std::filesystem::copy_file(file, Memory.Path() / file.filename());
    // The destructor restores Previous, so relative names that jobs write land in Work only while
    // the rig lives.
    std::filesystem::current_path(Work.Path());
    Rig.Transfers = transfers::DefaultTransfers();
    Rig.Settings.Cable.Kind = kind == FarKind::Gray ? engine::CableKind::Gray
                                                     : engine::CableKind::TiEmu;
    // Each job's open builds a fresh link wrapped around the same Bytes log, so bytes pile up
    // across jobs until ClearBytes.
    Rig.Env.OpenChannel = [this](const engine::CableChoice& choice)
        -> std::unique_ptr<platform::ByteChannel> {
        std::unique_ptr<platform::ByteChannel> inner;
        if (choice.Kind == engine::CableKind::Gray)
            inner = std::make_unique<platform::GrayLink>(choice.Device);
        else
            inner = std::make_unique<platform::TiEmuLink>(TiEmuDir.Path().string());
        return std::make_unique<RecordingChannel>(std::move(inner), Bytes);
    };
    StartFarEnd();
}

ByteCableRig::~ByteCableRig() {
    Rig.Host.RunOnWindowThread([] {});
    Far.reset();
    std::error_code ec;
    std::filesystem::current_path(Previous, ec);
}

bool ByteCableRig::StartFarEnd() {
    // Resetting first lets the old process's destructor end it before a new one binds the same
    // folder.
    Far.reset();
    std::vector<std::string> args = {"--model", Model, "--dir", Memory.Path().string()};
    if (Kind == FarKind::Gray) {
        args.insert(args.end(), {"--serial", "pty"});
    } else {
        args.push_back("--tiemu");
    }
    args.insert(args.end(), MoreArgs.begin(), MoreArgs.end());
    // Only a value starting with '1' turns logging on.
    if (const char* log = std::getenv("LODESTRUM_SIM_LOG"); log && *log == '1')
        args.push_back("--log");
    Far = std::make_unique<FarEndProcess>(
        args, std::vector<std::string>{"LODESTRUM_TIEMU_DIR=" + TiEmuDir.Path().string()});
    Up = false;
    if (Kind == FarKind::Gray) {
        Device = Far->FirstLine();
        Rig.Settings.Cable.Device = Device;
        Up = !Device.empty();
    } else {
        const auto deadline = steady_clock::now() + seconds(10);
        while (!Up && steady_clock::now() < deadline) {
            Up = platform::ProbeTiEmu(TiEmuDir.Path().string()) == platform::TiEmuState::Running;
            if (!Up) std::this_thread::sleep_for(milliseconds(10));
        }
    }
    return Up;
}

engine::TTransThread* ByteCableRig::Start(uint8_t op, const std::string& fileName) {
    // Jobs counts starts, so after the second Start WaitEnded waits for the second job to end.
    ++Jobs;
    return Rig.Start(op, fileName);
}

bool ByteCableRig::WaitEnded(milliseconds timeout) { return Rig.WaitEnded(Jobs, timeout); }

std::vector<uint8_t> ByteCableRig::Put() {
    std::lock_guard lock(Bytes->Mutex);
    return Bytes->Put;
}

std::vector<uint8_t> ByteCableRig::Got() {
    std::lock_guard lock(Bytes->Mutex);
    return Bytes->Got;
}

void ByteCableRig::ClearBytes() {
    std::lock_guard lock(Bytes->Mutex);
    Bytes->Put.clear();
    Bytes->Got.clear();
}

} // namespace lodestrum::testkit
