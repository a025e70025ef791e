#include "FuzzSupport.h"

#include "ExampleFiles.h"
#include "transfers/SilentLink.h"
#include "transfers/Transfers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

FarStep CableScript::NextRead(std::size_t room) {
    for (;;) {
        if (!Chunk.empty()) {
            const std::size_t n = std::min(room, Chunk.size());
            FarStep step{FarEvent::Bytes, Chunk.first(n)};
            Chunk = Chunk.subspan(n);
            return step;
        }
        if (At >= Records.size()) {
            if (Job) Job->Terminate();
            return {};
        }
        const uint8_t h = Records[At++];
        if (h <= 0xE0) {
            std::size_t length = h + 1u;
            if (h == 0xE0) {
                length = 0;
                for (int i = 0; i < 2 && At < Records.size(); ++i)
                    length |= std::size_t{Records[At++]} << (8 * i);
            }
            length = std::min(length, Records.size() - At);
            Chunk = Records.subspan(At, length);
            At += length;
            continue; // an empty record of bytes is no step
        }
        if (h < 0xE8) return {static_cast<FarEvent>(h & 7)};
        if (h == 0xE8 && At < Records.size()) ++At; // a write's count
        return {};
    }
}

FarStep CableScript::NextWrite() {
    if (!Chunk.empty() || At >= Records.size()) return {FarEvent::Bytes};
    const uint8_t h = Records[At];
    if (h < 0xE8 || h > 0xEF) return {FarEvent::Bytes};
    ++At;
    if (h != 0xE8) return {static_cast<FarEvent>(h & 7)};
    FarStep step{FarEvent::Partial};
    if (At < Records.size()) step.Count = Records[At++];
    return step;
}

void RunCableJob(uint8_t a, uint8_t b, engine::CableKind kind,
                 const std::function<std::unique_ptr<platform::ByteChannel>()>& open,
                 CableScript& script) {
    using namespace engine;
    static const uint8_t ops[] = {OpReceiveVariables, OpReceiveGroup, OpCaptureScreen,
                                  OpSendSingle,       OpSendSeries,   OpCloseSeries,
                                  OpTask,             OpTask};
    static const uint8_t types[] = {2, 3, 5, 6, 8, 9, 0, 0x73};
    // A listing or a request needs a model that has one.
    static const uint8_t silentTypes[] = {2, 3, 5, 6, 8, 9, 3, 8};
    static const auto examples = examples::ExampleFiles();
    const std::string& folder = WorkFolder();
    const unsigned which = a & 7;
    const uint8_t op = ops[which];
    const uint8_t calcType = (which >= 6 ? silentTypes : types)[(a >> 3) & 7];
    JobSettings settings;
    settings.Cable.Kind = kind;
    settings.TI86FourParts = b & 0x08;
    settings.TI89ClipScreen = b & 0x10;
    settings.TI89SaveAs92Plus = b & 0x20;
    settings.TI89NoFolderName = b & 0x40;
    settings.TI89SendToFolder = b & 0x80;
    std::string file;
    if (op == OpReceiveGroup) file = folder + "/group";
    if (op == OpSendSingle || op == OpSendSeries) {
        const auto& example = examples[((b & 7) | ((a >> 4) & 8)) % examples.size()];
        file = folder + "/" + example.Name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(example.Bytes.data()),
                  static_cast<std::streamsize>(example.Bytes.size()));
    }
    if (op == OpTask) {
        using Kind = transfers::SilentTask::Kind;
        auto task = std::make_shared<transfers::SilentTask>(which == 7 ? Kind::Get : Kind::List);
        if (which == 7) {
            if (b & 0x20)
                task->All = true;
            else
                task->Names = {calcType >= 8 ? "main/x" : "A"};
            if (b & 0x40) task->GroupFile = folder + "/group";
            task->Directory = folder;
        }
        settings.Task = task;
    }
    FuzzHost host;
    host.Answer = a & 0x40;
    host.SaveName = (a & 0x80) ? "chosen.8xg" : "";
    LinkEnvironment env;
    env.Transfers = &transfers::DefaultTransfers();
    env.Sleep = &NoPause;
    env.Ticks = &NoTime;
    env.OpenChannel = [&open](const CableChoice&) { return open(); };
    std::atomic<uint8_t> type{calcType};
    auto* job = TTransThread::CreateOnCallingThread(file, op, settings, env, host, type);
    script.Attach(job);
    job->RunHere();
    script.Attach(nullptr);
    host.RunCompletion();
    // A received file is whole or absent: what was cut off leaves no piece.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) {
            std::fprintf(stderr, "a piece of a file was left: %s\n", name.c_str());
            std::abort();
        }
    }
    EmptyWorkFolder();
}

void IsolateSharedMemory() {
    const std::string space = "lodestrum-fuzz-" + std::to_string(::getpid()) + "-";
    ::setenv("LODESTRUM_SHM_NAMESPACE", space.c_str(), 1);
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
