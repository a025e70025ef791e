#include "app/Application.h"

#include "app/Dialogs.h"
#include "app/Messages.h"

#include <exception>
#include <filesystem>
#include <string>

namespace lodestrum::app {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QString::fromUtf8(text::ApplicationTitle));
    setDesktopFileName(QStringLiteral("lodestrum"));
    setWindowIcon(ProgramIcon());
}

QIcon ProgramIcon() {
    return QIcon::fromTheme(QStringLiteral("lodestrum"), QIcon(QStringLiteral(":/lodestrum.png")));
}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        Report(QString::fromUtf8(e.what()));
    } catch (...) {
        Report(QString::fromUtf8(text::UnknownError));
    }
    return false;
}

void Application::Report(const QString& text) {
    ++Shown;
    if (!Prompts) Prompts = std::make_shared<QtDialogs>();
    Prompts->StandardError(activeWindow(), text);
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
