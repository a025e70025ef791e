// The program as a user starts it: the real binary, its exit code and what
// it leaves behind.
#include "app/Application.h"
#include "platform/MessageEndpoint.h"
#include "platform/NamedMutex.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using lodestrum::platform::LinkMessage;

// An emulator's window in the test process: it holds the mutex "Virtual TI",
// so the program greets it, and keeps what the program sends.
class FakeEmulator {
  public:
    // Creates the named mutex in the runtime folder given, then listens on a message endpoint
    // inside its "lodestrum" subfolder, which is made first and limited to owner access. Ok()
    // reports whether both exist.
    explicit FakeEmulator(const QString& runtime) {
        std::string error;
        Mutex = lodestrum::platform::NamedMutex::Create("Virtual TI", error,
                                                        runtime.toStdString());
        QDir(runtime).mkdir("lodestrum");
        QFile::setPermissions(runtime + "/lodestrum",
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                  QFileDevice::ExeOwner);
        Endpoint = lodestrum::platform::MessageEndpoint::Listen(
            lodestrum::platform::EmulatorWindowName, error,
            (runtime + "/lodestrum").toStdString());
        // Without an endpoint no handler or thread is started, and Ok() returns false, so the
        // calling test stops at its QVERIFY.
        if (!Endpoint) return;
        // The handler runs on the polling thread below, so each access to Numbers and Ring takes
        // Guard. Ring keeps the atom of the latest SendBuffer message, which the tests use as the
        // ring's shared-memory name.
        Endpoint->SetHandler([this](const lodestrum::platform::Message& m) {
            std::lock_guard lock(Guard);
            Numbers.push_back(m.Number);
            if (m.Number == LinkMessage::SendBuffer) Ring = m.Atom;
        });
        // Polls the endpoint's descriptor with a 10 ms timeout, so the loop sees Quit within about
        // 10 ms after it is set. ServePending runs only when poll reports data.
        Thread = std::thread([this] {
            while (!Quit) {
                pollfd p{Endpoint->Fd(), POLLIN, 0};
                if (::poll(&p, 1, 10) > 0) Endpoint->ServePending();
            }
        });
    }
    ~FakeEmulator() {
        // Quit is set before the join so the loop leaves at its next timeout. The endpoint and
        // mutex members are destroyed only after this body has joined the thread.
        Quit = true;
        if (Thread.joinable()) Thread.join();
    }
    bool Ok() const { return Mutex && Endpoint; }
    // True if a message with this number has arrived at any point so far, in any order.
    bool Got(uint32_t number) {
        std::lock_guard lock(Guard);
        return std::find(Numbers.begin(), Numbers.end(), number) != Numbers.end();
    }
    // Returns a copy taken under the lock, so the caller can inspect it while the thread keeps
    // appending.
    std::vector<uint32_t> Seen() {
        std::lock_guard lock(Guard);
        return Numbers;
    }
    std::string RingName() {
        std::lock_guard lock(Guard);
        return Ring;
    }

  private:
    std::unique_ptr<lodestrum::platform::NamedMutex> Mutex;
    std::unique_ptr<lodestrum::platform::MessageEndpoint> Endpoint;
    std::mutex Guard;
    std::vector<uint32_t> Numbers;
    std::string Ring;
    std::atomic<bool> Quit{false};
    std::thread Thread;
};

// Space-separated message numbers for failure text.
QString Numbers(const std::vector<uint32_t>& numbers) {
    QStringList list;
    for (uint32_t n : numbers) list << QString::number(n);
    return list.join(' ');
}

// Ring names are shared by every process of the user, so a test running
// beside this one may take a freed name at once: what matters is whether the
// name still means the block the program made.
ino_t RingInode(const std::string& name) {
    // Opened read-only, so looking creates no block. A name that no longer exists gives 0.
    const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0) return 0;
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    // 0 also reports a failed fstat. The caller only compares the result with the inode it holds
    // open.
    return ok ? st.st_ino : 0;
}

} // namespace

class ProgramTests : public QObject {
    Q_OBJECT

    struct Result {
        bool Finished;
        int ExitCode;
        QString Stderr;
    };

    // Runs the built program offscreen with its config and runtime folders inside workDir, so the
    // settings file, lock and socket the tests look for land there. Entries in env are inserted
    // afterwards and override these defaults.
    static Result RunProgram(const QStringList& args, const QMap<QString, QString>& env,
                             const QString& workDir, int timeoutMs = 30000) {
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("QT_QPA_PLATFORM", "offscreen");
        e.insert("LODESTRUM_AUTO_OK", "1");
        e.insert("XDG_CONFIG_HOME", workDir + "/config");
        e.insert("XDG_RUNTIME_DIR", workDir);
        for (auto it = env.begin(); it != env.end(); ++it)
            e.insert(it.key(), it.value());
        p.setProcessEnvironment(e);
        p.setWorkingDirectory(workDir);
        p.start(LODESTRUM_PROGRAM, args);
        // On timeout the process is killed and reaped. Finished is then false, as it is after a
        // crash, because only a normal exit counts.
        const bool finished = p.waitForFinished(timeoutMs);
        if (!finished) {
            p.kill();
            p.waitForFinished();
        }
        return {finished && p.exitStatus() == QProcess::NormalExit, p.exitCode(),
                QString::fromLocal8Bit(p.readAllStandardError())};
    }

  private slots:
    // Each row gives the words after the program name and the path CommandLinePath must return
    // before a relative one is made absolute.
    void TheCommandLineIsOnePath_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("path");
        QTest::newRow("none") << QStringList{} << "";
        QTest::newRow("one") << QStringList{"a.83p"} << "a.83p";
        QTest::newRow("several joined by one space")
            << QStringList{"my", "file.83p"} << "my file.83p";
        QTest::newRow("only blanks") << QStringList{"  ", "\t"} << "";
        // Trace: " a " and "b " join with one space to " a  b ". The leading blank goes, giving "a
        // b ".
        QTest::newRow("leading blanks go, trailing stay") << QStringList{" a ", "b "} << "a  b ";
        QTest::newRow("quotes stay") << QStringList{"\"x y.83p\""} << "\"x y.83p\"";
        QTest::newRow("absolute") << QStringList{"/x/a.83p"} << "/x/a.83p";
    }
    void TheCommandLineIsOnePath() {
        QFETCH(QStringList, args);
        QFETCH(QString, path);
        // Slot 0 holds the program name, as a real start passes it. storage owns the bytes argv
        // points into, so it must outlive the call below.
        std::vector<QByteArray> storage{"lodestrum"};
        for (const QString& a : args)
            storage.push_back(a.toLocal8Bit());
        std::vector<char*> argv;
        for (QByteArray& s : storage)
            argv.push_back(s.data());
        // A relative path is taken in the folder the program started from, before the saved
        // settings can change the current folder.
        const QString expected =
            path.isEmpty() || path.startsWith('/') ? path : QDir::currentPath() + "/" + path;
        // For example "a.83p" is expected as currentPath + "/a.83p", while an empty or absolute
        // path is compared as it is.
        QCOMPARE(
            QString::fromStdString(lodestrum::app::CommandLinePath(int(argv.size()), argv.data())),
            expected);
    }

    // The driver name does not exist, so the program must report "not loaded" and exit 0 without
    // building the window.
    void WithoutADriverTheDialogShowsAndTheExitCodeIsZero() {
        QTemporaryDir dir;
        const Result r =
            RunProgram({"ignored.83p"}, {{"LODESTRUM_PORT_DRIVER", "nosuchdriver"}}, dir.path());
        QVERIFY2(r.Finished, qPrintable(r.Stderr));
        QCOMPARE(r.ExitCode, 0);
        QVERIFY2(r.Stderr.contains("not loaded"), qPrintable(r.Stderr));
        // No window was made: it would have created the settings file.
        QVERIFY(!QFile::exists(dir.path() + "/config/Quarrendale/Lodestrum 3.0.reg"));
        // Nothing of the virtual link either: no mutex, no message endpoint.
        QVERIFY(!QFile::exists(dir.path() + "/Virtual TI.lock"));
        // "lodestrum" would be a folder here, so QFileInfo::exists is used rather than QFile.
        QVERIFY(!QFileInfo::exists(dir.path() + "/lodestrum"));
    }

    void ACommandLinePathThatDoesNotOpenIsReportedAndTheProgramCloses() {
        QTemporaryDir dir;
        // The quotes are part of the single argument (see the "quotes stay" row), so the path
        // tried includes them and cannot be opened.
        const Result r = RunProgram(
            {"\"no such.83p\""},
            {{"LODESTRUM_PORT_DRIVER", "sim"}, {"LODESTRUM_SIM_DIR", dir.path()}}, dir.path());
        QVERIFY2(r.Finished, qPrintable(r.Stderr));
        QCOMPARE(r.ExitCode, 0);
        QVERIFY2(r.Stderr.contains("Unable to open file"), qPrintable(r.Stderr));
    }

    void ACommandLineSendStoresTheFileInTheSimulatedCalculator() {
        QTemporaryDir dir;
        QDir(dir.path()).mkdir("calc");
        const QString calc = dir.path() + "/calc";
        // The sim driver is given an empty folder; a file appearing in it shows the send reached
        // the simulated calculator.
        const Result r = RunProgram({LODESTRUM_EXAMPLES "/ABC.83P"},
                                    {{"LODESTRUM_PORT_DRIVER", "sim"},
                                     {"LODESTRUM_SIM_MODEL", "83"},
                                     {"LODESTRUM_SIM_DIR", calc},
                                     {"LODESTRUM_SIM_LOG", "1"}},
                                    dir.path());
        QVERIFY2(r.Finished, qPrintable(r.Stderr));
        QCOMPARE(r.ExitCode, 0);
        QVERIFY2(!r.Stderr.contains("Lodestrum Error"), qPrintable(r.Stderr));
        // Retried until a file appears or the QTRY timeout passes.
        QTRY_VERIFY2(!QDir(calc).entryList(QDir::Files).isEmpty(), qPrintable(r.Stderr));
    }

    // SIGTERM and SIGINT end the window as its close button does: Goodbye to
    // the emulator, the ring and the socket gone, exit status 0.
    void AStopSignalClosesTheWindowCleanly_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void AStopSignalClosesTheWindowCleanly() {
        QFETCH(int, signal);
        QTemporaryDir dir;
        // The fake emulator must exist before the program starts, so that the program finds its
        // mutex and greets it.
        FakeEmulator emulator(dir.path());
        QVERIFY(emulator.Ok());
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("QT_QPA_PLATFORM", "offscreen");
        e.insert("LODESTRUM_AUTO_OK", "1");
        e.insert("LODESTRUM_PORT_DRIVER", "sim");
        e.insert("XDG_CONFIG_HOME", dir.path() + "/config");
        e.insert("XDG_RUNTIME_DIR", dir.path());
        p.setProcessEnvironment(e);
        p.setWorkingDirectory(dir.path());
        p.start(LODESTRUM_PROGRAM, {});
        QVERIFY(p.waitForStarted());
        // Greeted: the window is up and its ring announced.
        QTRY_VERIFY_WITH_TIMEOUT(!emulator.RingName().empty(), 30000);
        const std::string ring = emulator.RingName();
        // The window's socket is named after the program's process id, inside the runtime folder's
        // "lodestrum" subfolder.
        const QString socket = dir.path() + "/lodestrum/TTranDlg-" + QString::number(p.processId());
        QVERIFY(QFileInfo::exists(socket));
        // Held open so that its inode cannot be given to another block.
        const int ringFd = ::shm_open(("/" + ring).c_str(), O_RDONLY, 0);
        QVERIFY(ringFd >= 0);
        struct stat held {};
        QVERIFY(::fstat(ringFd, &held) == 0);
        const ino_t ringInode = held.st_ino;
        ::kill(static_cast<pid_t>(p.processId()), signal);
        const bool finished = p.waitForFinished(30000);
        // Killed only so that no process is left behind; the test still fails on finished below.
        if (!finished) p.kill();
        const QString stderrText = QString::fromLocal8Bit(p.readAllStandardError());
        QVERIFY2(finished, qPrintable(stderrText));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QVERIFY2(emulator.Got(LinkMessage::Goodbye), qPrintable(Numbers(emulator.Seen())));
        QVERIFY(!QFileInfo::exists(socket));
        // If the program removed its ring, the name is gone (0) or names another block. Either way
        // the result differs from the held inode. The descriptor is closed only after this lookup.
        const ino_t after = RingInode(ring);
        ::close(ringFd);
        QVERIFY(after != ringInode);
    }

    // A settings value of the wrong type ends the window's construction after
    // "To Emulator" has sent EnableLink: the emulator still hears Goodbye.
    void AWindowThatFailsToBuildStillSaysGoodbye() {
        // The settings file holds a dword for "To Emulator" and a string for a value the window
        // reads as a number. It is written where the window keeps its settings under
        // XDG_CONFIG_HOME.
        QTemporaryDir dir;
        QDir(dir.path()).mkpath("config/Quarrendale");
        QFile settings(dir.path() + "/config/Quarrendale/Lodestrum 3.0.reg");
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Quarrendale\\Lodestrum 3.0]\n"
                       "\"To Emulator\"=dword:00000001\n"
                       "\"TI86: 4 Parts backup\"=\"not a number\"\n");
        settings.close();
        // Made after the settings file and before the program, so the program finds the emulator
        // as it starts.
        FakeEmulator emulator(dir.path());
        QVERIFY(emulator.Ok());
        const Result r = RunProgram({}, {{"LODESTRUM_PORT_DRIVER", "sim"}}, dir.path());
        QVERIFY2(r.Finished, qPrintable(r.Stderr));
        QCOMPARE(r.ExitCode, 0);
        const auto seen = emulator.Seen();
        QVERIFY2(emulator.Got(LinkMessage::EnableLink), qPrintable(Numbers(seen)));
        // Goodbye must be the last message received, after EnableLink, although construction
        // failed.
        QVERIFY2(!seen.empty() && seen.back() == LinkMessage::Goodbye, qPrintable(Numbers(seen)));
    }
};

int main(int argc, char** argv) {
    // One application object for the whole run, made before qExec so that every test function uses
    // it.
    lodestrum::app::Application application(argc, argv);
    ProgramTests t;
    return QTest::qExec(&t, argc, argv);
}

#include "ProgramTests.moc"
