/*
 * Runs transfer jobs for the command-line program on its main thread and answers the jobs' calls.
 * Other threads hand work to that thread through Post, which queues a function and bumps an
 * eventfd. RunQueueUntil runs the queue, then sleeps in poll on the eventfd, an optional signalfd
 * and one watched descriptor, until the job's end callback sets its flag. A signal or RequestStop
 * sets Stop, which terminates the current job once and makes every later question return no
 * answer. Questions about existing files are settled by the AnswerMode and ExistingMode given at
 * construction, or asked on the terminal when one can ask.
 */
#include "cli/CliHost.h"

#include "cli/Messages.h"
#include "cli/Report.h"
#include "transfers/Messages.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lodestrum::cli {

using engine::JobOutcome;
using engine::TTransThread;

namespace {

// The receive job's question before it writes over a file of the automatic name.
bool IsReplaceQuestion(const std::string& text) {
    // Only text that starts with "Replace " and also contains the other-name hint counts, so other
    // yes/no questions are never treated as overwrite prompts.
    return text.rfind("Replace ", 0) == 0 &&
           text.find("?\nPress No to choose another name.") != std::string::npos;
}

std::string Absolute(const std::string& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    // If the path cannot be made absolute, it is returned unchanged; otherwise it is normalized,
    // so "a/../b.8xp" run from /tmp becomes "/tmp/b.8xp".
    return ec ? path : absolute.lexically_normal().string();
}

// Why a file cannot be opened for reading, asked of the system again after the job failed.
std::string OpenFailure(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO or a device; if the open fails, its error
    // text is the reason.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::strerror(errno);
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    // info starts zeroed, so when fstat fails, st_mode is 0 and the reason given is "not a regular
    // file".
    if (!regular) return S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    return "it could not be read";
}

// Why a file cannot be created or replaced there, asked of the system with a probe file.
std::string CreateFailure(const std::string& path) {
    const std::filesystem::path target(path);
    // An existing file that is not writable is explained by the errno that access sets.
    if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0)
        return std::strerror(errno);
    const auto folder = target.has_parent_path() ? target.parent_path() : ".";
    // The process id in the probe name keeps concurrent runs apart, and O_EXCL makes an existing
    // name fail rather than be reused.
    const std::string probe = (folder / (".lodestrum-probe-" + std::to_string(::getpid()))).string();
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    ::unlink(probe.c_str());
    // The folder accepted a new file, so permissions do not explain the failure and a general
    // reason is given.
    return "the file system refused it";
}

} // namespace

bool PathExists(const std::string& path) {
    struct stat info {};
    // lstat counts a dangling symbolic link as existing, so a name held by one is never picked as
    // free.
    return ::lstat(path.c_str(), &info) == 0;
}

// The constructing thread is taken as the main thread; WakeFd is -1 if eventfd fails, which the
// destructor checks before closing it.
CliHost::CliHost(Console& console, AnswerMode answers, ExistingMode existing, int signalFd)
    : Out(console), Answers(answers), Existing(existing), SignalFd(signalFd),
      WakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), MainThread(std::this_thread::get_id()) {}

CliHost::~CliHost() {
    if (WakeFd >= 0) ::close(WakeFd);
}

void CliHost::Post(std::function<void()> fn) {
    {
        std::lock_guard lock(Mutex);
        Queue.push_back(std::move(fn));
    }
    const uint64_t one = 1;
    // Each write adds one to the eventfd counter, which wakes a poll in Wait; the result is
    // ignored.
    [[maybe_unused]] const auto n = ::write(WakeFd, &one, sizeof one);
}

void CliHost::Synchronize(const std::function<void()>& fn) {
    // On the main thread the function runs at once, since waiting for a future that only this same
    // thread could fulfil would never end.
    if (std::this_thread::get_id() == MainThread) {
        fn();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing by reference holds because this thread blocks on finished until the queued lambda
    // has run.
    Post([&] {
        fn();
        done.set_value();
    });
    finished.wait();
}

void CliHost::RequestStop() {
    Stop.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(WakeFd, &one, sizeof one);
}

void CliHost::Watch(int fd, std::function<void()> serve) {
    WatchedFd = fd;
    ServeWatched = std::move(serve);
}

void CliHost::ServeIfReadable() {
    if (WatchedFd < 0) return;
    pollfd p{WatchedFd, POLLIN, 0};
    // A zero timeout checks for readiness without waiting.
    if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) ServeWatched();
}

bool CliHost::DrainWakeUps() {
    ServeIfReadable();
    uint64_t count = 0;
    // Reads until the non-blocking eventfd reports empty; one drain serves every Post made since
    // the last one.
    while (::read(WakeFd, &count, sizeof count) > 0) {
    }
    if (SignalFd >= 0) {
        signalfd_siginfo info{};
        // Each pending signal record becomes a RequestStop.
        while (::read(SignalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            RequestStop();
    }
    return Stop.load();
}

void CliHost::Wait() {
    pollfd fds[3];
    nfds_t count = 0;
    for (int fd : {WakeFd, SignalFd, WatchedFd})
        if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
    // The wait has no timeout; an EINTR still drains, while any other poll error returns without
    // draining and the caller's loop polls again.
    if (::poll(fds, count, -1) < 0 && errno != EINTR) return;
    DrainWakeUps();
}

void CliHost::RunQueueUntil(const std::function<bool()>& finished) {
    for (;;) {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(Mutex);
                // The lock is held only while taking one function, so that function can itself
                // call Post without deadlocking.
                if (Queue.empty()) break;
                fn = std::move(Queue.front());
                Queue.pop_front();
            }
            fn();
            // Finishing is checked after every function, so functions queued after the job ends
            // stay queued for the next run.
            if (finished()) return;
        }
        // StopTold makes the note and the Terminate happen once per host, even though this loop
        // repeats.
        if (Stop.load() && !StopTold) {
            StopTold = true;
            Out.Note(text::Stopping());
            if (Current) Current->Terminate();
        }
        Wait();
    }
}

JobOutcome CliHost::RunJob(const std::string& path, uint8_t op, const engine::JobSettings& settings,
                           const engine::LinkEnvironment& environment,
                           std::atomic<uint8_t>& calcType) {
    bool ended = false;
    // Per-job results are reset before the job exists, because JobEnded and the end callback write
    // them during the run.
    Outcome = JobOutcome::Done;
    Code = 0;
    Report = {};
    JobStart = std::chrono::steady_clock::now();
    Current = TTransThread::Create(path, op, settings, environment, *this, calcType,
                                   [this, &ended](TTransThread& job) {
                                       Report.FileName = job.FileName;
                                       Report.RefusedName = job.OutcomeName;
                                       Report.FilesWritten = job.FilesWritten;
                                       Report.Seconds = std::chrono::duration<double>(
                                                            std::chrono::steady_clock::now() -
                                                            JobStart)
                                                            .count();
                                       Current = nullptr;
                                       ended = true;
                                   });
    // A stop requested before this job was created is passed on at once, because StopTold may
    // already be set from an earlier job.
    if (Stop.load()) Current->Terminate();
    RunQueueUntil([&] { return ended; });
    Out.Progress(0);
    return Outcome;
}

void CliHost::ShowStatus(const std::string& text) { Out.Status(text); }

void CliHost::ShowCalcType(uint8_t, const std::string&) {}

void CliHost::ShowProgress(int percent) {
    // The job's percentage restarts with every part or FLASH block; the bytes that crossed
    // the link count the whole job.
    if (!Current) {
        Out.Progress(percent);
        return;
    }
    const uint64_t done = Current->BytesMoved.load(std::memory_order_relaxed);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - JobStart).count();
    // The figure comes from bytes moved against Expected: 500 of 2000 bytes shows 25%, and the
    // result is capped at 100. When Expected is 0, the job's own percentage is used.
    const int shown =
        Expected ? static_cast<int>(std::min<uint64_t>(100, done * 100 / Expected)) : percent;
    // Nothing is shown before the first byte moves, and a job that has moved bytes shows at least
    // 1%.
    if (shown <= 0 && done == 0) return;
    Out.Progress(std::max(shown, 1), ProgressFigures(done, Expected, seconds));
}

std::string CliHost::Explained(const std::string& text) const {
    if (!Current || Current->FileName.empty()) return text;
    const std::string& path = Current->FileName;
    // Only the current job's open and create failures get the absolute path and a reason asked
    // anew of the system; every other text passes through unchanged.
    if (text == transfers::text::UnableToOpen)
        return text::WithPathAndReason(text, Absolute(path), OpenFailure(path));
    if (text == transfers::text::UnableToCreateFile ||
        text == transfers::text::UnableToCreate + path) {
        return text::WithPathAndReason("Unable to create", Absolute(path), CreateFailure(path));
    }
    return text;
}

void CliHost::ShowError(const std::string& title, const std::string& text) {
    ErrorReported = true;
    Out.Box(title, Explained(text));
}

Interruption CliHost::ForQuestions() {
    Interruption i;
    i.Fds.push_back(WakeFd);
    // Descriptors that are -1 are left out, so the question waits only on real ones.
    if (SignalFd >= 0) i.Fds.push_back(SignalFd);
    if (WatchedFd >= 0) i.Fds.push_back(WatchedFd);
    // Stopped drains the same wake-ups Wait would, so a signal during a question sets Stop and
    // ends the question.
    i.Stopped = [this] { return DrainWakeUps(); };
    return i;
}

std::optional<bool> CliHost::Decide(const std::string& title, const std::string& question) {
    // Once a stop is requested, questions get no answer.
    if (Stop.load()) return std::nullopt;
    if (Answers != AnswerMode::Ask) {
        const bool yes = Answers == AnswerMode::Yes;
        Out.Note(text::Answered(question, yes));
        return yes;
    }
    if (Out.CanAsk()) return Out.AskYesNo(question, ForQuestions());
    // Refused records that an answer was needed but nobody could give one.
    Refused = true;
    Out.Error(text::NoTerminal(title));
    return std::nullopt;
}

bool CliHost::AskYesNo(const std::string& title, const std::string& text, engine::MessageIcon) {
    // Overwrite questions follow ExistingMode first; every other question follows AnswerMode.
    if (IsReplaceQuestion(text) && Existing != ExistingMode::Ask) {
        const bool replace = Existing == ExistingMode::Replace;
        Out.Note(text::Answered(title + ": " + text, replace));
        return replace;
    }
    // A question left without an answer counts as No.
    return Decide(title, title + ": " + text).value_or(false);
}

std::optional<std::string> CliHost::FreeNameBeside(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    // The dot must fall after the last slash and not start the name, so ".hidden" and "d.v/file"
    // have no extension. "a/b.89p" is tried as "a/b-1.89p", "a/b-2.89p" and so on, up to 999.
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const std::string stem = hasExtension ? path.substr(0, dot) : path;
    const std::string extension = hasExtension ? path.substr(dot) : "";
    for (int n = 1; n < 1000; ++n) {
        std::string candidate = stem + "-" + std::to_string(n) + extension;
        if (!PathExists(candidate)) {
            Out.Note(text::SavedUnder(candidate));
            return candidate;
        }
    }
    Out.Error(text::NoFreeName(path));
    return std::nullopt;
}

std::optional<std::string> CliHost::AskSaveFileName(const engine::SaveDialogRequest& request) {
    if (Stop.load()) return std::nullopt;
    std::string name = request.FileName;
    if (Answers == AnswerMode::Ask && Out.CanAsk()) {
        for (;;) {
            const auto line = Out.AskLine(request.Title + " [" + name + "] ", ForQuestions());
            if (!line) return std::nullopt;
            // An empty reply keeps the proposed name; if that is empty too, the prompt is asked
            // again.
            const std::string chosen = line->empty() ? name : *line;
            if (chosen.empty()) continue;
            if (!PathExists(chosen) || Existing == ExistingMode::Replace) return chosen;
            if (Existing == ExistingMode::Keep) return FreeNameBeside(chosen);
            const auto replace = Out.AskYesNo(text::ReplaceQuestion(chosen), ForQuestions());
            // An interrupted yes/no cancels; a No loops back with the refused name as the new
            // default.
            if (!replace) return std::nullopt;
            if (*replace) return chosen;
            name = chosen;
        }
    }
    // Without a terminal to ask, or told to answer alone: the proposed name.
    if (name.empty()) {
        Refused = true;
        Out.Error(text::NoTerminal(request.Title));
        return std::nullopt;
    }
    Out.Note(request.Title + " " + name);
    if (!PathExists(name) || Existing == ExistingMode::Replace) return name;
    if (Existing == ExistingMode::Keep) return FreeNameBeside(name);
    // With ExistingMode Ask, answer Yes replaces the existing file and answer No refuses; only the
    // interactive mode, without a terminal, reaches the refusal below.
    if (Answers == AnswerMode::Yes) return name;
    if (Answers == AnswerMode::No) {
        Out.Error(text::NotSavedExists(name));
        return std::nullopt;
    }
    Refused = true;
    Out.Error(text::NoTerminalForFile(name));
    return std::nullopt;
}

std::optional<std::string> CliHost::ChooseTarget(const std::string& path,
                                                 const FinalNames& finals) {
    const auto namesOf = [&](const std::string& name) {
        // finals lists every file a target name will produce; without it, the name stands for
        // itself.
        return finals ? finals(name) : std::vector<std::string>{name};
    };
    const auto anyExists = [&](const std::string& name) {
        const auto names = namesOf(name);
        return std::any_of(names.begin(), names.end(), PathExists);
    };
    if (!anyExists(path) || Existing == ExistingMode::Replace) return path;
    if (Existing == ExistingMode::Keep) {
        const auto slash = path.find_last_of('/');
        const auto dot = path.find_last_of('.');
        const bool hasExtension =
            dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
        const std::string stem = hasExtension ? path.substr(0, dot) : path;
        const std::string extension = hasExtension ? path.substr(dot) : "";
        // In Keep mode, a candidate is free only when none of its final files exist.
        for (int n = 1; n < 1000; ++n) {
            const std::string candidate = stem + "-" + std::to_string(n) + extension;
            if (!anyExists(candidate)) {
                Out.Note(text::SavedUnder(candidate));
                return candidate;
            }
        }
        Out.Error(text::NoFreeName(path));
        return std::nullopt;
    }
    // Otherwise, each existing final file must be allowed, and the first refusal cancels the whole
    // target.
    for (const auto& name : namesOf(path))
        if (PathExists(name) && !MayReplace(name)) return std::nullopt;
    return path;
}

bool CliHost::MayReplace(const std::string& path) {
    if (!PathExists(path) || Existing == ExistingMode::Replace) return true;
    // Keep mode, or a fixed No, refuses without asking.
    if (Existing == ExistingMode::Keep || Answers == AnswerMode::No) {
        Out.Error(text::ExistsKept(path));
        return false;
    }
    const std::string question = text::ReplaceQuestion(path);
    if (Answers == AnswerMode::Yes) {
        Out.Note(text::Answered(question, true));
        return true;
    }
    if (!Out.CanAsk()) {
        Refused = true;
        Out.Error(text::NoTerminalForFile(path));
        return false;
    }
    const auto yes = Out.AskYesNo(question, ForQuestions());
    if (yes && *yes) return true;
    // An explicit No reports the file as kept; an interrupted question returns false with no
    // message.
    if (yes) Out.Error(text::ExistsKept(path));
    return false;
}

void CliHost::ShowScreenImage(const engine::MonoImage& image) { Screen = image; }

void CliHost::SelectLinkPort(int index) {
    // Counts the detections and keeps the last port index found.
    ++Detected;
    DetectedIndex = index;
}

void CliHost::JobEnded(JobOutcome outcome, int code) {
    // Stored here for RunJob to return once the end callback has set its flag.
    Outcome = outcome;
    Code = code;
}

} // namespace lodestrum::cli
