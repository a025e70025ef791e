/*
 * Sets up the Qt application object, shows any exception that escapes event delivery in the
 * standard error box, and turns SIGTERM and SIGINT into a callback run from the event loop. The
 * signal handler only writes a byte to StopPipe; a socket notifier on the read end drains it and
 * calls the stored callback on the window's thread. Report counts each error and makes a QtDialogs
 * on first use if SetPrompts was never called.
 */
#include "app/Application.h"

#include "app/Dialogs.h"
#include "app/Messages.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <string>

namespace lodestrum::app {

namespace {

// The handler only writes a byte; the loop does the rest on the window's thread.
int StopPipe[2] = {-1, -1};

// errno is saved and restored because the handler can interrupt code that is about to read it; a
// failed write is ignored, since a byte already waiting in the pipe wakes the loop anyway.
void WriteStopByte(int) {
    const int saved = errno;
    const char c = 1;
    [[maybe_unused]] const auto n = ::write(StopPipe[1], &c, 1);
    errno = saved;
}

} // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QString::fromUtf8(text::ApplicationTitle));
    setDesktopFileName(QStringLiteral("org.quarrendale.Lodestrum"));
    setWindowIcon(ProgramIcon());
}

QIcon ProgramIcon() {
    return QIcon::fromTheme(QStringLiteral("org.quarrendale.Lodestrum"),
                            QIcon(QStringLiteral(":/org.quarrendale.Lodestrum.png")));
}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        Report(QString::fromUtf8(e.what()));
    } catch (...) {
        Report(QString::fromUtf8(text::UnknownError));
    }
    // After an exception the event is reported as not handled.
    return false;
}

void Application::Report(const QString& text) {
    ++Shown;
    if (!Prompts) Prompts = std::make_shared<QtDialogs>();
    Prompts->StandardError(activeWindow(), text);
}

void Application::HandleStopSignals(std::function<void()> onSignal) {
    OnStopSignal = std::move(onSignal);
    // Only the first call makes the pipe and installs the handlers; later calls just replace the
    // callback. If pipe2 fails, the signals keep their default action.
    if (StopPipe[0] >= 0) return;
    if (::pipe2(StopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(StopPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        // Every waiting byte is drained, so several signals that arrive before the loop runs give
        // a single callback.
        while (::read(StopPipe[0], buffer, sizeof buffer) > 0) {
        }
        if (OnStopSignal) OnStopSignal();
    });
    struct sigaction action {};
    action.sa_handler = WriteStopByte;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls that the signal interrupts resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT}) ::sigaction(number, &action, nullptr);
}

void ShowingErrors(const std::function<void()>& handler) {
    QString error;
    try {
        handler();
        return;
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    } catch (...) {
        error = QString::fromUtf8(text::UnknownError);
    }
    // When the instance is not an Application, a fresh QtDialogs shows the error and nothing is
    // counted.
    if (auto* application = dynamic_cast<Application*>(QCoreApplication::instance()))
        application->Report(error);
    else
        QtDialogs().StandardError(nullptr, error);
}

std::string CommandLinePath(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    const auto first = line.find_first_not_of(" \t");
    // No arguments, or only blanks, gives an empty string.
    if (first == std::string::npos) return {};
    line = line.substr(first);
    // Loading the settings may change the current folder before the send starts; the path
    // means the folder the program was started from.
    if (line.front() != '/') {
        std::error_code ec;
        const auto here = std::filesystem::current_path(ec);
        if (!ec) line = (here / line).string();
    }
    return line;
}

} // namespace lodestrum::app
