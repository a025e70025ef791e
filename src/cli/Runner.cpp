/*
 * Carries out a parsed command on the calculator. RunCommand first checks that the build has the
 * transfers the command needs and that a required virtual cable exists. It then dispatches: silent
 * sends, ls and get go to RunSilentCommand, and the rest go to a CommandRun. Each CommandRun
 * method starts one or more jobs through CliHost::RunJob, sharing one LinkSerializer and one
 * LinkEnvironment. Judge turns each job's outcome and the host's flags into an exit code. A
 * summary line is printed only when a job ends as done.
 */
#include "cli/Runner.h"

#include "cli/ImageFiles.h"
#include "cli/Messages.h"
#include "cli/Report.h"
#include "engine/LinkSerializer.h"
#include "files/Ti8xFile.h"
#include "platform/LinkPorts.h"
#include "transfers/ReceivedFile.h"

#include <algorithm>
#include <filesystem>
#include <set>

namespace lodestrum::cli {

using engine::JobOutcome;

namespace {

// The names a group job started with name may write: the job adds the model's extension to
// a name without one, and the model is known only once the calculator has spoken.
std::vector<std::string> GroupFinalNames(const std::string& name) {
    // A name that already has an extension is the only candidate. Otherwise the name gets each
    // model's group extension, and the set drops duplicates before they are returned in sorted
    // order.
    if (files::HasExtension(name)) return {name};
    std::set<std::string> names;
    for (const uint8_t calcType : {2, 3, 5, 6, 8, 9})
        names.insert(files::WithGroupExtension(name, calcType));
    return {names.begin(), names.end()};
}

class CommandRun {
public:
    // Env holds the address of this object's Serializer, so the object must stay in place while
    // jobs run. CalcType starts from the settings and is handed to every job.
    CommandRun(const RunSettings& settings, CliHost& host, Console& console,
               const RunEnvironment& environment)
        : Settings(settings), Host(host), Out(console), CalcType(settings.CalcType),
          Env{environment.Driver, &Serializer, environment.Virtual, environment.Transfers,
              nullptr, nullptr, environment.OpenChannel, {}} {}

    // Runs one job; the exit code its end calls for.
    int Job(const std::string& path, uint8_t op) {
        // A stop requested before a job starts skips that job entirely.
        if (Host.StopRequested()) return exitcode::Stopped;
        Last = Host.RunJob(path, op, Settings.Job, Env, CalcType);
        return Judge(Last);
    }

    int SendOne(const std::string& file, uint8_t op) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        // The file size is announced before the job, with 0 when the size cannot be read, and
        // cleared afterwards so the next job does not inherit it.
        Host.ExpectBytes(ec ? 0 : size);
        const int code = Job(file, op);
        Host.ExpectBytes(0);
        if (code == exitcode::Done)
            Out.Summary(SentSummary(transfers::FileNamePart(file), VariablesInFile(file), ec ? 0 : size,
                                    Host.LastJob().Seconds));
        return code;
    }

    int Send(const std::vector<std::string>& files) {
        // A single file is sent as a single job, with no closing job afterwards.
        if (files.size() == 1) return SendOne(files[0], engine::OpSendSingle);
        int worst = exitcode::Done;
        // As the window's batch: a file that fails does not end the series.
        for (const auto& file : files) {
            // std::max keeps the highest exit code seen so far. A stop ends the series at once,
            // without the closing job.
            worst = std::max(worst, SendOne(file, engine::OpSendSeries));
            if (worst == exitcode::Stopped) return worst;
        }
        // The closing job runs only for values below 8 or with Var-Link only. The value is read
        // after the series, so whatever the jobs left in CalcType decides.
        if (CalcType.load() < 8 || Settings.Job.TI89VarLinkOnly)
            worst = std::max(worst, Job("", engine::OpCloseSeries));
        return worst;
    }

    int Capture(const std::string& path) {
        const int code = Job("", engine::OpCaptureScreen);
        if (code != exitcode::Done) return code;
        const auto& image = Host.Image();
        if (!image) {
            Out.Error(text::NoImage());
            return exitcode::Failed;
        }
        // Any unknown extension falls back to BMP, although CheckArguments already accepts only
        // .bmp and .png for capture.
        const auto bytes = EncodeImage(*image, ImageFormatForPath(path).value_or(ImageFormat::Bmp));
        // This preset reason is what the user sees when encoding produced no bytes.
        std::string why = "the picture is incomplete";
        if (bytes.empty() || !WriteFileAtomically(path, bytes, why)) {
            Out.Error(text::CannotWriteImage(path, why));
            return exitcode::Failed;
        }
        Out.Summary(text::Captured(image->Width, image->Height, path));
        return exitcode::Done;
    }

    int Receive() {
        const int code = Job("", engine::OpReceiveVariables);
        if (code == exitcode::Done)
            Out.Summary(text::Received(Host.LastJob().FilesWritten, ShownCurrentFolder()));
        return code;
    }

    int ReceiveGroup(const std::string& path) {
        const int code = Job(path, engine::OpReceiveGroup);
        // The summary is printed only when the job wrote at least one file.
        if (code == exitcode::Done && Host.LastJob().FilesWritten > 0)
            Out.Summary(text::ReceivedGroup(Host.LastJob().FileName));
        return code;
    }

    int Detect() {
        const int code = Job("", engine::OpDetectCable);
        // A job that finishes without finding any port still counts as failed, though no message
        // is printed.
        if (code == exitcode::Done && Host.PortsDetected() == 0) return exitcode::Failed;
        const int port = Host.LastPortDetected();
        // The port index is checked before it is used to read the port table.
        if (code == exitcode::Done && platform::IsValidLinkPortIndex(port))
            Out.Summary(text::Detected(std::string(platform::LinkPort[port].Text)));
        return code;
    }

private:
    // The checks run in order: a stop first, then a question that was refused (a usage exit), then
    // a refusal by the calculator, then any error.
    int Judge(JobOutcome outcome) {
        if (outcome == JobOutcome::Stopped || Host.StopRequested()) return exitcode::Stopped;
        if (Host.QuestionRefused()) return exitcode::Usage;
        if (outcome == JobOutcome::Refused) {
            const auto& job = Host.LastJob();
            // Uses the name the calculator refused when there is one, and otherwise the job's file
            // name.
            Out.Error(text::Refused(
                job.RefusedName.empty() ? transfers::FileNamePart(job.FileName) : job.RefusedName,
                Host.LastCode()));
            return exitcode::Failed;
        }
        if (outcome == JobOutcome::Error || Host.ErrorShown()) return exitcode::Failed;
        return exitcode::Done;
    }

    const RunSettings& Settings;
    CliHost& Host;
    Console& Out;
    std::atomic<uint8_t> CalcType;
    engine::LinkSerializer Serializer;
    engine::LinkEnvironment Env;
    JobOutcome Last = JobOutcome::Done;
};

// The transfer a command needs, when this build lacks it.
const char* MissingTransfer(Command command, const engine::TransferSet& t) {
    switch (command) {
    case Command::Send: return t.SendFile && t.SendEot ? nullptr : "sending";
    case Command::Receive: return t.ReceiveVariable ? nullptr : "receiving";
    case Command::ReceiveGroup: return t.ReceiveGroup ? nullptr : "receiving a group";
    case Command::Capture: return t.CaptureScreen ? nullptr : "screen capture";
    default: return nullptr;
    }
}

} // namespace

int RunCommand(const CliOptions& options, const RunSettings& settings, CliHost& host,
               Console& console, const RunEnvironment& environment) {
    // Used when the environment supplies no transfer set, so MissingTransfer still has a set to
    // inspect.
    static const engine::TransferSet none;
    const engine::TransferSet& transfers = environment.Transfers ? *environment.Transfers : none;
    if (const char* missing = MissingTransfer(options.Cmd, transfers)) {
        console.Error(text::NotAvailable(missing));
        return exitcode::Failed;
    }
    // Without a virtual cable every byte would wait for a peer that is not there.
    if (settings.Job.UseVirtualLink && !environment.Virtual) {
        console.Error(text::NoVirtualCable());
        return exitcode::Failed;
    }
    // The copy points at the resolved set, so CommandRun and RunSilentCommand never see a null
    // Transfers.
    RunEnvironment env = environment;
    env.Transfers = &transfers;
    CommandRun run(settings, host, console, env);
    // A target that was not chosen is a usage exit when the user refused the question, and a
    // failure otherwise.
    auto refusedCode = [&] { return host.QuestionRefused() ? exitcode::Usage : exitcode::Failed; };

    switch (options.Cmd) {
    case Command::Send:
        // On the TI-89/92 every send is already silent.
        if (options.Silent && settings.CalcType < 8)
            return RunSilentCommand(options, settings, host, console, env);
        return run.Send(options.Files);
    case Command::List:
    case Command::Get:
        return RunSilentCommand(options, settings, host, console, env);
    case Command::Receive:
        return run.Receive();
    case Command::ReceiveGroup: {
        // Passing GroupFinalNames lets the host check every name the job might finally write.
        const auto target = host.ChooseTarget(options.Files[0], GroupFinalNames);
        if (!target) return refusedCode();
        return run.ReceiveGroup(*target);
    }
    case Command::Capture: {
        const auto target = host.ChooseTarget(options.Files[0]);
        if (!target) return refusedCode();
        return run.Capture(*target);
    }
    case Command::Detect:
        return run.Detect();
    case Command::None:
        break;
    }
    // Command::None ends here and returns a usage exit.
    return exitcode::Usage;
}

} // namespace lodestrum::cli
