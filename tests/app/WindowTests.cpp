// The window's job workflow on the sim driver: which jobs start, in which
// order, and what the window shows meanwhile.
#include "AppTestSupport.h"

#include "app/Application.h"
#include "app/Messages.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTextBrowser>
#include <QtTest>

using namespace lodestrum;
using app::TTranDlg;
using apptest::TransferRecorder;
using apptest::WindowRig;

namespace {

// Takes the first argument of each JobCreated emission as an int, in emission order; tests compare
// it to the expected list of job codes.
QList<int> Codes(const QSignalSpy& spy) {
    QList<int> codes;
    for (const auto& args : spy) codes << args.at(0).toInt();
    return codes;
}

// Takes the second argument as a path; a job made with an empty path shows as an empty QString.
QStringList Paths(const QSignalSpy& spy) {
    QStringList paths;
    for (const auto& args : spy) paths << args.at(1).toString();
    return paths;
}

// Clears the selection, then selects each item whose text is in names; names not in the list are
// ignored, and an empty list leaves nothing selected.
void Select(TTranDlg& w, const QStringList& names) {
    w.FileListBox->clearSelection();
    for (int i = 0; i < w.FileListBox->count(); ++i) {
        QListWidgetItem* item = w.FileListBox->item(i);
        if (names.contains(item->text())) item->setSelected(true);
    }
}

// Returns nullptr when no item has exactly that text; callers pass the result straight to
// setCurrentItem.
QListWidgetItem* Item(TTranDlg& w, const QString& name) {
    auto found = w.FileListBox->findItems(name, Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.first();
}

// True only when no send series and no job is active, the stop button and the status panel show
// one of the two idle caption pairs, and the send button, the file list and the settings are all
// enabled.
bool Idle(TTranDlg& w) {
    // Before the first job the window still shows its start captions.
    const bool fresh = w.StopBtn->text() == app::text::StopQuit &&
                       w.StatusBar1->PanelText(1) == app::text::Ready;
    const bool idled = w.StopBtn->text() == app::text::StopExit &&
                       w.StatusBar1->PanelText(1) == app::text::ReadyIdle;
    return !w.Sending && !w.JobRunning && (fresh || idled) && w.SendBtn->isEnabled() &&
           w.FileListBox->isEnabled() && w.SettingControls->isEnabled();
}

} // namespace

// Each test gets a new rig with four .85P files and one text file, and a window opened on that
// folder. Cleanup releases TransferRecorder's Hold, waits for jobs, and restores the working
// folder, which the directory trees change.
class WindowTests : public QObject {
    Q_OBJECT

    std::unique_ptr<WindowRig> Rig;
    std::unique_ptr<TTranDlg> W;
    QString StartDir;

    // SetDirectory must succeed, and the wait for LiveJobs to reach 0 means each test starts with
    // no job left over from construction.
    void Open() {
        W = std::make_unique<TTranDlg>(Rig->Setup());
        QVERIFY(W->DirectoryListBox->SetDirectory(Rig->FilesDir()));
        QTRY_COMPARE(W->LiveJobs(), 0);
    }

private slots:
    void init() {
        // Saved before anything changes the current folder, so cleanup can return to it.
        StartDir = QDir::currentPath();
        Rig = std::make_unique<WindowRig>();
        // Only the four .85P files are expected in the list; notes.txt exists for the mask tests.
        Rig->MakeFiles({"A.85P", "B.85P", "C.85P", "D.85P", "notes.txt"});
        Open();
    }

    void cleanup() {
        // Hold is reset before waiting so that a transfer a test left held can end and LiveJobs
        // can reach 0.
        TransferRecorder::Instance().Hold = false;
        if (W) QTRY_COMPARE(W->LiveJobs(), 0);
        W.reset();
        Rig.reset();
        QDir::setCurrent(StartDir);
    }

    void StartsWithTheDesignedLook() {
        QCOMPARE(W->windowTitle(), QString("Lodestrum 4.1Fr"));
        QCOMPARE(W->size(), QSize(486, 303));
        // The six designed pages, then the pages added after them.
        QCOMPARE(W->PageControl1->count(), 7);
        const QStringList tabs{"Envoie", "Capture écran", "Parametres", "Options Calculatrice",
                               "Xpander", "A Propos", "Calculatrice"};
        for (int i = 0; i < tabs.size(); ++i) QCOMPARE(W->PageControl1->tabText(i), tabs[i]);
        QCOMPARE(W->PageControl1->currentIndex(), 0);
        QCOMPARE(W->StopBtn->text(), QString("Quitter"));
        QVERIFY(W->StopBtn->font().bold());
        QCOMPARE(W->SendBtn->text(), QString("Go!!!"));
        QCOMPARE(W->StatusBar1->Panel(0)->width(), 67);
        QCOMPARE(W->StatusBar1->Panel(1)->width(), 330);
        QCOMPARE(W->StatusBar1->PanelText(0), QString("TI85"));
        QVERIFY(W->TI851->isChecked());
        QCOMPARE(W->FilterComboBox->count(), 13);
        QCOMPARE(W->FilterComboBox->itemText(12), QString("TIB Fichiers"));
        QCOMPARE(W->LinkPortComboBox->itemText(4), QString("0x3F8-COM"));
        QVERIFY(!W->CpyClipBtn->isEnabled() && !W->SaveBMPBtn->isEnabled());
        QVERIFY(!W->Button1->isEnabled() && !W->Button2->isEnabled() && !W->Button3->isEnabled());
        // Only calculator files are listed, sorted.
        QCOMPARE(W->FileListBox->count(), 4);
        QCOMPARE(W->FileListBox->item(0)->text(), QString("A.85P"));
        // The help text came from the shipped file, not the built-in line.
        QVERIFY(W->RichEdit1->toPlainText().contains("LODESTRUM_PORT_DRIVER"));
        QVERIFY(Rig->Prompts->Log.isEmpty());
    }

    // With one file selected, Go enters double-click mode: Sending is set but no job runs, and 50
    // ms later no JobCreated has been emitted.
    void GoWithOneSelectedOpensTheDoubleClickMode() {
        QSignalSpy jobs(W.get(), &TTranDlg::JobCreated);
        Select(*W, {"B.85P"});
        W->SendBtn->click();
        QVERIFY(W->Sending);
        QVERIFY(!W->JobRunning);
        QCOMPARE(W->StopBtn->text(), QString(" OK "));
        QCOMPARE(W->StatusBar1->PanelText(1), QString("Double-Click on each file to send it."));
        QVERIFY(W->FileListBox->isEnabled());
        QVERIFY(!W->SendBtn->isEnabled());
        QVERIFY(!W->SettingControls->isEnabled());
        QTest::qWait(50);
        QCOMPARE(jobs.count(), 0);
    }

    // codes lists the expected JobCreated codes: one code 1 job per selected file, then a code 6
    // job on the rows that close the series, and none on the TI-89 and TI-92 Home screen rows.
    void BatchSendsSelectedFilesInOrderThenClosesTheSeries_data() {
        QTest::addColumn<int>("calcType");
        QTest::addColumn<bool>("varLinkOnly");
        QTest::addColumn<QList<int>>("codes");
        QTest::newRow("TI-85 closes with EOT") << 5 << false << QList<int>{1, 1, 1, 6};
        QTest::newRow("TI-89 Home screen needs none") << 8 << false << QList<int>{1, 1, 1};
        QTest::newRow("TI-89 Var-Link closes") << 8 << true << QList<int>{1, 1, 1, 6};
        QTest::newRow("TI-92 Home screen needs none") << 9 << false << QList<int>{1, 1, 1};
    }
    void BatchSendsSelectedFilesInOrderThenClosesTheSeries() {
        QFETCH(int, calcType);
        QFETCH(bool, varLinkOnly);
        QFETCH(QList<int>, codes);
        W->CalcType = static_cast<uint8_t>(calcType);
        W->TI89MenuOnly->setChecked(varLinkOnly);
        QSignalSpy jobs(W.get(), &TTranDlg::JobCreated);
        Select(*W, {"A.85P", "C.85P", "D.85P"});
        QCOMPARE(W->SendBtn->text(), QString("Send Selected"));
        W->SendBtn->click();
        QTRY_VERIFY(Idle(*W));
        QTRY_COMPARE(W->LiveJobs(), 0);
        QCOMPARE(Codes(jobs), codes);
        const QString dir = Rig->FilesDir();
        // Only the three file jobs' paths are compared; the closing job's path is not checked.
        QCOMPARE(Paths(jobs).mid(0, 3),
                 (QStringList{dir + "/A.85P", dir + "/C.85P", dir + "/D.85P"}));
        // The jobs ran one after the other.
        const QStringList ev = TransferRecorder::Instance().Snapshot();
        // Recorder events come in pairs, each "begin:" directly followed by the matching "end:",
        // e.g. "begin:1:<dir>/A.85P" then "end:1:<dir>/A.85P", so no two transfers overlapped.
        for (int i = 0; i + 1 < ev.size(); i += 2) {
            QVERIFY(ev[i].startsWith("begin:"));
            QCOMPARE(ev[i + 1], QString(ev[i]).replace("begin:", "end:"));
        }
    }

    // The test waits for the second begin with one transfer running, then clicks Stop; only the
    // two code 1 jobs may exist, with no third file and no closing job.
    void StopDuringTheSecondFileEndsTheBatch() {
        TransferRecorder::Instance().Passes = 1;
        TransferRecorder::Instance().Hold = true;
        QSignalSpy jobs(W.get(), &TTranDlg::JobCreated);
        Select(*W, {"A.85P", "B.85P", "C.85P"});
        W->SendBtn->click();
        QTRY_COMPARE(TransferRecorder::Instance().Snapshot().filter("begin:").size(), 2);
        QTRY_COMPARE(TransferRecorder::Instance().Running.load(), 1);
        W->StopBtn->click();
        QVERIFY(Idle(*W)); // at once, before the job has ended
        QTRY_COMPARE(W->LiveJobs(), 0);
        QTest::qWait(50);
        QCOMPARE(Codes(jobs), (QList<int>{1, 1}));
        QVERIFY(Idle(*W));
    }

    // A double-click while idle starts one code 5 job at once with the item's full path; Hold
    // keeps it running long enough to check the busy captions.
    void DoubleClickWhileIdleSendsOneFileWithCode5() {
        QSignalSpy jobs(W.get(), &TTranDlg::JobCreated);
        TransferRecorder::Instance().Hold = true;
        W->FileListBox->setCurrentItem(Item(*W, "C.85P"));
        emit W->FileListBox->itemDoubleClicked(Item(*W, "C.85P"));
        QVERIFY(W->JobRunning);
        QCOMPARE(W->StopBtn->text(), QString("Stop"));
        QVERIFY(!W->FileListBox->isEnabled() && !W->SendBtn->isEnabled());
        TransferRecorder::Instance().Hold = false;
        QTRY_VERIFY(Idle(*W));
        QTRY_COMPARE(W->LiveJobs(), 0);
        QCOMPARE(Codes(jobs), QList<int>{5});
        QCOMPARE(Paths(jobs), QStringList{Rig->FilesDir() + "/C.85P"});
    }

    // Both files are sent as code 1 jobs; OK adds a code 6 job on the TI-85 row only.
    void DoubleClickModeSendsEachFileAndOkClosesIt_data() {
        QTest::addColumn<int>("calcType");
        QTest::addColumn<QList<int>>("codes");
        QTest::newRow("TI-85") << 5 << QList<int>{1, 1, 6};
        QTest::newRow("TI-89 Home screen") << 8 << QList<int>{1, 1};
    }
    void DoubleClickModeSendsEachFileAndOkClosesIt() {
        QFETCH(int, calcType);
        QFETCH(QList<int>, codes);
        W->CalcType = static_cast<uint8_t>(calcType);
        QSignalSpy jobs(W.get(), &TTranDlg::JobCreated);
        W->SendBtn->click();
        for (const char* name : {"A.85P", "D.85P"}) {
            W->FileListBox->setCurrentItem(Item(*W, name));
            // Return in the list acts like a double-click here.
            W->FileListBoxKeyPress(Qt::Key_Return);
            QVERIFY(W->JobRunning);
            // After each job the window returns to double-click mode, not to idle.
            QTRY_VERIFY(!W->JobRunning);
            QCOMPARE(W->StatusBar1->PanelText(1), QString("Double-Click on each file to send it."));
            QCOMPARE(W->StopBtn->text(), QString(" OK "));
            QVERIFY(W->FileListBox->isEnabled());
            QVERIFY(W->Sending);
        }
        W->StopBtn->click();
        QTRY_VERIFY(Idle(*W));
        QTRY_COMPARE(W->LiveJobs(), 0);
        QCOMPARE(Codes(jobs), codes);
    }

    // The first Escape acts as Stop while a job runs: the window is idle at once and
    // ApplicationTerminated is not emitted. A second Escape while idle emits it.
    void EscapeStopsAJobAndQuitsWhenIdle() {
        W->show();
        W->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(W.get()));
        QSignalSpy quit(W.get(), &TTranDlg::ApplicationTerminated);
        TransferRecorder::Instance().Hold = true;
        W->FileListBox->setCurrentItem(Item(*W, "A.85P"));
        W->FileListBoxDblClick();
        QTRY_COMPARE(TransferRecorder::Instance().Running.load(), 1);
        QTest::keyClick(W.get(), Qt::Key_Escape);
        QVERIFY(Idle(*W));
        QTRY_COMPARE(W->LiveJobs(), 0);
        QCOMPARE(quit.count(), 0);
        QTest::keyClick(W.get(), Qt::Key_Escape);
        QTRY_COMPARE(quit.count(), 1);
    }

    void EscapeFirstClosesAnOpenDropDown() {
        W->show();
        W->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(W.get()));
        QSignalSpy quit(W.get(), &TTranDlg::ApplicationTerminated);
        TransferRecorder::Instance().Hold = true;
        W->FileListBox->setCurrentItem(Item(*W, "A.85P"));
        W->FileListBoxDblClick();
        QTRY_COMPARE(TransferRecorder::Instance().Running.load(), 1);
        W->FilterComboBox->showPopup();
        // Qt reports the open drop-down as the active popup; Escape is sent to it rather than to
        // the window.
        QTRY_VERIFY(QApplication::activePopupWidget() != nullptr);
        QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
        QTRY_VERIFY(QApplication::activePopupWidget() == nullptr);
        QCOMPARE(TransferRecorder::Instance().Running.load(), 1); // the job goes on
        // The window-wide shortcut, reached while a list is still open, closes the list only.
        W->FilterComboBox->showPopup();
        QTRY_VERIFY(QApplication::activePopupWidget() != nullptr);
        // Looks for the window's Escape shortcut among its children; if several match, the last
        // one is used.
        QShortcut* escape = nullptr;
        for (auto* s : W->findChildren<QShortcut*>())
            if (s->key() == QKeySequence(Qt::Key_Escape)) escape = s;
        QVERIFY(escape);
        // Emitting activated directly reaches the shortcut while the popup is still open, which a
        // key click would not.
        emit escape->activated();
        QTRY_VERIFY(QApplication::activePopupWidget() == nullptr);
        QCOMPARE(TransferRecorder::Instance().Running.load(), 1);
        TransferRecorder::Instance().Hold = false;
        // With Hold released, this Escape stops the running job, so ApplicationTerminated is still
        // not emitted.
        QTest::keyClick(W.get(), Qt::Key_Escape);
        QTRY_COMPARE(W->LiveJobs(), 0);
        QCOMPARE(quit.count(), 0);
    }

    // The Down key moves the current item and copies its name into FileNameEdit; Return on a mask
    // filters the list and moves the filter box away from its starting entry.
    void TheNameEditFollowsTheKeyboardAndTheChooserATypedMask() {
        W->show();
        W->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(W.get()));
        W->FileListBox->setFocus();
        W->FileListBox->setCurrentItem(Item(*W, "A.85P"));
        QTest::keyClick(W->FileListBox, Qt::Key_Down);
        QCOMPARE(W->FileListBox->currentItem()->text(), QString("B.85P"));
        QCOMPARE(W->FileNameEdit->text(), QString("B.85P"));

        const int all = W->FilterComboBox->currentIndex();
        W->FileNameEdit->setFocus();
        W->FileNameEdit->setText("*.txt");
        QTest::keyClick(W->FileNameEdit, Qt::Key_Return);
        // Only notes.txt matches "*.txt".
        QCOMPARE(W->FileListBox->count(), 1);
        QVERIFY(W->FilterComboBox->currentIndex() != all);
        QCOMPARE(W->FileNameEdit->text(), QString("*.txt"));
        // Choosing the first entry again applies it.
        W->FilterComboBox->setCurrentIndex(all);
        // Back to the four .85P files.
        QCOMPARE(W->FileListBox->count(), 4);
    }

    // The tooltip is set only for long text: "Ready" leaves it empty, the 99-character text
    // becomes the tooltip, and short text clears it again.
    void ALongStatusTextIsAlsoItsTooltip() {
        const QString shortText = "Ready";
        W->StatusBar1->SetPanelText(1, shortText);
        QVERIFY(W->StatusBar1->Panel(1)->toolTip().isEmpty());
        const QString longText = QString("Sending: ") + QString(40, 'X') + ".83P : " +
                                 QString(40, 'Y') + "...";
        W->StatusBar1->SetPanelText(1, longText);
        QCOMPARE(W->StatusBar1->Panel(1)->toolTip(), longText);
        W->StatusBar1->SetPanelText(1, shortText);
        QVERIFY(W->StatusBar1->Panel(1)->toolTip().isEmpty());
    }

    void TheSaveDialogOpensInTheBrowsersFolder() {
        QDir(Rig->FilesDir()).mkdir("sub");
        QVERIFY(W->DirectoryListBox->SetDirectory(Rig->FilesDir() + "/sub"));
        // The working folder is reset, so the dialog's folder can only have come from the
        // directory browser.
        QDir::setCurrent(StartDir);
        Rig->Prompts->SaveAnswers.push_back(QString());
        W->AskSaveFileName({"Save file as:", "ABC.83P", 1});
        QCOMPARE(QDir(W->SaveDialog1->directory()).canonicalPath(),
                 QDir(Rig->FilesDir() + "/sub").canonicalPath());
    }

    // A name typed without an extension gets the one from the automatic name: "mine" with
    // "ABC.83P" becomes "mine.83P". A typed extension, as in "mine.txt", is kept.
    void ANameTypedWithoutExtensionGetsTheVariables() {
        const QString dir = Rig->FilesDir();
        const struct {
            const char* Automatic;
            QString Typed;
            QString Stored;
        } cases[] = {
            {"ABC.83P", dir + "/mine", dir + "/mine.83P"},
            {"Backup.86B", dir + "/old", dir + "/old.86B"},
            {"ABC.83P", dir + "/mine.txt", dir + "/mine.txt"},
        };
        for (const auto& c : cases) {
            Rig->Prompts->SaveAnswers.push_back(c.Typed);
            const auto got = W->AskSaveFileName({"Save file as:", c.Automatic, 1});
            QVERIFY(got);
            QCOMPARE(QString::fromStdString(*got), c.Stored);
        }
        // The group dialog, which shares it, adds none of its own.
        QVERIFY(W->SaveDialog1->defaultSuffix().isEmpty());
    }

    // Checks the bundled icon's bottom row is fully transparent.
    void TheWindowShowsTheProgramsIcon() {
        QVERIFY(!app::ProgramIcon().isNull());
        const QImage icon(":/org.quarrendale.Lodestrum.png");
        QVERIFY(!icon.isNull());
        // Nothing of the picture touches the bottom edge, where it would be cut off.
        for (int x = 0; x < icon.width(); ++x)
            QCOMPARE(qAlpha(icon.pixel(x, icon.height() - 1)), 0);
    }

    // close() is refused while a job runs; the job is stopped, ApplicationTerminated follows once
    // it has ended, and then close() succeeds.
    void ClosingTheWindowStopsTheJobAndWaitsForIt() {
        W->show();
        QSignalSpy quit(W.get(), &TTranDlg::ApplicationTerminated);
        TransferRecorder::Instance().Hold = true;
        W->FileListBox->setCurrentItem(Item(*W, "A.85P"));
        W->FileListBoxDblClick();
        QTRY_COMPARE(TransferRecorder::Instance().Running.load(), 1);
        QVERIFY(!W->close()); // stays until the job has ended
        QTRY_COMPARE(quit.count(), 1);
        QCOMPARE(W->LiveJobs(), 0);
        QVERIFY(W->close());
    }

    // Stop followed at once by a new double-click: B's job may begin only after A's held job ends,
    // and A's end must leave the window busy with B's job.
    void AJobAfterStopWaitsAndTheStoppedOnesEndChangesNothing() {
        TransferRecorder::Instance().Hold = true;
        W->FileListBox->setCurrentItem(Item(*W, "A.85P"));
        W->FileListBoxDblClick();
        QTRY_COMPARE(TransferRecorder::Instance().Running.load(), 1);
        // Stop, then at once a new send: the stopped job has not ended yet.
        W->StopBtn->click();
        W->FileListBox->setCurrentItem(Item(*W, "B.85P"));
        W->FileListBoxDblClick();
        QTRY_VERIFY(TransferRecorder::Instance().Snapshot().contains("end:5:" + Rig->FilesDir() + "/A.85P"));
        QTRY_COMPARE(TransferRecorder::Instance().Running.load(), 1);
        // Gives a late completion time to change the window's state before the checks.
        QTest::qWait(30);
        // The first job's completion did not make the window idle.
        QVERIFY(W->JobRunning);
        QCOMPARE(W->StopBtn->text(), QString("Stop"));
        const QStringList ev = TransferRecorder::Instance().Snapshot();
        QVERIFY(ev.indexOf("end:5:" + Rig->FilesDir() + "/A.85P") <
                ev.indexOf("begin:5:" + Rig->FilesDir() + "/B.85P"));
        TransferRecorder::Instance().Hold = false;
        QTRY_VERIFY(Idle(*W));
    }

    // After Stop, a one-file Go only enters double-click mode; when the stopped batch job ends, it
    // must not create a job or leave double-click mode.
    void StoppingAJobThenOpeningASeriesIgnoresTheOldCompletion() {
        TransferRecorder::Instance().Hold = true;
        Select(*W, {"A.85P", "B.85P"});
        W->SendBtn->click();
        QTRY_COMPARE(TransferRecorder::Instance().Running.load(), 1);
        W->StopBtn->click();
        Select(*W, {"C.85P"});
        QSignalSpy jobs(W.get(), &TTranDlg::JobCreated);
        W->SendBtn->click(); // double-click mode, no job
        TransferRecorder::Instance().Hold = false;
        QTRY_COMPARE(W->LiveJobs(), 0);
        QTest::qWait(30);
        // The stopped batch job's end did not resume the batch.
        QCOMPARE(jobs.count(), 0);
        QVERIFY(W->Sending);
        QCOMPARE(W->StopBtn->text(), QString(" OK "));
    }

    // In double-click mode Image1Click shows no menu; once idle and shown it does. Choosing TI-92
    // sets CalcType to 9 and creates one code 7 job; the check mark and the "TI92" panel follow
    // only after that job.
    void TheMenuOpensOnlyWhileIdleAndSetsTheType() {
        W->SendBtn->click();
        W->Image1Click();
        QVERIFY(!W->CalcTypeMenu->isVisible());
        W->StopBtn->click(); // closes the TI-85 series with a code 6 job
        QTRY_VERIFY(Idle(*W));
        QTRY_COMPARE(W->LiveJobs(), 0);
        W->show();
        W->Image1Click();
        QTRY_VERIFY(W->CalcTypeMenu->isVisible());
        QSignalSpy jobs(W.get(), &TTranDlg::JobCreated);
        W->TI921->trigger();
        W->CalcTypeMenu->hide();
        QCOMPARE(int(W->CalcType), 9);
        QCOMPARE(Codes(jobs), QList<int>{7});
        QVERIFY(!W->TI921->isChecked()); // until the job shows the type
        QTRY_COMPARE(W->StatusBar1->PanelText(0), QString("TI92"));
        QVERIFY(W->TI921->isChecked());
        QVERIFY(!W->TI851->isChecked());
    }

    // Traced from the start: A alone keeps "Go!!!", A and B give "Send Selected", B alone gives
    // "Send", and clearing keeps "Send".
    void SendCaptionFollowsTheSelection() {
        QCOMPARE(W->SendBtn->text(), QString("Go!!!"));
        Select(*W, {"A.85P"});
        QCOMPARE(W->SendBtn->text(), QString("Go!!!"));
        Select(*W, {"A.85P", "B.85P"});
        QCOMPARE(W->SendBtn->text(), QString("Send Selected"));
        Select(*W, {"B.85P"});
        QCOMPARE(W->SendBtn->text(), QString("Send"));
        Select(*W, {});
        QCOMPARE(W->SendBtn->text(), QString("Send"));
    }

    // Files copied into or removed from the folder shown appear and go without
    // the user leaving the folder; the selection stays. A batch walks the list
    // by position, so while it runs the list waits.
    void TheFileListFollowsTheFolderOnDisk() {
        // Item texts in list order.
        const auto names = [this] {
            QStringList n;
            for (int i = 0; i < W->FileListBox->count(); ++i) n << W->FileListBox->item(i)->text();
            return n;
        };
        // Selected texts sorted, so the check does not depend on selection order.
        const auto selected = [this] {
            QStringList n;
            for (const auto* item : W->FileListBox->selectedItems()) n << item->text();
            n.sort();
            return n;
        };
        Select(*W, {"A.85P", "C.85P"});
        // NoUpdate makes C.85P current without changing the selection.
        W->FileListBox->setCurrentItem(Item(*W, "C.85P"), QItemSelectionModel::NoUpdate);
        Rig->MakeFiles({"AB.85P"});
        QVERIFY(QFile::remove(Rig->FilesDir() + "/D.85P"));
        // QTRY because the list updates on its own after the disk changes; AB.85P sorts between
        // A.85P and B.85P.
        QTRY_COMPARE(names(), (QStringList{"A.85P", "AB.85P", "B.85P", "C.85P"}));
        QCOMPARE(selected(), (QStringList{"A.85P", "C.85P"}));
        QCOMPARE(W->FileListBox->currentItem()->text(), QString("C.85P"));
        QCOMPARE(W->SendBtn->text(), QString("Send Selected"));

        TransferRecorder::Instance().Hold = true;
        QSignalSpy jobs(W.get(), &TTranDlg::JobCreated);
        W->SendBtn->click();
        QTRY_COMPARE(TransferRecorder::Instance().Running.load(), 1);
        Rig->MakeFiles({"0.85P"}); // sorts first: every position would move
        // For 600 ms while the batch is held, the list must keep its four entries.
        QTest::qWait(600);
        QCOMPARE(names(), (QStringList{"A.85P", "AB.85P", "B.85P", "C.85P"}));
        TransferRecorder::Instance().Hold = false;
        QTRY_VERIFY(Idle(*W));
        QTRY_COMPARE(W->LiveJobs(), 0);
        const QString dir = Rig->FilesDir();
        QCOMPARE(Paths(jobs).mid(0, 2), (QStringList{dir + "/A.85P", dir + "/C.85P"}));
        // Two code 1 jobs for A and C, then the code 6 closing job of the default TI-85 type.
        QCOMPARE(Codes(jobs), (QList<int>{1, 1, 6}));
        // Once idle, the list picks up 0.85P and the selection survives.
        QTRY_COMPARE(names(), (QStringList{"0.85P", "A.85P", "AB.85P", "B.85P", "C.85P"}));
        QCOMPARE(selected(), (QStringList{"A.85P", "C.85P"}));
    }

    // Return in an empty list still starts a code 5 job, with an empty path.
    void EnterInAnEmptyListSendsAnEmptyPath() {
        QDir(Rig->FilesDir()).mkdir("empty");
        QVERIFY(W->DirectoryListBox->SetDirectory(Rig->FilesDir() + "/empty"));
        QCOMPARE(W->FileListBox->count(), 0);
        QSignalSpy jobs(W.get(), &TTranDlg::JobCreated);
        QTest::keyClick(W->FileListBox, Qt::Key_Return);
        QCOMPARE(Codes(jobs), QList<int>{5});
        QCOMPARE(Paths(jobs), QStringList{QString()});
        QTRY_VERIFY(Idle(*W));
    }

    // SetDirectory also changes the process's current folder; canonical paths are compared because
    // currentPath is resolved.
    void DirectoryTreesSetTheCurrentFolder() {
        QDir(Rig->FilesDir()).mkdir("sub");
        QVERIFY(W->DirectoryListBox->SetDirectory(Rig->FilesDir() + "/sub"));
        QCOMPARE(QDir::currentPath(), QDir(Rig->FilesDir() + "/sub").canonicalPath());
        QCOMPARE(W->FileListBox->Directory(), Rig->FilesDir() + "/sub");
        QVERIFY(W->StartDirectoryListBox->SetDirectory(Rig->FilesDir()));
        QCOMPARE(QDir::currentPath(), QDir(Rig->FilesDir()).canonicalPath());
        // A folder that is gone changes nothing.
        QVERIFY(!W->DirectoryListBox->SetDirectory(Rig->FilesDir() + "/gone"));
        QCOMPARE(W->DirectoryListBox->Directory(), Rig->FilesDir() + "/sub");
    }

    // Return in the name edit: a folder name enters it, a mask filters (E.83P and f.83p, not
    // G.85P), a file name makes it current, and a path ending in a mask changes folder and
    // filters, here to the four .85P files.
    void EnterInTheNameEditAppliesIt() {
        QDir(Rig->FilesDir()).mkdir("sub");
        Rig->MakeFiles({"sub/E.83P", "sub/f.83p", "sub/G.85P"});
        auto enter = [&](const QString& text) {
            W->FileNameEdit->setText(text);
            QTest::keyClick(W->FileNameEdit, Qt::Key_Return);
        };
        enter("sub");
        QCOMPARE(W->DirectoryListBox->Directory(), Rig->FilesDir() + "/sub");
        enter("*.83p"); // masks ignore case
        QCOMPARE(W->FileListBox->count(), 2);
        enter("f.83p");
        QCOMPARE(W->FileListBox->currentItem()->text(), QString("f.83p"));
        enter(Rig->FilesDir() + "/*.85?");
        QCOMPARE(W->DirectoryListBox->Directory(), Rig->FilesDir());
        QCOMPARE(W->FileListBox->count(), 4);
        // An unknown name is the list's own error, shown by the standard box.
        auto* application = static_cast<app::Application*>(QCoreApplication::instance());
        // Routes the standard box through the rig's Prompts so the log records it.
        application->SetPrompts(Rig->Prompts);
        enter("nothere.85p");
        QCOMPARE(Rig->Prompts->Log.filter("standard:").size(), 1);
        QVERIFY(Rig->Prompts->Log.last().contains("nothere.85p"));
        QVERIFY(Idle(*W));
        QCOMPARE(W->FileListBox->count(), 4);
    }
};

// Each test builds its own rig and window, switching to rig.Home during construction only, since
// the help file is looked up in the current folder first.
class HelpTextTests : public QObject {
    Q_OBJECT
private slots:
    void MissingHelpIsReportedOnceAndTheBuiltInTextStays() {
        WindowRig rig;
        auto setup = rig.Setup();
        // The only help folder does not exist, and Home holds no help file.
        setup.HelpFolders = {rig.Home.filePath("nowhere").toStdString()};
        const QString cwd = QDir::currentPath();
        QDir::setCurrent(rig.Home.path());
        TTranDlg w(setup);
        QDir::setCurrent(cwd);
        // Exactly one log entry mentions the help file.
        QCOMPARE(rig.Prompts->Log.filter("Lodestrum.RTF"),
                 QStringList{"error:Lodestrum Error:Unable to open help file: Lodestrum.RTF"});
        QCOMPARE(w.RichEdit1->toPlainText(), QString("[Unable to load help file: 'Lodestrum.RTF']"));
        QTRY_COMPARE(w.LiveJobs(), 0);
    }

    void TheCurrentFolderComesFirst() {
        WindowRig rig;
        // A minimal RTF in Home; "Local help." in the window shows it was chosen over the shipped
        // file.
        QFile f(rig.Home.filePath("Lodestrum.rtf"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{\\rtf1 Local {\\b help}.}");
        f.close();
        const QString cwd = QDir::currentPath();
        QDir::setCurrent(rig.Home.path());
        TTranDlg w(rig.Setup());
        QDir::setCurrent(cwd);
        QCOMPARE(w.RichEdit1->toPlainText(), QString("Local help."));
        QTRY_COMPARE(w.LiveJobs(), 0);
    }
};

// Each test object lives in its own scope so it is destroyed before the next runs; statuses are
// ORed, so any failure gives a nonzero exit.
int main(int argc, char** argv) {
    app::Application application(argc, argv);
    int status = 0;
    {
        WindowTests t;
        status |= QTest::qExec(&t, argc, argv);
    }
    {
        HelpTextTests t;
        status |= QTest::qExec(&t, argc, argv);
    }
    return status;
}

#include "WindowTests.moc"
