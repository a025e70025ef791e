// The "Calculatrice" page against the simulated calculator.
#include "AppTestSupport.h"
#include "app/Application.h"
#include "app/Messages.h"
#include "files/Ti89File.h"
#include "files/Ti8xFile.h"
#include "transfers/Transfers.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QtTest>

using namespace lodestrum;
using app::TTranDlg;
using apptest::WindowRig;

class WindowCalcPageTests : public QObject {
    Q_OBJECT

    std::unique_ptr<WindowRig> Rig;
    std::unique_ptr<TTranDlg> W;
    drivers::SimDriver* Sim = nullptr;
    QString StartDir;

    // Copies the named example files into the calculator folder before the simulated calculator is
    // made, so that the listing tests find them there.
    void Open(vcalc::Model kind, uint8_t calcType, const QStringList& memory,
              bool notReceiving = false) {
        QDir(Rig->Home.path()).mkpath("calc");
        for (const QString& f : memory)
            QVERIFY(
                QFile::copy(QStringLiteral(LODESTRUM_EXAMPLES "/") + f, Rig->CalcDir() + '/' + f));
        vcalc::CalcOptions options;
        options.Kind = kind;
        options.NotReceiving = notReceiving;
        // Sim points into the rig. cleanup() reads it before the rig is reset, then clears it.
        Sim = &Rig->UseCalculator(std::move(options));
        Sim->Calculator().Start();
        // Built with the real transfers, unlike the window in ThePageComesAfterTheSix..., which
        // gets the rig's default setup.
        W = std::make_unique<TTranDlg>(Rig->Setup(&transfers::DefaultTransfers()));
        // Received files are written to the browser's folder, so it is pointed at FilesDir.
        QVERIFY(W->DirectoryListBox->SetDirectory(Rig->FilesDir()));
        QTRY_COMPARE(W->LiveJobs(), 0);
        // A delay of 0 keeps the simulated transfers quick.
        W->DelayEdit->setText("0");
        // Set directly on the window, after whatever it loaded while being constructed.
        W->CalcType = calcType;
    }

    // One column's text from every row; the tests read names from column 1 and types from column
    // 2.
    QStringList Column(int column) const {
        QStringList out;
        for (int row = 0; row < W->CalcTable->rowCount(); ++row)
            out << W->CalcTable->item(row, column)->text();
        return out;
    }

  private slots:
    void init() {
        StartDir = QDir::currentPath();
        Rig = std::make_unique<WindowRig>();
    }

    void cleanup() {
        if (W) {
            // A running job is stopped and all jobs are awaited before the faults are read. The
            // faults are read before W and Rig are destroyed, since Sim lives in the rig.
            if (W->JobRunning) W->StopBtnClick();
            QTRY_COMPARE(W->LiveJobs(), 0);
        }
        const QString faults = Sim ? apptest::CalculatorFaults(*Sim) : QString();
        W.reset();
        Rig.reset();
        Sim = nullptr;
        // The window can change the current folder, so it is restored for the next test.
        QDir::setCurrent(StartDir);
        // Checked last, so cleanup has finished before a failure is reported.
        QVERIFY2(faults.isEmpty(), qPrintable("the calculator found the PC at fault:\n" + faults));
    }

    void ThePageComesAfterTheSixAndTheWindowKeepsItsSize() {
        W = std::make_unique<TTranDlg>(Rig->Setup());
        QTRY_COMPARE(W->LiveJobs(), 0);
        QCOMPARE(W->PageControl1->count(), 7);
        QCOMPARE(W->PageControl1->tabText(6), QString("Calculatrice"));
        QCOMPARE(W->PageControl1->tabText(0), QString("Envoie"));
        QCOMPARE(W->size(), QSize(486, 303));
        // Every caption whole, without scroll arrows.
        const QTabBar* bar = W->PageControl1->tabBar();
        // The last tab's right edge must lie inside the tab widget, so all seven captions fit
        // without scroll arrows.
        QVERIFY2(bar->tabRect(6).right() < W->PageControl1->width(),
                 qPrintable(QString::number(bar->tabRect(6).right())));
        for (int i = 0; i < 7; ++i)
            QVERIFY(bar->tabRect(i).width() >=
                    bar->fontMetrics().horizontalAdvance(bar->tabText(i)));
    }

    void RefreshListsAndReceivingTheSelectionWritesIntoTheBrowsersFolder() {
        Open(vcalc::Model::TI89, 8, {"GROUP.89G"});
        QSignalSpy jobs(W.get(), &TTranDlg::JobCreated);
        W->CalcRefreshBtn->click();
        // Refresh runs as a job. While it runs the refresh button is disabled, and it is enabled
        // again afterwards.
        QVERIFY(W->JobRunning);
        QVERIFY(!W->CalcRefreshBtn->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!W->JobRunning, 60000);
        QVERIFY(W->CalcRefreshBtn->isEnabled());
        const int rows = W->CalcTable->rowCount();
        QVERIFY(rows > 1);
        QVERIFY(Column(2).contains("Program") || Column(2).contains("Expression"));

        // Two selected rows make one job.
        W->CalcTable->sortItems(1);
        W->CalcTable->clearSelection();
        W->CalcTable->setSelectionMode(QAbstractItemView::MultiSelection);
        W->CalcTable->selectRow(0);
        W->CalcTable->selectRow(1);
        const QString first = W->CalcTable->item(0, 1)->text();
        // Counted before the click, so that only the receive's jobs are counted: two rows must
        // give exactly one job and two files.
        const int before = jobs.count();
        W->CalcReceiveBtn->click();
        QTRY_VERIFY_WITH_TIMEOUT(!W->JobRunning, 60000);
        QCOMPARE(jobs.count(), before + 1);
        QStringList written = QDir(Rig->FilesDir()).entryList(QDir::Files);
        QCOMPARE(written.size(), 2);
        QVERIFY(written.join(" ").contains(first, Qt::CaseInsensitive));
        // The file list updates after the write, so it is retried.
        QTRY_VERIFY(W->FileListBox->count() >= 2);
        QCOMPARE(Rig->Prompts->Log, QStringList());
    }

    void ADoubleClickReceivesOneVariable() {
        Open(vcalc::Model::TI83, 3, {"ABC.83P"});
        W->CalcRefreshBtn->click();
        QTRY_VERIFY_WITH_TIMEOUT(!W->JobRunning, 60000);
        QCOMPARE(Column(1), QStringList{"ABC"});
        QVERIFY(W->CalcFreeLabel->text().contains("octets"));
        W->CalcTable->setCurrentCell(0, 1);
        // The signal is emitted directly, as a double click on the cell would emit it.
        emit W->CalcTable->cellDoubleClicked(0, 1);
        QTRY_VERIFY_WITH_TIMEOUT(!W->JobRunning, 60000);
        QVERIFY(QFile::exists(Rig->FilesDir() + "/ABC.83P"));
    }

    void AModelWithoutListingSaysSoAndStartsNoJob() {
        // For this model the refresh starts no job. It only puts a message in the label, so the
        // spy stays at zero.
        Open(vcalc::Model::TI85, 5, {});
        QSignalSpy jobs(W.get(), &TTranDlg::JobCreated);
        W->CalcRefreshBtn->click();
        QVERIFY(!W->JobRunning);
        QCOMPARE(jobs.count(), 0);
        QVERIFY(W->CalcFreeLabel->text().contains("cannot list its memory"));
    }

    void SilentSendStoresWithoutTheReceiveScreen() {
        // NotReceiving: the calculator is not waiting to receive, and the silent send must store
        // the file anyway.
        Open(vcalc::Model::TI83, 3, {}, true);
        QVERIFY(QFile::copy(LODESTRUM_EXAMPLES "/ABC.83P", Rig->FilesDir() + "/ABC.83P"));
        W->FileListBox->Update();
        const auto found = W->FileListBox->findItems("ABC.83P", Qt::MatchExactly);
        QVERIFY(!found.isEmpty());
        // Nothing chosen on the send page: said, and no job.
        W->FileListBox->clearSelection();
        W->CalcSilentSendBtn->click();
        QVERIFY(!W->JobRunning);
        QCOMPARE(W->StatusBar1->PanelText(1),
                 QString::fromUtf8("Choisissez d'abord les fichiers dans la page Envoie."));
        found.first()->setSelected(true);
        W->CalcSilentSendBtn->click();
        QVERIFY(W->JobRunning);
        QTRY_VERIFY_WITH_TIMEOUT(!W->JobRunning, 60000);
        // The calculator is waited for before its memory is read, since it works apart from the
        // window.
        Sim->Calculator().WaitIdle();
        QCOMPARE(Sim->Calculator().Memory().size(), std::size_t{1});
    }
};

int main(int argc, char** argv) {
    app::Application application(argc, argv);
    WindowCalcPageTests t;
    return QTest::qExec(&t, argc, argv);
}

#include "WindowCalcPageTests.moc"
