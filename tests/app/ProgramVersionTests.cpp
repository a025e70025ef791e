// `lodestrum --version`: printed without a display, driver or window, and
// only when it stands alone; anything else is still one file path.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class ProgramVersionTests : public QObject {
    Q_OBJECT

    struct Result {
        bool Finished;
        int ExitCode;
        QString Stdout;
        QString Stderr;
    };

    // Takes the whole environment as given and keeps stdout as well as stderr. It waits up to 60 s
    // and kills the process on timeout.
    static Result Run(const QStringList& args, const QProcessEnvironment& env, const QString& dir) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(dir);
        p.start(LODESTRUM_PROGRAM, args);
        const bool finished = p.waitForFinished(60000);
        if (!finished) {
            p.kill();
            p.waitForFinished();
        }
        return {finished && p.exitStatus() == QProcess::NormalExit, p.exitCode(),
                QString::fromLocal8Bit(p.readAllStandardOutput()),
                QString::fromLocal8Bit(p.readAllStandardError())};
    }

  private slots:
    void AloneItPrintsTheVersionWithoutADisplay() {
        QTemporaryDir dir;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // No platform would start here: the version must not need one.
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.insert("QT_QPA_PLATFORM", "nosuchplatform");
        env.insert("XDG_CONFIG_HOME", dir.path() + "/config");
        const Result r = Run({"--version"}, env, dir.path());
        QVERIFY2(r.Finished, qPrintable(r.Stderr));
        QCOMPARE(r.ExitCode, 0);
        // Exact text, with one trailing newline and nothing else.
        QCOMPARE(r.Stdout, QString("lodestrum 4.1\n"));
        // No config folder means the settings were never touched.
        QVERIFY(!QFileInfo::exists(dir.path() + "/config"));
    }

    // With a second word, "--version x.83p" is one path. The program tries to open it, reports
    // that it cannot, and prints no version.
    void WithMoreWordsItIsAFilePathToSend() {
        QTemporaryDir dir;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("LODESTRUM_AUTO_OK", "1");
        env.insert("LODESTRUM_PORT_DRIVER", "sim");
        env.insert("LODESTRUM_SIM_DIR", dir.path());
        env.insert("XDG_CONFIG_HOME", dir.path() + "/config");
        env.insert("XDG_RUNTIME_DIR", dir.path());
        const Result r = Run({"--version", "x.83p"}, env, dir.path());
        QVERIFY2(r.Finished, qPrintable(r.Stderr));
        QCOMPARE(r.ExitCode, 0);
        QVERIFY(!r.Stdout.contains("4.1"));
        QVERIFY2(r.Stderr.contains("Unable to open file"), qPrintable(r.Stderr));
    }
};

QTEST_GUILESS_MAIN(ProgramVersionTests)

#include "ProgramVersionTests.moc"
