#include "FuzzSupport.h"

#include "transfers/Transfers.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace lodestrum::fuzz {

bool ScriptedLink::RingHasData() {
    if (Position < Incoming.size()) return true;
    if (auto* job = Job.load()) job->Terminate();
    return false;
}

void FuzzHost::Post(std::function<void()> fn) { Queue.push_back(std::move(fn)); }

std::optional<std::string> FuzzHost::AskSaveFileName(const engine::SaveDialogRequest&) {
    if (SaveName.empty()) return std::nullopt;
    return SaveName;
}

void FuzzHost::ShowScreenImage(const engine::MonoImage& image) {
    // Touch every byte, so a size that disagrees with the bits shows up.
    volatile uint8_t sink = 0;
    for (uint8_t b : image.Bits)
        sink = sink ^ b;
    (void)sink;
}

void FuzzHost::RunCompletion() {
    // A job that returned without posting its end would never be deleted.
    if (Queue.empty()) std::abort();
    std::vector<std::function<void()>> work;
    work.swap(Queue);
    for (auto& fn : work)
        fn();
}

namespace {
void NoPause(int) {}
// A clock that stands still: an input runs the same however busy the machine
// is, and the end of a job waits for the script to run out, not for 50 ms.
uint32_t NoTime() { return 0; }

// A send's replies are written for the longest file; what a shorter one left
// unread would be drained byte by byte by the end of the job, a sixth of
// each input's time. The send's end ends the script instead.
ScriptedLink* Running = nullptr;
void SendThenHangUp(engine::TTransThread& job) {
    transfers::DefaultTransfers().SendFile(job);
    if (Running) Running->HangUp();
}
const engine::TransferSet& FuzzTransfers() {
    static const engine::TransferSet set = [] {
        engine::TransferSet t = transfers::DefaultTransfers();
        t.SendFile = &SendThenHangUp;
        return t;
    }();
    return set;
}
const std::string* LeftAtExit = nullptr;
} // namespace

void RunJob(uint8_t op, const std::string& fileName, const engine::JobSettings& settings,
            uint8_t calcType, std::span<const uint8_t> incoming, FuzzHost& host) {
    ScriptedLink link(incoming);
    engine::LinkEnvironment env;
    env.Virtual = &link;
    env.Transfers = &FuzzTransfers();
    env.Sleep = &NoPause;
    env.Ticks = &NoTime;
    engine::JobSettings s = settings;
    s.UseVirtualLink = true;
    std::atomic<uint8_t> type{calcType};
    // On this thread: a worker per input would cap the rate at a few hundred.
    auto* job = engine::TTransThread::CreateOnCallingThread(fileName, op, s, env, host, type);
    link.Attach(job);
    Running = &link;
    job->RunHere();
    Running = nullptr;
    host.RunCompletion();
}

const std::string& WorkFolder() {
    static const std::string folder = [] {
        // In memory where there is such a folder: received files are saved
        // with a flush to disk, which would otherwise be most of each input.
        std::error_code ec;
        const std::filesystem::path shm = "/dev/shm";
        const std::filesystem::path base = ::access(shm.c_str(), W_OK | X_OK) == 0
                                               ? shm
                                               : std::filesystem::temp_directory_path(ec);
        std::string pattern = (base / "lodestrum-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        if (::chdir(pattern.c_str()) != 0) throw std::runtime_error("chdir failed");
        // Gone at the end of a run; a crash leaves it for a look. A copy
        // that outlives the static, which goes first.
        LeftAtExit = new std::string(pattern);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(*LeftAtExit, ec);
        });
        return pattern;
    }();
    return folder;
}

void EmptyWorkFolder() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(WorkFolder(), ec))
        std::filesystem::remove_all(entry.path(), ec);
}

} // namespace lodestrum::fuzz
