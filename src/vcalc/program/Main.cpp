// lodestrum-vcalc: the simulated calculator as an emulator at the other end
// of the virtual cable.
#include "drivers/SimSettings.h"
#include "platform/SharedRing.h"
#include "platform/TiEmuNames.h"
#include "vcalc/program/EmulatorPeer.h"
#include "vcalc/program/FarEnds.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace lodestrum;

namespace {

constexpr const char* Usage =
    "Usage: lodestrum-vcalc [OPTION]...\n"
    "Runs a simulated calculator as the emulator at the other end of Lodestrum's\n"
    "virtual cable (\"Cab&le virtuel\"): it listens as TEmuWnd, greets every running\n"
    "Lodestrum window and serves what it is sent from its memory folder.\n"
    "\n"
    "  --model M     82, 83 (default), 85, 86, 89, 92P or 92\n"
    "  --dir D       memory folder: its files are the variables at start, and what\n"
    "                the calculator receives is written there\n"
    "  --send LIST   all, or NAME,...: variables it sends once a window is linked\n"
    "  --backup      a backup of its memory it sends once a window is linked\n"
    "  --screen BMP  a 1-bit image for its screen (a test pattern otherwise)\n"
    "  --skip N      refuse whatever it is sent with SKIP code N (1 to 255), or\n"
    "                as archived (N = archived: SKIP code 0)\n"
    "  --memory B    bytes of variables its memory holds (the model's own by\n"
    "                default); a variable beyond is refused with SKIP code 3\n"
    "  --archived L  NAME,...: variables of its memory held archived; one sent\n"
    "                over them is refused with SKIP code 0\n"
    "  --skipblock N[:C]  refuse the N-th block of a FLASH application (from 2)\n"
    "                with SKIP code C (2 by default)\n"
    "  --sendform F  one (default): several variables in one transmission; each:\n"
    "                a transmission (VAR ... EOT) per variable, as a TI-89 sends\n"
    "  --ready N     TI-89/92: RDY packets before each transmission it sends\n"
    "  --ring P      its ring is P followed by the first free number\n"
    "                (default \"Emulator Link \"), to keep several apart\n"
    "  --serial pty  the calculator at the far end of a gray serial link on a new\n"
    "                pseudo-terminal, whose path it prints on standard output\n"
    "  --serial DEV  the same on an existing serial device\n"
    "  --tiemu       the emulator at TiEmu's end of its virtual cable (the FIFOs\n"
    "                and the reference count in /tmp, or in $LODESTRUM_TIEMU_DIR)\n"
    "  --log         a line per message, packet and stored variable on stderr\n"
    "  --help        this text\n"
    "  --version     the version\n"
    "\n"
    "While it runs, lines on standard input act as its keys: \"send\" (every\n"
    "variable) or \"send NAME,...\", \"backup\", \"on\" (EnableLink), \"off\"\n"
    "(DisableLink), \"hello\" (greet the windows again), \"quit\".\n"
    "SIGUSR1 switches the cable on, SIGUSR2 off; SIGINT, SIGTERM and SIGHUP say\n"
    "Goodbye and end it.\n";

// The handler only writes the signal's number as one byte to the write end; the main loops poll
// the read end and act on the signal there, outside the handler.
int SignalPipe[2] = {-1, -1};

void OnSignal(int number) {
    // write may change errno, and the code the signal interrupted may still read it.
    const int saved = errno;
    const char c = static_cast<char>(number);
    // On a full pipe the nonblocking write fails and the byte is dropped; the handler never
    // blocks.
    [[maybe_unused]] const auto n = ::write(SignalPipe[1], &c, 1);
    errno = saved;
}

bool InstallSignals() {
    // Nonblocking also lets the drain loops stop once the pipe is empty.
    if (::pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    // No SA_RESTART is set, so a signal makes poll fail with EINTR; the loops treat that as a pass
    // with nothing to read, not as an error.
    sigemptyset(&action.sa_mask);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2})
        if (::sigaction(number, &action, nullptr) != 0) return false;
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

// Which end of which cable it plays.
struct Role {
    // When this is set or TiEmu is true, main runs the far end instead of the emulator peer; with
    // both, TiEmu wins, since RunFarEnd tests it first.
    std::string Serial; // a device, "pty", or empty
    bool TiEmu = false;
};

// Reads --key value or --key=value into settings; 1 to go on, 0 to stop
// with success (--help, --version), -1 on a bad option.
int ParseOptions(int argc, char** argv, drivers::SimSettings& settings, std::string& ring,
                 Role& role) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("lodestrum-vcalc %s\n", LODESTRUM_VERSION);
            return 0;
        }
        if (arg == "--log") {
            settings.Calc.Log = true;
            continue;
        }
        if (arg == "--backup") {
            settings.Backup = true;
            continue;
        }
        if (arg == "--tiemu") {
            role.TiEmu = true;
            continue;
        }
        // Flags without a value are matched above; anything left that lacks the leading two dashes
        // is rejected.
        if (arg.rfind("--", 0) != 0) {
            std::fprintf(stderr, "lodestrum-vcalc: unexpected argument '%s'\n", arg.c_str());
            return -1;
        }
        std::string key = arg.substr(2), value;
        if (const auto eq = key.find('='); eq != std::string::npos) {
            value = key.substr(eq + 1);
            key.resize(eq);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            std::fprintf(stderr, "lodestrum-vcalc: --%s needs a value\n", key.c_str());
            return -1;
        }
        if (key == "serial") {
            if (value.empty()) {
                std::fprintf(stderr, "lodestrum-vcalc: --serial: pty or a device path\n");
                return -1;
            }
            role.Serial = value;
            continue;
        }
        if (key == "ring") {
            // Room for the number the first free name adds.
            if (!platform::IsValidRingName(value + "255")) {
                std::fprintf(stderr, "lodestrum-vcalc: --ring: not a usable ring name\n");
                return -1;
            }
            ring = value;
            continue;
        }
        // Only these keys reach ApplySimSetting; any other key reports "unknown option".
        static const std::string Known[] = {"model",     "dir",      "send",  "screen",  "skip",
                                            "memory", "skipblock", "sendform", "ready", "archived"};
        std::string error = "unknown option";
        bool known = false;
        for (const auto& k : Known) known = known || k == key;
        // ApplySimSetting fills error when it refuses a value.
        if (!known || !drivers::ApplySimSetting(settings, key, value, error)) {
            std::fprintf(stderr, "lodestrum-vcalc: --%s: %s\n", key.c_str(), error.c_str());
            return -1;
        }
    }
    return 1;
}

// Splits on commas and skips empty fields: "A,,B" gives A and B, and "" gives an empty list. For
// "A,B", start goes 0, 2, 4, and 4 is past the length of 3, so the loop ends.
std::vector<std::string> Names(const std::string& list) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= list.size()) {
        const auto comma = std::min(list.find(',', start), list.size());
        if (comma > start) names.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return names;
}

// Handles one line of standard input; false for "quit".
bool Command(vcalc::EmulatorPeer& peer, std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // Trailing CR and spaces were trimmed, so lines typed with CRLF endings still match. An empty
    // list means every variable.
    if (line == "on") peer.SetLink(true);
    else if (line == "off") peer.SetLink(false);
    else if (line == "hello") peer.GreetPrograms();
    else if (line == "backup") peer.SendBackup();
    else if (line == "send" || line == "send all") peer.SendVariables({});
    else if (line.rfind("send ", 0) == 0) peer.SendVariables(Names(line.substr(5)));
    else if (line == "quit") return false;
    else if (!line.empty())
        std::fprintf(stderr, "lodestrum-vcalc: commands are send [NAME,...], backup, on, off, "
                             "hello and quit\n");
    return true;
}

// The send and backup choices live outside Calc in the settings and are copied in here. The screen
// file is set only when one was given, so the calculator's own default stays.
vcalc::CalcOptions CalcOptionsOf(const drivers::SimSettings& settings) {
    vcalc::CalcOptions options = settings.Calc;
    options.SendOnStart = settings.Send;
    options.BackupOnStart = settings.Backup;
    if (!settings.Screen.empty()) options.ScreenFile = settings.Screen;
    return options;
}

// The keys of a calculator at the far end of a byte cable; false for "quit".
bool FarCommand(vcalc::SimCalculator& calc, std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // The link and greeting commands of Command are absent, since no message endpoint exists at
    // this end.
    if (line == "backup") calc.QueueBackup();
    else if (line == "send" || line == "send all") calc.QueueSend({});
    else if (line.rfind("send ", 0) == 0) calc.QueueSend(Names(line.substr(5)));
    else if (line == "quit") return false;
    else if (!line.empty())
        std::fprintf(stderr, "lodestrum-vcalc: commands are send [NAME,...], backup and quit\n");
    return true;
}

// The calculator at the far end of a gray link or of TiEmu's cable, until
// "quit", the end of a signal or of standard input's last line.
// Reads what standard input holds and hands each whole line to `key`, which
// returns false to end the program; false once it has. Without a terminal (a
// service, a test) standard input simply ends, and stdinOpen says so.
template <class Key>
bool ReadKeys(bool& stdinOpen, std::string& pending, Key key) {
    // One read per call keeps the main loop free to serve its other descriptors.
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // End of file or an error marks standard input closed; the loop then polls -1 in its place,
    // which poll ignores, and the program keeps running.
    if (n <= 0) {
        stdinOpen = false;
        return true;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    // Text with no newline in its first 4096 bytes is thrown away.
    if (pending.size() > 4096) pending.clear();
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        // Lines after "quit" in the same read are left unhandled.
        if (!key(line)) return false;
    }
    return true;
}

// Returns 1 when the cable cannot be set up, otherwise 0 once the loop ends.
int RunFarEnd(const drivers::SimSettings& settings, const Role& role) {
    std::unique_ptr<vcalc::SerialFarEnd> serial;
    std::unique_ptr<vcalc::TiEmuFarEnd> tiemu;
    vcalc::FdLink* link = nullptr;
    std::string error;
    if (role.TiEmu) {
        tiemu = std::make_unique<vcalc::TiEmuFarEnd>(platform::TiEmuFolder());
        if (!tiemu->Start(error)) {
            std::fprintf(stderr, "lodestrum-vcalc: --tiemu: %s\n", error.c_str());
            return 1;
        }
        link = tiemu.get();
        std::fprintf(stderr, "lodestrum-vcalc: TiEmu's cable in %s\n",
                     platform::TiEmuFolder().c_str());
    } else {
        serial = std::make_unique<vcalc::SerialFarEnd>();
        if (!serial->Start(role.Serial, error)) {
            std::fprintf(stderr, "lodestrum-vcalc: --serial: %s\n", error.c_str());
            return 1;
        }
        link = serial.get();
        // Flushed at once, so a script reading standard output learns the pseudo-terminal's path
        // before any line arrives.
        std::fprintf(stdout, "%s\n", serial->Path().c_str());
        std::fflush(stdout);
    }
    vcalc::SimCalculator calc(*link, CalcOptionsOf(settings));
    calc.Start();
    bool stdinOpen = true;
    std::string pending;
    for (bool running = true; running;) {
        pollfd fds[2] = {{SignalPipe[0], POLLIN, 0}, {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        // Blocks until a signal byte or input arrives; EINTR from the signal that wrote the byte
        // is expected.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            char c;
            // Drains every queued signal; SIGUSR1 and SIGUSR2 have no effect at this end, and any
            // other ends the loop.
            while (::read(SignalPipe[0], &c, 1) == 1)
                if (c != SIGUSR1 && c != SIGUSR2) running = false;
        }
        if (running && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            running = ReadKeys(stdinOpen, pending,
                               [&](const std::string& line) { return FarCommand(calc, line); });
    }
    // Cancel comes first, so a GetByte or PutByte in progress gives up within about 10 ms and Stop
    // does not wait for a whole timeout.
    link->Cancel();
    calc.Stop();
    // Only TiEmu's cable leaves a segment and FIFOs behind.
    if (tiemu) tiemu->Remove();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    drivers::SimSettings settings;
    std::string ring = vcalc::EmulatorPeer::DefaultRingPrefix;
    Role role;
    // Exit status 0 after --help or --version, 2 for a bad option.
    if (const int go = ParseOptions(argc, argv, settings, ring, role); go <= 0)
        return go == 0 ? 0 : 2;
    // Installed before either mode starts, so both loops can rely on SignalPipe.
    if (!InstallSignals()) {
        std::fprintf(stderr, "lodestrum-vcalc: signals: %s\n", std::strerror(errno));
        return 1;
    }
    if (!role.Serial.empty() || role.TiEmu) return RunFarEnd(settings, role);
    vcalc::EmulatorPeer peer(settings, ring);
    std::string error;
    if (!peer.Start(error)) {
        std::fprintf(stderr, "lodestrum-vcalc: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "lodestrum-vcalc: listening as TEmuWnd, writing \"%s\"\n",
                 peer.RingName().c_str());
    // Greets the windows already running once the endpoint is up, so they learn the ring without
    // waiting for a Hello.
    peer.GreetPrograms();

    bool stdinOpen = true;
    std::string pending;
    for (bool running = true; running;) {
        // The endpoint's messages, the signal bytes and standard input share one poll, so every
        // handler runs on this thread.
        pollfd fds[3] = {{peer.MessageFd(), POLLIN, 0},
                         {SignalPipe[0], POLLIN, 0},
                         {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) peer.ServeMessages();
        if (fds[1].revents & POLLIN) {
            char c;
            while (::read(SignalPipe[0], &c, 1) == 1) {
                // The drain runs to the end, so if several signals queue up, each one takes effect
                // in order.
                if (c == SIGUSR1) peer.SetLink(true);
                else if (c == SIGUSR2) peer.SetLink(false);
                else running = false;
            }
        }
        if (running && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)))
            running = ReadKeys(stdinOpen, pending,
                               [&](const std::string& line) { return Command(peer, line); });
    }
    // Reached after quit, a terminating signal or a failed poll, so the programs always receive
    // their Goodbye.
    peer.Shutdown();
    return 0;
}
