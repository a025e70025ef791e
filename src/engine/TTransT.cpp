/*
 * Runs one link job. The constructor copies the settings and picks the port and possibly a byte
 * cable, and the job then takes a ticket from the serializer. Run waits for that ticket's turn,
 * claims the port, attaches the cable, dispatches the operation in Execute to the TransferSet or
 * the task, finishes, leaves the queue and posts its completion to the host, which deletes the
 * job. Bytes cross either bit by bit over two port lines through the driver, or whole through a
 * ByteCable, and every wait polls Stop, which Terminate sets. Display calls and dialogs reach the
 * window only through the host's Synchronize.
 */
#include "engine/TTransT.h"

#include "platform/LinkPorts.h"

#include <cctype>
#include <chrono>
#include <climits>
#include <new>

namespace lodestrum::engine {

using platform::InPortOf;
using platform::IsValidLinkPortIndex;
using platform::LinkPort;
using platform::OutPortOf;

namespace {

// One pass of this loop is one unit of Delay; the volatile store in every
// pass keeps an optimising compiler from removing it.
void DelayLoop(int32_t passes) {
    volatile int32_t sink = 0;
    for (int32_t i = 0; i < passes; ++i) sink = i;
    (void)sink;
}

constexpr std::size_t MaxFileData = std::size_t{256} << 20;

// The first count characters of UTF-8 text, never a part of one.
std::string FirstCharacters(const std::string& text, std::size_t count) {
    std::size_t end = 0;
    std::size_t characters = 0;
    // Only bytes that are not continuation bytes (10xxxxxx) start a character, and the
    // post-increment compares before counting, so the loop stops on the lead byte of character
    // count+1. For "aéb" with count 2, end stops at the 'b' after the two bytes of é, giving "aé".
    // Shorter text comes back whole.
    while (end < text.size()) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && characters++ == count) break;
        ++end;
    }
    return text.substr(0, end);
}

} // namespace

// Examples: " -12x" gives -12, a lone "+" or "" gives 0, "99999999999" gives INT32_MAX and
// "-2147483648" gives exactly INT32_MIN.
int32_t ParseDelayText(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        value = value * 10 + (text[i++] - '0');
        // Capping the running value at INT32_MAX+1 keeps the int64 from overflowing on any run of
        // digits, and negating that cap still lands exactly on INT32_MIN.
        if (value > INT32_MAX) value = int64_t{INT32_MAX} + 1;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

std::string CalcTypeName(uint8_t calcType) {
    switch (calcType) {
    case 2: return "TI82";
    case 3: return "TI83";
    case 5: return "TI85";
    case 6: return "TI86";
    case 8: return "TI89,TI92+";
    case 9: return "TI92";
    default: return "TIxx";
    }
}

TTransThread* TTransThread::Create(const std::string& fileName, uint8_t transferOp,
                                   const JobSettings& settings,
                                   const LinkEnvironment& environment, JobHost& host,
                                   std::atomic<uint8_t>& calcType, CompletionHandler onTerminate) {
    auto* job = new TTransThread(fileName, transferOp, settings, environment, host, calcType,
                                 std::move(onTerminate));
    // The worker starts at once, but Run first blocks on TicketTaken, so it reads Ticket only
    // after TakeTicket below has set it.
    job->Worker = std::thread([job] { job->Run(); });
    // Taken once the worker exists: a ticket nobody would ever leave would
    // hold up every later job.
    job->TakeTicket();
    return job;
}

TTransThread* TTransThread::CreateOnCallingThread(const std::string& fileName, uint8_t transferOp,
                                                  const JobSettings& settings,
                                                  const LinkEnvironment& environment,
                                                  JobHost& host, std::atomic<uint8_t>& calcType,
                                                  CompletionHandler onTerminate) {
    auto* job = new TTransThread(fileName, transferOp, settings, environment, host, calcType,
                                 std::move(onTerminate));
    job->TakeTicket();
    return job;
}

void TTransThread::TakeTicket() {
    // Without a serializer the ticket stays 0 and Run treats the turn as granted.
    if (Env.Serializer) Ticket = Env.Serializer->Enqueue();
    TicketTaken.store(true);
    TicketTaken.notify_one();
}

TTransThread::TTransThread(const std::string& fileName, uint8_t transferOp,
                           const JobSettings& settings, const LinkEnvironment& environment,
                           JobHost& host, std::atomic<uint8_t>& calcType,
                           CompletionHandler onTerminate)
    : CalcType(calcType), Env(environment), HostRef(host), OnTerminate(std::move(onTerminate)) {
    FileName.clear();
    StatusText.clear();
    PartCount = 1;
    InvertLines = settings.InvertLines;
    UseVirtualLink = settings.UseVirtualLink;
    Delay = ParseDelayText(settings.DelayText);
    TI86FourParts = settings.TI86FourParts;
    TI89ClipScreen = settings.TI89ClipScreen;
    TI89NoFolderName = settings.TI89NoFolderName;
    TI89SendToFolder = settings.TI89SendToFolder;
    TI89SaveAs92Plus = settings.TI89SaveAs92Plus;
    TI89VarLinkOnly = settings.TI89VarLinkOnly;
    SelectPort(settings.LinkPortIndex);
    // This must come after UseVirtualLink is copied. A Virtual choice switches it on here, and it
    // decides whether Link becomes the virtual cable or a channel cable, or stays null for the
    // two-wire port (Kind Port).
    ChooseCable(settings.Cable);
    // The release of the lines that creation makes waits for this job's turn
    // on the link (Run), so it cannot spoil the byte a running job is moving.
    FileName = fileName;
    TransferOp = transferOp;
    DefaultFolder = FirstCharacters(settings.DefaultFolder, 8);
    Task = settings.Task;
    FileData.reset();
}

TTransThread::~TTransThread() {
    // The completion normally deletes the job on the host's thread, which joins the worker. A
    // delete that runs on the worker itself detaches instead, because a thread that joins itself
    // throws.
    if (Worker.joinable()) {
        if (Worker.get_id() == std::this_thread::get_id())
            Worker.detach();
        else
            Worker.join();
    }
}

void TTransThread::Run() {
    TicketTaken.wait(false);
    const bool turn = Env.Serializer ? Env.Serializer->WaitTurn(Ticket, Stop) : true;
    if (turn) {
        // Having no port is an error only for the two-wire cable: a byte cable needs none, and
        // detection picks its own ports.
        if (!PortChosen && !Link && TransferOp != OpDetectCable) {
            SetIdleLines();
            StatusText = "No link port selected.";
            ShowStatus();
            SetOutcome(JobOutcome::Error);
        } else if (TakePort()) {
            SetIdleLines();
            // Only operations that move bytes attach the byte cable. A refresh runs Execute
            // without it, and a failed attach skips Execute with its box already shown.
            if (!Link || !MovesBytes() || AttachCable()) Execute();
            if (Env.Driver) Env.Driver->EndJob();
        }
        if (Link) Link->Detach();
        // Leave comes after Detach and EndJob, so the next job in line starts only once this one
        // has let go of the cable and the port.
        if (Env.Serializer) Env.Serializer->Leave(Ticket);
    } else {
        // Stopped while still waiting for the link: the display ends as any job's does.
        Progress = 0;
        ShowProgress();
        ShowCalcType();
    }
    ReleaseFileData();
    // A broken cable makes the outcome Error whatever SetOutcome said last; a stop turns Done into
    // Stopped but leaves Error as it is.
    if (LinkBroken) Outcome = JobOutcome::Error;
    if (Terminated() && Outcome == JobOutcome::Done) Outcome = JobOutcome::Stopped;
    // The posted function runs on the host's thread and deletes the job only after the handler has
    // returned. After Post the worker touches nothing more and its thread just ends.
    HostRef.Post([this] {
        HostRef.JobEnded(Outcome, OutcomeCode);
        if (OnTerminate) OnTerminate(*this);
        delete this;
    });
}

bool TTransThread::TakePort() {
    // Nothing is claimed for a byte cable or for detection, which claims each port itself while
    // scanning, or when there is no driver.
    if (Link || TransferOp == OpDetectCable || !Env.Driver) return true;
    const platform::PortClaim claim = Env.Driver->BeginJob(SelectedIndex, Stop);
    if (claim.Ready()) return true;
    // Releasing the lines (at start-up, on a change of port) is nobody's
    // request: a port that cannot be had reads as no cable, as before.
    if (!MovesBytes()) return true;
    // Nothing was sent: the job ends with the reason, in the status line and a box.
    StatusText = claim.Text.substr(0, claim.Text.find('\n'));
    ShowStatus();
    ShowError(claim.Text);
    SetOutcome(JobOutcome::Error, 1);
    return false;
}

void TTransThread::Execute() {
    // A missing TransferSet reads as this all-null one, so every transfer operation is skipped but
    // the job still reaches FinishJob.
    static const TransferSet none;
    const TransferSet& t = Env.Transfers ? *Env.Transfers : none;
    switch (TransferOp) {
    case OpSendSeries:
    case OpSendSingle:
        if (t.SendFile) t.SendFile(*this);
        break;
    case OpReceiveVariables:
        if (t.ReceiveVariable) {
            while (t.ReceiveVariable(*this)) {
            }
            RefreshFileList();
        }
        break;
    case OpReceiveGroup:
        if (t.ReceiveGroup) t.ReceiveGroup(*this);
        break;
    case OpCaptureScreen:
        if (t.CaptureScreen) t.CaptureScreen(*this);
        break;
    case OpCloseSeries:
        if (t.SendEot) {
            t.SendEot(*this);
            Pause(100);
        }
        break;
    case OpTask:
        if (Task) Task->Run(*this);
        break;
    case OpDetectCable:
        DetectCable();
        return; // detection leaves the last port as it scanned it
    default:
        break;
    }
    FinishJob();
}

void TTransThread::FinishJob() {
    if (Link) {
        Link->Drain([this] { return Terminated(); });
        ReleaseFileData();
        if (UseVirtualLink) return;
        Progress = 0;
        ShowProgress();
        ShowCalcType();
        return;
    }
    // The two-wire cable gets 0 written for 15 ms between two idle writes of 3. Then the display
    // returns to no progress and the calculator type.
    SetIdleLines();
    WriteOut(0);
    Pause(15);
    SetIdleLines();
    ReleaseFileData();
    Progress = 0;
    ShowProgress();
    ShowCalcType();
}

void TTransThread::SelectPort(int index) {
    SelectedIndex = index;
    // An invalid index, such as -1 from JobSettings, leaves PortChosen false and both ports 0.
    // WriteOut then writes nothing and ReadLines reports 0x30.
    PortChosen = IsValidLinkPortIndex(index);
    if (PortChosen) {
        InPort = InPortOf(index);
        OutPort = OutPortOf(index);
    } else {
        InPort = OutPort = 0;
    }
}

void TTransThread::WriteOut(uint8_t value) {
    if (PortChosen && Env.Driver) Env.Driver->WritePort(OutPort, value);
}

void TTransThread::SetIdleLines() {
    if (Link) return;
    WriteOut(3);
}

uint8_t TTransThread::ReadLines() {
    // Only the two line bits 0x30 are kept. 0x30, both set, is what every wait treats as idle, and
    // it is also the answer when there is no port or driver.
    if (!PortChosen || !Env.Driver) return 0x30;
    return Env.Driver->ReadPort(InPort) & 0x30;
}

void TTransThread::SendByte(uint8_t value) {
    BytesMoved.fetch_add(1, std::memory_order_relaxed);
    uint8_t v = InvertLines ? static_cast<uint8_t>(~value) : value;
    if (Link) {
        CableSendByte(value);
        return;
    }
    SetIdleLines();
    // Bits go least significant first, with one handshake per bit: wait for idle (re-asserting 3),
    // write 2 for a 1 bit or 1 for a 0 bit, wait for the lines to leave idle, then for both to
    // read 0, then release to 3. Sending 0x05 writes 2,1,2,1,1,1,1,1, and a stop returns mid-byte.
    for (int bit = 0; bit < 8; ++bit) {
        while (ReadLines() != 0x30) {
            WriteOut(3);
            if (Terminated()) return;
        }
        WriteOut((v & 1) ? 2 : 1);
        while (ReadLines() == 0x30) {
            if (Terminated()) return;
        }
        while (ReadLines() != 0) {
            if (Terminated()) return;
        }
        WriteOut(3);
        v >>= 1;
        DelayLoop(Delay);
    }
    DelayLoop(Delay / 2);
    SetIdleLines();
}

uint8_t TTransThread::ReceiveByte() {
    BytesMoved.fetch_add(1, std::memory_order_relaxed);
    uint8_t r = 0;
    if (Link) {
        return CableReceiveByte();
    } else {
        WriteOut(3);
        for (int bit = 0; bit < 8; ++bit) {
            uint8_t s;
            if (bit == 0) {
                if (!AwaitFirstBit(s)) return 0;
            } else {
                while ((s = ReadLines()) == 0x30) {
                    if (Terminated()) return 0;
                }
            }
            uint8_t watched;
            // A reading of 0x10 is a 1 bit and any other non-idle reading is a 0 bit. Each bit is
            // shifted in from the top, so the first ends in bit 0: reading 0x10 and then seven
            // 0x20 gives 0x01.
            if (s == 0x10) {
                WriteOut(1);
                r = static_cast<uint8_t>((r >> 1) | 0x80);
                watched = 0x20;
            } else {
                WriteOut(2);
                r = static_cast<uint8_t>(r >> 1);
                watched = 0x10;
            }
            while ((ReadLines() & watched) == 0) {
                if (Terminated()) return 0;
            }
            WriteOut(3);
            bool idle = false;
            // Up to Delay reads then wait for idle. If none came, and a Delay of 0 or less makes
            // none, one more read decides whether to pause 1 ms before the next bit.
            for (int32_t i = 0; i < Delay; ++i) {
                if (ReadLines() == 0x30) {
                    idle = true;
                    break;
                }
            }
            if (!idle && ReadLines() != 0x30) Pause(1);
        }
        DelayLoop(Delay / 2);
    }
    return InvertLines ? static_cast<uint8_t>(~r) : r;
}

// Busy while a byte may be on its way; lines idle for IdleBeforePause ms
// mean nobody is sending (a calculator whose user has not pressed Send yet),
// and then a look every millisecond costs no processor.
bool TTransThread::AwaitFirstBit(uint8_t& lines) {
    const uint32_t start = Now();
    bool paused = false;
    // The clock is read only once every 64 reads, keeping the busy loop cheap. The uint32_t
    // difference survives a wrap: start 0xFFFFFFFA and now 4 give 10 ms.
    for (uint32_t reads = 1;; ++reads) {
        lines = ReadLines();
        if (lines != 0x30) return true;
        if (Terminated()) return false;
        if (!paused && reads % 64 == 0)
            paused = static_cast<uint32_t>(Now() - start) >= IdleBeforePause;
        // Once paused, the wait tries a driver sleep first; when that is unavailable or returns
        // false, it falls back to a 1 ms pause.
        if (paused && !SleepUntilLinesMove()) Pause(1);
    }
}

// A driver that hears the far end move lets the wait sleep through; Stop
// wakes it (Terminate). A job on a fake clock keeps to its clock.
bool TTransThread::SleepUntilLinesMove() {
    if (Env.Sleep || !PortChosen || !Env.Driver) return false;
    return Env.Driver->AwaitInput(InPort, 0x30, 0x30, std::chrono::milliseconds(IdleSleepLimit),
                                  Stop);
}

void TTransThread::SendBlock(const uint8_t* buffer, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        // Stop is checked before each byte, so a stopped block leaves the rest unsent. In
        // ReceiveBlock the rest of the buffer keeps its old contents.
        if (Terminated()) return;
        SendByte(buffer[i]);
    }
}

void TTransThread::ReceiveBlock(uint8_t* buffer, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        if (Terminated()) return;
        buffer[i] = ReceiveByte();
    }
}

void TTransThread::ChooseCable(const CableChoice& choice) {
    // A Virtual choice forces the virtual link even when the setting was off. A Port choice
    // without it leaves Link null, which selects the two-wire path everywhere else.
    if (choice.Kind == CableKind::Virtual) UseVirtualLink = true;
    CableClock clock{[this](int ms) { Pause(ms); }, [this] { return Now(); }};
    if (UseVirtualLink) {
        Link = MakeVirtualCable(Env.Virtual, std::move(clock));
    } else if (choice.Kind != CableKind::Port) {
        Link = MakeChannelCable(Env.OpenChannel ? Env.OpenChannel(choice)
                                                : OpenSystemChannel(choice),
                                std::move(clock));
    }
}

bool TTransThread::AttachCable() {
    std::string error;
    if (Link->Attach(error)) return true;
    StatusText = Link->Name() + ": " + error;
    ShowStatus();
    ShowError(Link->Name() + " cannot be used: " + error);
    SetOutcome(JobOutcome::Error);
    return false;
}

// Bytes cross such a cable unchanged; only the virtual link takes the
// inversion setting, as the two-wire cable does.
void TTransThread::CableSendByte(uint8_t value) {
    const uint8_t v =
        InvertLines && Link->FollowsInversion() ? static_cast<uint8_t>(~value) : value;
    for (;;) {
        if (Terminated()) return;
        switch (Link->Put(v)) {
        case ByteCable::Io::Done: return;
        case ByteCable::Io::Failed: CableFailed(); return;
        case ByteCable::Io::Idle: break;
        }
    }
}

uint8_t TTransThread::CableReceiveByte() {
    uint8_t r = 0;
    // Any result other than Done or Failed is retried, with a Stop check before each try; a stop
    // or a failure returns 0.
    for (;;) {
        if (Terminated()) return 0;
        const auto io = Link->Get(r);
        if (io == ByteCable::Io::Done) break;
        if (io == ByteCable::Io::Failed) {
            CableFailed();
            return 0;
        }
    }
    return InvertLines && Link->FollowsInversion() ? static_cast<uint8_t>(~r) : r;
}

// An unplugged cable or an emulator that went away ends the job with a box;
// the stop flag unwinds the transfer, which then leaves the cable alone.
void TTransThread::CableFailed() {
    // Only the first failure reports. Terminate then makes every byte loop return, and Run later
    // turns LinkBroken into an Error outcome.
    if (LinkBroken) return;
    LinkBroken = true;
    Terminate();
    StatusText = Link->Name() + ": " + Link->Error();
    ShowStatus();
    ShowError("The transfer through " + Link->Name() + " was ended: " + Link->Error());
    SetOutcome(JobOutcome::Error);
}

void TTransThread::ShowStatus() {
    HostRef.Synchronize([this] { HostRef.ShowStatus(StatusText); });
}

void TTransThread::ShowCalcType() {
    const uint8_t type = CalcType.load();
    HostRef.Synchronize([this, type] {
        StatusText = CalcTypeName(type);
        HostRef.ShowCalcType(type, StatusText);
    });
}

void TTransThread::ShowProgress() {
    HostRef.Synchronize([this] { HostRef.ShowProgress(Progress); });
}

void TTransThread::RefreshFileList() {
    HostRef.Synchronize([this] { HostRef.RefreshFileList(); });
}

void TTransThread::ShowError(const std::string& text, const std::string& title) {
    // This captures by reference and relies on Synchronize having run the function before it
    // returns, as the other dialog calls do for their answers.
    HostRef.Synchronize([&] { HostRef.ShowError(title, text); });
}

bool TTransThread::AskYesNo(const std::string& title, const std::string& text, MessageIcon icon) {
    bool answer = false;
    HostRef.Synchronize([&] { answer = HostRef.AskYesNo(title, text, icon); });
    return answer;
}

std::optional<std::string> TTransThread::AskSaveFileName(const SaveDialogRequest& request) {
    std::optional<std::string> answer;
    HostRef.Synchronize([&] { answer = HostRef.AskSaveFileName(request); });
    return answer;
}

void TTransThread::HandScreenImage(const MonoImage& image) {
    HostRef.Synchronize([&] { HostRef.ShowScreenImage(image); });
}

void TTransThread::SetProgress(int32_t value) {
    LastProgress = Progress;
    Progress = value;
    if (Progress != LastProgress) ShowProgress();
}

void TTransThread::Pause(int milliseconds) {
    if (Env.Sleep) {
        Env.Sleep(milliseconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

uint32_t TTransThread::TickCount() {
    using namespace std::chrono;
    // These are steady milliseconds truncated to 32 bits, which wrap every 2^32 ms (about 49.7
    // days); Now's users compare them by unsigned subtraction.
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void TTransThread::ReleaseFileData() {
    if (FileData) {
        FileData.reset();
        ++FileDataReleases;
    }
}

bool TTransThread::AllocateFileData(std::size_t size) {
    // The old buffer goes first, so a failed allocation leaves FileData empty rather than holding
    // the previous file; a size of 0 succeeds with an empty vector.
    ReleaseFileData();
    if (size > MaxFileData) return false;
    try {
        FileData.emplace(size);
    } catch (const std::bad_alloc&) {
        FileData.reset();
        return false;
    }
    return true;
}

void TTransThread::DetectCable() {
    if (UseVirtualLink) {
        StatusText = "The Virtual Link is used. No address needed.";
        ShowStatus();
        return;
    }
    static constexpr uint8_t Written[5] = {3, 1, 2, 0, 3};
    static constexpr uint8_t Expected[5] = {0x30, 0x20, 0x10, 0x00, 0x30};
    int found = 0;
    for (int index = 0; index < platform::LinkPortCount; ++index) {
        SelectPort(index);
        // A port that cannot be had reads as no cable, as it always did.
        if (Env.Driver && !Env.Driver->BeginJob(index, Stop).Ready()) continue;
        int matches = 0;
        for (int step = 0; step < 5; ++step) {
            WriteOut(Written[step]);
            Pause(20);
            if (ReadLines() == Expected[step]) ++matches;
        }
        if (Env.Driver) Env.Driver->EndJob();
        // At least three of the five steps must match, and exactly three adds the note about a
        // calculator or a short circuit. Each find also selects that port in the window.
        if (matches < 3) continue;
        ++found;
        const std::string text(LinkPort[index].Text);
        if (found == 1)
            StatusText = "A cable seems to be at " + text + ".";
        else
            StatusText = "Cable (" + std::to_string(found) + ") seems to be at " + text + ".";
        if (matches == 3) StatusText += " Calculator connected or Short-circuit in cable.";
        HostRef.Synchronize([this, index] {
            HostRef.SelectLinkPort(index);
            HostRef.ShowStatus(StatusText);
        });
    }
    if (found == 0) {
        StatusText = "No cable was detected! Make sure calculator is disconnected.";
        ShowStatus();
    }
    // Only cables that answer without a byte sent: a serial device nobody
    // chose is never probed, since that can upset a calculator on it.
    const auto cables = Env.ListCables ? Env.ListCables() : FindSystemCables();
    for (const auto& cable : cables) {
        // Entries without a Note, such as serial devices from FindSystemCables, are skipped, as is
        // every entry once Stop is set; each note replaces the last one in the status line.
        if (cable.Note.empty() || Terminated()) continue;
        StatusText = cable.Note;
        ShowStatus();
    }
}

} // namespace lodestrum::engine
