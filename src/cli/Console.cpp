/*
 * Writes the tool's lines, a redrawn progress bar and terminal questions through raw descriptors.
 * Each line written through Line or Summary first clears the bar and then redraws it from Percent
 * and Figures, so the bar stays below the text. AskLine polls the terminal together with the
 * interruption's descriptors, and AskYesNo repeats it until the answer is recognized.
 */
#include "cli/Console.h"

#include "cli/Messages.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace lodestrum::cli {

namespace {

// Loops over partial writes and retries when a signal interrupts; any other failure or a zero-byte
// write drops the rest of the text.
void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // a closed stderr loses the line, never the run
        done += static_cast<std::size_t>(n);
    }
}

constexpr std::size_t MaxAnswer = 4096;

} // namespace

Console::Console(int errFd, int ttyFd, bool quiet, bool progressBar, int outFd)
    : ErrFd(errFd), OutFd(outFd), TtyFd(ttyFd), IsQuiet(quiet), BarWanted(progressBar && !quiet) {}

Console::~Console() {
    ClearBar();
    if (TtyFd >= 0) ::close(TtyFd);
}

// When /dev/tty cannot be opened, tty is -1 and CanAsk is false; the bar is wanted only when
// stderr is a terminal.
std::unique_ptr<Console> Console::ForProcess(bool quiet) {
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    return std::make_unique<Console>(STDERR_FILENO, tty, quiet, ::isatty(STDERR_FILENO) == 1);
}

void Console::ClearBar() {
    if (!BarShown) return;
    WriteAll(ErrFd, "\r\033[K");
    BarShown = false;
}

void Console::DrawBar() {
    if (!BarWanted || Percent <= 0) return;
    constexpr int Width = 30;
    // Example: Percent 45 gives 45 * 30 / 100 = 13 filled cells and 17 blanks, then the number
    // padded to three columns as " 45%".
    const int filled = Percent * Width / 100;
    std::string bar = "\r[" + std::string(filled, '#') + std::string(Width - filled, ' ') + "] ";
    const std::string number = std::to_string(Percent);
    bar += std::string(3 - std::min<std::size_t>(3, number.size()), ' ') + number + "%";
    if (!Figures.empty()) bar += "  " + Figures;
    // Erases what a longer line before it left behind.
    WriteAll(ErrFd, bar + "\033[K");
    BarShown = true;
}

void Console::Line(const std::string& text) {
    ClearBar();
    WriteAll(ErrFd, text + "\n");
    DrawBar();
}

void Console::Status(const std::string& text) {
    if (!IsQuiet) Line(text);
}

void Console::Progress(int percent, const std::string& figures) {
    // Skips the write when nothing changed, so repeated calls with the same values draw nothing.
    if (!BarWanted || (percent == Percent && figures == Figures)) return;
    Percent = percent;
    Figures = figures;
    if (percent <= 0)
        ClearBar();
    else
        DrawBar();
}

void Console::Summary(const std::string& text) {
    if (IsQuiet) return;
    ClearBar();
    // The bar lives on ErrFd, so it is cleared there even though the summary goes to OutFd.
    WriteAll(OutFd, text + "\n");
    DrawBar();
}

void Console::Note(const std::string& text) {
    if (!IsQuiet) Line(text);
}

void Console::Box(const std::string& title, const std::string& text) { Line(title + ": " + text); }

void Console::Error(const std::string& text) { Line(std::string(text::ProgramName) + ": " + text); }

std::optional<std::string> Console::AskLine(const std::string& prompt,
                                            const Interruption& interruption) {
    if (TtyFd < 0) return std::nullopt;
    ClearBar();
    WriteAll(TtyFd, prompt);
    std::string answer;
    std::optional<std::string> result;
    for (;;) {
        std::vector<pollfd> fds{{TtyFd, POLLIN, 0}};
        for (int fd : interruption.Fds) fds.push_back({fd, POLLIN, 0});
        // Waits without a timeout; only input, a readable interruption descriptor, or an error
        // other than EINTR ends the wait.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bool woken = false;
        // Index 0 is the terminal; a readable descriptor after it may mean a stop, which Stopped
        // decides.
        for (std::size_t i = 1; i < fds.size(); ++i) woken |= fds[i].revents != 0;
        if (woken && interruption.Stopped && interruption.Stopped()) break;
        if (fds[0].revents == 0) continue;
        char buffer[256];
        const ssize_t n = ::read(TtyFd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break; // end of input answers nothing
        bool complete = false;
        // Bytes beyond MaxAnswer are read but dropped, so an overlong line still ends at its
        // newline.
        for (ssize_t i = 0; i < n && !complete; ++i) {
            if (buffer[i] == '\n')
                complete = true;
            else if (answer.size() < MaxAnswer)
                answer.push_back(buffer[i]);
        }
        if (complete) {
            // A trailing carriage return is removed, so "y\r" reads as "y".
            if (!answer.empty() && answer.back() == '\r') answer.pop_back();
            result = answer;
            break;
        }
    }
    // Without an answer the cursor still sits after the prompt, so a newline moves later output to
    // a fresh line.
    if (!result) WriteAll(TtyFd, "\n");
    DrawBar();
    return result;
}

std::optional<bool> Console::AskYesNo(const std::string& question,
                                      const Interruption& interruption) {
    for (;;) {
        const auto line = AskLine(question + text::YesNoSuffix, interruption);
        if (!line) return std::nullopt;
        std::string a;
        for (char c : *line)
            if (c != ' ' && c != '\t') a.push_back(static_cast<char>(c | 0x20));
        if (a == "y" || a == "yes") return true;
        // An empty line answers no; anything else asks the question again.
        if (a.empty() || a == "n" || a == "no") return false;
    }
}

} // namespace lodestrum::cli
