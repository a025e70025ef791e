// The window on the dev driver with stand-in devices: a port the user may not
// open, or one another program holds, ends the job with a box that says why.
#include "AppTestSupport.h"

#include "app/Application.h"
#include "app/Messages.h"
#include "platform/DevDriver.h"
#include "transfers/Transfers.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <cerrno>
#include <linux/ppdev.h>
#include <map>

using namespace lodestrum;
using app::TTranDlg;
using apptest::WindowRig;

namespace {

// Devices fail to open with the errno given for them; the rest do not exist.
class RefusingKernel : public platform::DeviceKernel {
  public:
    // Maps a device path to the positive errno its open fails with; Open negates it, so
    // "/dev/ttyS0" set to EACCES returns -EACCES, and any path not in the map returns -ENOENT.
    std::map<std::string, int> OpenErrors;
    // Counts every Open call, whether the path is in the map or not; the test reads it before and
    // after each job.
    int Opens = 0;
    int Open(const std::string& path, int) override {
        ++Opens;
        const auto found = OpenErrors.find(path);
        return found == OpenErrors.end() ? -ENOENT : -found->second;
    }
    // Every call past Open fails with -ENOTTY or does nothing, and Close reports success, so no
    // device here ever gets past opening.
    int Ioctl(int, unsigned long, void*) override { return -ENOTTY; }
    int Close(int) override { return 0; }
    int Claim(int) override { return -ENOTTY; }
    void InterruptClaim(pthread_t) override {}
    int GetAttributes(int, termios&) override { return -ENOTTY; }
    int SetAttributes(int, const termios&) override { return -ENOTTY; }
};

} // namespace

// Runs the window on the real DevDriver over RefusingKernel, so the whole path from choosing a
// port through a failed open to the error box runs without hardware.
class WindowPortTests : public QObject {
    Q_OBJECT

    std::unique_ptr<WindowRig> Rig;
    std::unique_ptr<TTranDlg> W;
    std::shared_ptr<RefusingKernel> Kernel;
    QStringList Stderr;

    // Needs the Rig made by init, and must install the driver before Rig->Setup builds the window
    // so the window is built on this kernel. The two paths get the errnos the data rows expect,
    // and every stderr line of the driver lands in Stderr, which the test requires to stay empty.
    void Open() {
        Kernel = std::make_shared<RefusingKernel>();
        Kernel->OpenErrors["/dev/ttyS0"] = EACCES;
        Kernel->OpenErrors["/dev/parport0"] = EBUSY;
        Rig->Driver = std::make_unique<platform::DevDriver>(
            Kernel, std::map<uint32_t, std::string>{},
            [this](const std::string& line) { Stderr << QString::fromStdString(line); });
        W = std::make_unique<TTranDlg>(Rig->Setup(&transfers::DefaultTransfers()));
        QVERIFY(W->DirectoryListBox->SetDirectory(Rig->FilesDir()));
        QTRY_COMPARE(W->LiveJobs(), 0);
        W->DelayEdit->setText("0");
    }

  private slots:
    void init() { Rig = std::make_unique<WindowRig>(); }

    // Stops any job still running and waits for LiveJobs to reach 0 before the window is
    // destroyed, then destroys the rig it was built from.
    void cleanup() {
        if (W) {
            W->StopBtnClick();
            QTRY_COMPARE(W->LiveJobs(), 0);
        }
        W.reset();
        Rig.reset();
    }

    // entry is the LinkPortComboBox index: 4 leads to /dev/ttyS0 (EACCES) and 0 to /dev/parport0
    // (EBUSY). box is the whole prompt log joined by "|", so each job must show exactly this one
    // error prompt.
    void APortThatCannotBeOpenedEndsTheJobWithABox_data() {
        QTest::addColumn<int>("entry");
        QTest::addColumn<QString>("box");
        QTest::newRow("no access to COM1")
            << 4
            << "error:Lodestrum Error:Cannot open the port /dev/ttyS0 (0x3F8-COM): Permission "
               "denied.\nAdd yourself to the group dialout and log in again, or install the "
               "udev rules of the README.";
        QTest::newRow("LPT1 held by another program")
            << 0 << "error:Lodestrum Error:The port /dev/parport0 is in use by another program.";
    }
    void APortThatCannotBeOpenedEndsTheJobWithABox() {
        QFETCH(int, entry);
        QFETCH(QString, box);
        Open();
        // Choosing the port releases its lines, quietly: nobody asked for a transfer.
        W->LinkPortComboBox->setCurrentIndex(entry);
        QTRY_COMPARE(W->LiveJobs(), 0);
        QVERIFY(Rig->Prompts->Log.isEmpty());
        // The baseline is taken after the port change, so only opens made by the jobs themselves
        // are counted.
        const int opensBefore = Kernel->Opens;
        // Twice: a device is tried again, and said again, at every job.
        for (int job = 1; job <= 2; ++job) {
            Rig->Prompts->Log.clear();
            W->ReceiveBtn->click();
            // Waits up to 20 s for the box, then for the job to end and JobRunning to clear, so
            // the log is complete before it is compared.
            QTRY_VERIFY_WITH_TIMEOUT(!Rig->Prompts->Log.isEmpty(), 20000);
            QTRY_COMPARE(W->LiveJobs(), 0);
            QTRY_VERIFY(!W->JobRunning);
            QCOMPARE(Rig->Prompts->Log.join("|"), box);
            // Exactly one open per job: job 1 expects opensBefore + 1, job 2 opensBefore + 2.
            QCOMPARE(Kernel->Opens, opensBefore + job);
        }
        QVERIFY2(Stderr.isEmpty(), qPrintable(Stderr.join('\n')));
    }
};

int main(int argc, char** argv) {
    // The Application must exist before any window is created in the test slots.
    app::Application application(argc, argv);
    WindowPortTests t;
    return QTest::qExec(&t, argc, argv);
}

#include "WindowPortTests.moc"
