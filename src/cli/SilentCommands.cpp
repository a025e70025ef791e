// ls, get and send --silent: the exchanges a PC starts without the user at the
// calculator.
#include "cli/Messages.h"
#include "cli/Report.h"
#include "cli/Runner.h"
#include "engine/LinkSerializer.h"
#include "files/TiCharset.h"
#include "files/TypeWords.h"
#include "transfers/ReceivedFile.h"
#include "transfers/SilentLink.h"

#include <cstdio>
#include <memory>

namespace lodestrum::cli {

namespace {

using transfers::SilentTask;

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", b);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + '"';
}

// Joins the two flags with a comma: "archived,locked" when both are set, "locked" or "archived"
// alone, and an empty string when neither is set.
std::string Flags(const transfers::CalcVariable& v) {
    std::string flags;
    if (v.Archived) flags += "archived";
    if (v.Locked) flags += flags.empty() ? "locked" : ",locked";
    return flags;
}

// Builds the whole listing in one string and writes it with a single fputs. JSON mode produces one
// object on one line, with free set to null when the calculator gave no free memory. Table mode
// leaves out the free-memory line in that case.
void PrintListing(uint8_t calcType, const transfers::CalcListing& listing, bool json) {
    std::string out;
    if (json) {
        out = "{\"model\":" + JsonString(transfers::ModelName(calcType)) +
              ",\"free\":" + (listing.FreeMemory ? std::to_string(*listing.FreeMemory) : "null") +
              ",\"variables\":[";
        bool first = true;
        for (const auto& v : listing.Variables) {
            if (!first) out += ',';
            first = false;
            out += "{\"folder\":" + JsonString(files::TiNameToUtf8(calcType, v.Folder)) +
                   ",\"name\":" + JsonString(files::TiNameToUtf8(calcType, v.Name)) +
                   ",\"type\":" + JsonString(files::TypeWord(calcType, v.TypeId)) +
                   ",\"typeId\":" + std::to_string(v.TypeId) +
                   ",\"size\":" + std::to_string(v.Size) +
                   ",\"archived\":" + (v.Archived ? "true" : "false") +
                   ",\"locked\":" + (v.Locked ? "true" : "false") + "}";
        }
        out += "]}\n";
    } else {
        char line[256];
        std::snprintf(line, sizeof line, "%-20s %-16s %10s  %s\n", "NAME", "TYPE", "SIZE", "FLAGS");
        out += line;
        for (const auto& v : listing.Variables) {
            // Widths count bytes: a name with letters outside ASCII is padded less.
            const std::string name = transfers::DisplayName(calcType, v);
            std::snprintf(line, sizeof line, "%-20s %-16s %10u  %s\n", name.c_str(),
                          std::string(files::TypeWord(calcType, v.TypeId)).c_str(), v.Size,
                          Flags(v).c_str());
            out += line;
        }
        if (listing.FreeMemory)
            out += "Free memory: " + std::to_string(*listing.FreeMemory) + " bytes\n";
    }
    // Bypasses the console and writes straight to standard output. It is flushed at once, so
    // nothing buffered here lags behind what the console writes next.
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

} // namespace

// Refuses early for a model that cannot take part in the exchange. Otherwise it runs one
// SilentTask as a single job through the host. It then turns the outcome into an exit code, and
// prints results only on success.
int RunSilentCommand(const CliOptions& options, const RunSettings& settings, CliHost& host,
                     Console& console, const RunEnvironment& environment) {
    const uint8_t calcType = settings.CalcType;
    // Said at once, before anything goes to a calculator that would not answer.
    if ((options.Cmd == Command::List || (options.Cmd == Command::Get && options.All)) &&
        !transfers::CanList(calcType)) {
        console.Error(transfers::NoListingMessage(calcType));
        return exitcode::Failed;
    }
    if (options.Cmd == Command::Send && !transfers::CanSendSilently(calcType)) {
        console.Error("The " + transfers::ModelName(calcType) +
                      " does not answer a request-to-send: send without --silent while the "
                      "calculator is in its receive screen.");
        return exitcode::Failed;
    }

    // Any command other than List or Get becomes SendSilent; only ls, get and send are routed
    // here.
    auto task =
        std::make_shared<SilentTask>(options.Cmd == Command::List  ? SilentTask::Kind::List
                                     : options.Cmd == Command::Get ? SilentTask::Kind::Get
                                                                   : SilentTask::Kind::SendSilent);
    if (options.Cmd == Command::Get) {
        task->Names = options.Files;
        task->All = options.All;
        // An empty GroupFile means no group was asked for. The summary below tests the same
        // emptiness.
        task->GroupFile = options.Group.value_or("");
    } else if (options.Cmd == Command::Send) {
        task->Files = options.Files;
    }

    // The serializer is local and lives only for this one job.
    engine::LinkSerializer serializer;
    const engine::LinkEnvironment env{environment.Driver,    &serializer, environment.Virtual,
                                      environment.Transfers, nullptr,     nullptr,
                                      environment.OpenChannel, {}};
    engine::JobSettings job = settings.Job;
    job.Task = task;
    // RunJob takes the model as an atomic. This one exists only for the call, and nothing the job
    // stores in it is read back here.
    std::atomic<uint8_t> type{calcType};
    // A stop requested before the job starts sends nothing to the calculator.
    if (host.StopRequested()) return exitcode::Stopped;
    const engine::JobOutcome outcome = host.RunJob("", engine::OpTask, job, env, type);
    // The checks run in order: a stop (130) wins over a refused question (2), which wins over any
    // error (1).
    if (outcome == engine::JobOutcome::Stopped || host.StopRequested()) return exitcode::Stopped;
    if (host.QuestionRefused()) return exitcode::Usage;
    // An error the task recorded makes the command fail even when the job itself ended normally.
    if (outcome == engine::JobOutcome::Error || host.ErrorShown() || !task->Error.empty())
        return exitcode::Failed;

    if (options.Cmd == Command::List) PrintListing(calcType, task->Listing, options.Json);
    for (const auto& path : task->Written)
        console.Note("Saved " + path);
    // The line on standard output that every other command ends with.
    if (options.Cmd == Command::Get) {
        // With a group file, the summary names only the last path written.
        if (!task->GroupFile.empty() && !task->Written.empty()) {
            console.Summary(text::ReceivedGroup(task->Written.back()));
        } else {
            console.Summary(
                text::Received(static_cast<int>(task->Written.size()), ShownCurrentFolder()));
        }
    } else if (options.Cmd == Command::Send) {
        // One file is named by its file name part; otherwise the count is shown, for example "3
        // files".
        console.Summary(text::SentSilently(
            task->Sent, task->Files.size() == 1
                            ? transfers::FileNamePart(task->Files[0])
                            : std::to_string(task->Files.size()) + " files"));
    }
    return exitcode::Done;
}

} // namespace lodestrum::cli
