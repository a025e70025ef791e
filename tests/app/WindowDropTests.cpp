// Files dropped on the window: the jobs they start against those of the
// double click and of the batch of selected files, the drops refused, and
// what the simulated calculator stores from a drop.
#include "AppTestSupport.h"

#include "app/Application.h"
#include "app/Messages.h"
#include "files/Ti8xFile.h"
#include "transfers/Transfers.h"

#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QUrl>
#include <QtTest>

using namespace lodestrum;
using app::TTranDlg;
using apptest::TransferRecorder;
using apptest::WindowRig;

namespace {

// A run's jobs compared as whole lists. The defaulted == serves QCOMPARE, and toString below gives
// its failure text.
struct Jobs {
    QList<int> Codes;
    QStringList Paths;
    bool operator==(const Jobs&) const = default;
};

// Each JobCreated emission carries the operation code, then the path.
Jobs Recorded(const QSignalSpy& spy) {
    Jobs jobs;
    for (const auto& args : spy) {
        jobs.Codes << args.at(0).toInt();
        jobs.Paths << args.at(1).toString();
    }
    return jobs;
}

// QTest finds this by argument-dependent lookup to print a Jobs when a QCOMPARE fails. It returns
// a qstrdup copy, which QTest deletes.
char* toString(const Jobs& jobs) {
    QStringList parts;
    for (int i = 0; i < jobs.Codes.size(); ++i)
        parts << QStringLiteral("%1:%2").arg(jobs.Codes[i]).arg(jobs.Paths.value(i));
    return qstrdup(qPrintable(parts.join(", ")));
}

// Text containing "://" stays a URL, so remote URLs can be offered. Anything else becomes a local
// file URL.
std::unique_ptr<QMimeData> Urls(const QStringList& paths) {
    auto data = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const QString& p : paths)
        urls << (p.contains("://") ? QUrl(p) : QUrl::fromLocalFile(p));
    data->setUrls(urls);
    return data;
}

// The actions a file manager offers by default.
constexpr Qt::DropActions CopyOrMove = Qt::CopyAction | Qt::MoveAction;

// A drag entering the window: whether it would be taken, and as what.
bool Enter(TTranDlg& w, const QMimeData& data, Qt::DropActions actions = CopyOrMove,
           Qt::DropAction* action = nullptr) {
    // A point inside the window. The event carries the offered actions, and the window's handler
    // decides on acceptance and action.
    QDragEnterEvent enter(QPoint(240, 150), actions, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &enter);
    if (action) *action = enter.dropAction();
    return enter.isAccepted();
}

// The whole gesture, as a file manager delivers it.
bool Drop(TTranDlg& w, const QStringList& paths, Qt::DropActions actions = CopyOrMove,
          Qt::DropAction* action = nullptr) {
    const auto data = Urls(paths);
    // Enter is sent first, as in a real drag, so the window sees enter before drop. Only the drop
    // event's acceptance is returned.
    Enter(w, *data, actions);
    QDropEvent drop(QPointF(240, 150), actions, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &drop);
    if (action) *action = drop.dropAction();
    return drop.isAccepted();
}

QListWidgetItem* Item(TTranDlg& w, const QString& name) {
    auto found = w.FileListBox->findItems(name, Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.first();
}

void Select(TTranDlg& w, const QStringList& names) {
    // Each item is then selected exactly when its text is in names, so any earlier selection is
    // replaced.
    w.FileListBox->clearSelection();
    for (int i = 0; i < w.FileListBox->count(); ++i)
        w.FileListBox->item(i)->setSelected(names.contains(w.FileListBox->item(i)->text()));
}

// Every mark of the resting window must hold at once. Jobs end asynchronously, so tests wait on
// this with QTRY.
bool Idle(TTranDlg& w) {
    return !w.Sending && !w.JobRunning && w.StopBtn->text() == app::text::StopExit &&
           w.StatusBar1->PanelText(1) == app::text::ReadyIdle && w.SendBtn->isEnabled() &&
           w.FileListBox->isEnabled();
}

// An open series lies between jobs: still Sending but no job running, Stop showing StopOk, and the
// status asking for a double click on each file.
bool InOpenSeries(TTranDlg& w) {
    return w.Sending && !w.JobRunning && w.StopBtn->text() == app::text::StopOk &&
           w.StatusBar1->PanelText(1) == app::text::DoubleClickEach && w.FileListBox->isEnabled();
}

} // namespace

class WindowDropTests : public QObject {
    Q_OBJECT

    std::unique_ptr<WindowRig> Rig;
    std::unique_ptr<TTranDlg> W;
    QString StartDir;
    QString Elsewhere; // a folder the window does not show

    // The full path of a file in the shown folder, as a drop would carry it.
    QString Listed(const QString& name) const { return Rig->FilesDir() + "/" + name; }

  private slots:
    void init() {
        StartDir = QDir::currentPath();
        TransferRecorder::Instance().Reset();
        Rig = std::make_unique<WindowRig>();
        // A to D are in the shown folder; E and F are in Elsewhere, one byte each.
        Rig->MakeFiles({"A.85P", "B.85P", "C.85P", "D.85P"});
        Elsewhere = Rig->Home.filePath("elsewhere");
        QVERIFY(QDir().mkpath(Elsewhere));
        for (const char* name : {"E.85P", "F.85P"}) {
            QFile f(Elsewhere + "/" + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("x");
        }
        W = std::make_unique<TTranDlg>(Rig->Setup());
        QVERIFY(W->DirectoryListBox->SetDirectory(Rig->FilesDir()));
        W->FileListBox->setCurrentItem(Item(*W, "B.85P"));
        QTRY_COMPARE(W->LiveJobs(), 0);
    }

    void cleanup() {
        // Hold is released first, so a held transfer can finish and LiveJobs can reach 0.
        TransferRecorder::Instance().Hold = false;
        if (W) QTRY_COMPARE(W->LiveJobs(), 0);
        W.reset();
        Rig.reset();
        QDir::setCurrent(StartDir);
    }

    // A double click on C gives the reference jobs that a drop of C must repeat exactly.
    void OneDroppedFileStartsTheDoubleClicksJob() {
        QSignalSpy clicked(W.get(), &TTranDlg::JobCreated);
        W->FileListBox->setCurrentItem(Item(*W, "C.85P"));
        W->FileListBoxDblClick();
        QTRY_VERIFY(Idle(*W));
        QTRY_COMPARE(W->LiveJobs(), 0);
        const Jobs byClick = Recorded(clicked);

        QSignalSpy dropped(W.get(), &TTranDlg::JobCreated);
        QVERIFY(Drop(*W, {Listed("C.85P")}));
        QVERIFY(W->JobRunning);
        QCOMPARE(W->StopBtn->text(), QString(app::text::StopStop));
        QTRY_VERIFY(Idle(*W));
        QTRY_COMPARE(W->LiveJobs(), 0);
        QCOMPARE(Recorded(dropped), byClick);
        // A single dropped file makes one job of the single-send kind.
        QCOMPARE(Recorded(dropped).Codes, QList<int>{engine::OpSendSingle});

        // From a folder the list does not show, the same job for that file.
        QSignalSpy other(W.get(), &TTranDlg::JobCreated);
        QVERIFY(Drop(*W, {Elsewhere + "/E.85P"}));
        QTRY_VERIFY(Idle(*W));
        QCOMPARE(Recorded(other), (Jobs{{engine::OpSendSingle}, {Elsewhere + "/E.85P"}}));
    }

    void SeveralDroppedFilesAreSentAsTheBatchSendsThem_data() {
        QTest::addColumn<int>("calcType");
        QTest::addColumn<bool>("varLinkOnly");
        QTest::addColumn<QList<int>>("codes");
        // Each row gives the window's model code, the Var-Link option and the codes the batch must
        // create.
        QTest::newRow("TI-85 closes with EOT") << 5 << false << QList<int>{1, 1, 1, 6};
        QTest::newRow("TI-89 Home screen needs none") << 8 << false << QList<int>{1, 1, 1};
        QTest::newRow("TI-89 Var-Link closes") << 8 << true << QList<int>{1, 1, 1, 6};
    }
    void SeveralDroppedFilesAreSentAsTheBatchSendsThem() {
        QFETCH(int, calcType);
        QFETCH(bool, varLinkOnly);
        QFETCH(QList<int>, codes);
        W->TI89MenuOnly->setChecked(varLinkOnly);

        // Set again before each step, so every send starts from the row's model.
        W->CalcType = static_cast<uint8_t>(calcType);
        QSignalSpy batch(W.get(), &TTranDlg::JobCreated);
        Select(*W, {"A.85P", "C.85P", "D.85P"});
        W->SendBtn->click();
        QTRY_VERIFY(Idle(*W));
        QTRY_COMPARE(W->LiveJobs(), 0);
        const Jobs byBatch = Recorded(batch);
        QCOMPARE(byBatch.Codes, codes);

        W->CalcType = static_cast<uint8_t>(calcType);
        W->FileListBox->clearSelection();
        // The recorder is cleared, so the snapshot below holds only the drop's transfers.
        TransferRecorder::Instance().Reset();
        QSignalSpy dropped(W.get(), &TTranDlg::JobCreated);
        QVERIFY(Drop(*W, {Listed("A.85P"), Listed("C.85P"), Listed("D.85P")}));
        QVERIFY(W->Sending && W->JobRunning);
        QTRY_VERIFY(Idle(*W));
        QTRY_COMPARE(W->LiveJobs(), 0);
        QCOMPARE(Recorded(dropped), byBatch);
        // One after the other, each ended before the next began.
        const QStringList ev = TransferRecorder::Instance().Snapshot();
        // Each job records a begin and then its end, directly after it. With four codes that is
        // eight events in four pairs, so no two transfers overlapped.
        QCOMPARE(ev.size(), 2 * codes.size());
        for (int i = 0; i + 1 < ev.size(); i += 2)
            QCOMPARE(ev[i + 1], QString(ev[i]).replace("begin:", "end:"));

        // In the drop's order, from any folder; the selection plays no part.
        W->CalcType = static_cast<uint8_t>(calcType);
        Select(*W, {"B.85P"});
        QSignalSpy mixed(W.get(), &TTranDlg::JobCreated);
        // B is selected, yet only the dropped files are sent, and in the drop's order.
        QVERIFY(Drop(*W, {Elsewhere + "/F.85P", Listed("A.85P"), Elsewhere + "/E.85P"}));
        QTRY_VERIFY(Idle(*W));
        QTRY_COMPARE(W->LiveJobs(), 0);
        QCOMPARE(Recorded(mixed).Codes, codes);
        QCOMPARE(Recorded(mixed).Paths.mid(0, 3),
                 (QStringList{Elsewhere + "/F.85P", Listed("A.85P"), Elsewhere + "/E.85P"}));

        // A batch after the drops sends the selection again, not a dropped file.
        W->CalcType = static_cast<uint8_t>(calcType);
        Select(*W, {"B.85P", "D.85P"});
        QSignalSpy after(W.get(), &TTranDlg::JobCreated);
        W->SendBtn->click();
        QTRY_VERIFY(Idle(*W));
        // Only the selection is sent; the dropped F, A and E are not sent again.
        QCOMPARE(Recorded(after).Paths.mid(0, 2), (QStringList{Listed("B.85P"), Listed("D.85P")}));
    }

    void DropsInAnOpenSeriesJoinItAndLeaveItOpen() {
        // With this model, sending one selected file leaves a series open instead of ending it, as
        // the next check shows.
        W->CalcType = 5;
        QSignalSpy jobs(W.get(), &TTranDlg::JobCreated);
        Select(*W, {"B.85P"});
        W->SendBtn->click();
        QVERIFY(InOpenSeries(*W));

        QVERIFY(Drop(*W, {Listed("A.85P")}));
        QTRY_VERIFY(InOpenSeries(*W));
        // Two files dropped into the series: they run as jobs, and the series is open again
        // afterwards.
        QVERIFY(Drop(*W, {Elsewhere + "/E.85P", Elsewhere + "/F.85P"}));
        QVERIFY(W->JobRunning);
        QTRY_VERIFY(InOpenSeries(*W));
        QCOMPARE(Recorded(jobs).Codes, (QList<int>{1, 1, 1}));

        W->FileListBox->setCurrentItem(Item(*W, "D.85P"));
        W->FileListBoxDblClick();
        QTRY_VERIFY(InOpenSeries(*W));
        // Its text at this point is StopOk, and clicking it closes the series with one more job.
        W->StopBtn->click(); // " OK " closes the series
        QTRY_VERIFY(Idle(*W));
        QTRY_COMPARE(W->LiveJobs(), 0);
        // Trace: B is not in the series' jobs; A, E and F came by drops, D by the double click.
        // The closing job carries the last path, D, again.
        QCOMPARE(Recorded(jobs), (Jobs{{1, 1, 1, 1, 6},
                                       {Listed("A.85P"), Elsewhere + "/E.85P", Elsewhere + "/F.85P",
                                        Listed("D.85P"), Listed("D.85P")}}));
    }

    void ADropWhileAJobRunsIsRefusedAndChangesNothing() {
        // Hold keeps the first transfer running, so the drops arrive while the batch is in
        // progress.
        TransferRecorder::Instance().Hold = true;
        QSignalSpy jobs(W.get(), &TTranDlg::JobCreated);
        Select(*W, {"A.85P", "B.85P"});
        W->SendBtn->click();
        QTRY_COMPARE(TransferRecorder::Instance().Running.load(), 1);
        const QString status = W->StatusBar1->PanelText(1);
        const QString stop = W->StopBtn->text();

        const auto data = Urls({Elsewhere + "/E.85P"});
        // Refused at enter, at a drop of one or of two files, and through FilesDropped called
        // directly. The status and Stop text stay as they were.
        QVERIFY(!Enter(*W, *data));
        QVERIFY(!Drop(*W, {Elsewhere + "/E.85P"}));
        QVERIFY(!Drop(*W, {Elsewhere + "/E.85P", Elsewhere + "/F.85P"}));
        QVERIFY(!W->FilesDropped({Elsewhere + "/E.85P"}));
        QCOMPARE(W->StatusBar1->PanelText(1), status);
        QCOMPARE(W->StopBtn->text(), stop);
        // Only the batch's first job has been created so far.
        QCOMPARE(jobs.count(), 1);

        // The running batch goes on with its own files only.
        TransferRecorder::Instance().Hold = false;
        QTRY_VERIFY(Idle(*W));
        QTRY_COMPARE(W->LiveJobs(), 0);
        QCOMPARE(Recorded(jobs).Paths.mid(0, 2), (QStringList{Listed("A.85P"), Listed("B.85P")}));
        // Three jobs in all: the two selected files and one more after them.
        QCOMPARE(jobs.count(), 3);
        // Idle again, the window takes drops.
        QVERIFY(Enter(*W, *data));
    }

    void StopDuringADroppedSeriesEndsItAndTheNextBatchSendsTheSelection() {
        TransferRecorder::Instance().Passes = 1;
        TransferRecorder::Instance().Hold = true;
        QSignalSpy jobs(W.get(), &TTranDlg::JobCreated);
        QVERIFY(Drop(*W, {Elsewhere + "/E.85P", Elsewhere + "/F.85P", Listed("A.85P")}));
        // The test waits until two transfers have begun before pressing Stop.
        QTRY_COMPARE(TransferRecorder::Instance().Snapshot().filter("begin:").size(), 2);
        W->StopBtn->click();
        // Checked at once, not retried: Stop returns the window to rest even while a transfer is
        // held.
        QVERIFY(Idle(*W));
        TransferRecorder::Instance().Hold = false;
        QTRY_COMPARE(W->LiveJobs(), 0);
        // Only the two jobs already begun exist; A.85P was never sent.
        QCOMPARE(Recorded(jobs).Codes, (QList<int>{1, 1}));

        Select(*W, {"C.85P", "D.85P"});
        QSignalSpy batch(W.get(), &TTranDlg::JobCreated);
        W->SendBtn->click();
        QTRY_VERIFY(Idle(*W));
        QTRY_COMPARE(W->LiveJobs(), 0);
        QCOMPARE(Recorded(batch).Paths.mid(0, 2), (QStringList{Listed("C.85P"), Listed("D.85P")}));
    }

    void OnlyLocalFilesAreTakenAndOnlyAsACopy() {
        QSignalSpy jobs(W.get(), &TTranDlg::JobCreated);
        // A folder, a remote URL and data without URLs are each refused at enter.
        QVERIFY(!Enter(*W, *Urls({Elsewhere})));
        QVERIFY(!Enter(*W, *Urls({"https://example.org/A.85P"})));
        QVERIFY(!Enter(*W, QMimeData()));
        QVERIFY(!Drop(*W, {Elsewhere, "https://example.org/A.85P"}));
        // A source that can only move is refused: it would delete the file.
        QVERIFY(!Drop(*W, {Elsewhere + "/E.85P"}, Qt::MoveAction));
        QCOMPARE(jobs.count(), 0);

        Qt::DropAction entered = Qt::IgnoreAction;
        QVERIFY(Enter(*W, *Urls({Elsewhere + "/E.85P"}), CopyOrMove, &entered));
        // Offered copy or move, the window chooses copy.
        QCOMPARE(entered, Qt::CopyAction);
        Qt::DropAction dropped = Qt::IgnoreAction;
        // The folder among the files is left out: one file remains, sent alone.
        QVERIFY(Drop(*W, {Elsewhere, Elsewhere + "/E.85P", "https://example.org/x.85P"}, CopyOrMove,
                     &dropped));
        QCOMPARE(dropped, Qt::CopyAction);
        QTRY_VERIFY(Idle(*W));
        QCOMPARE(Recorded(jobs), (Jobs{{engine::OpSendSingle}, {Elsewhere + "/E.85P"}}));
    }
};

// The real transfers: what a drop puts into the simulated calculator.
class WindowDropLinkTests : public QObject {
    Q_OBJECT

    std::unique_ptr<WindowRig> Rig;
    std::unique_ptr<TTranDlg> W;
    drivers::SimDriver* Sim = nullptr;
    QString StartDir;

    // A header built from the data length, a fixed byte, the name's length and the name, followed
    // by fixed data bytes. Each file gets its own name, so the stored order shows the drop's
    // order.
    static std::vector<uint8_t> Ti85Program(const std::string& name) {
        const std::vector<uint8_t> data{0x02, 0x00, 0x41, 0x42};
        std::vector<uint8_t> header{static_cast<uint8_t>(data.size()), 0x00, 0x12,
                                    static_cast<uint8_t>(name.size())};
        header.insert(header.end(), name.begin(), name.end());
        return files::BuildTi8xFile(5, files::Ti8xComment::Transferred, {{header, {data}}});
    }

    QStringList Stored() {
        QStringList names;
        // Waits for the calculator to finish storing before its memory is read.
        Sim->Calculator().WaitIdle();
        for (const auto& v : Sim->Calculator().Memory())
            names << QString::fromStdString(
                vcalc::VariableName(Sim->Calculator().Options().Kind, v));
        return names;
    }

  private slots:
    void init() {
        StartDir = QDir::currentPath();
        Rig = std::make_unique<WindowRig>();
        for (const char* n : {"A", "B", "C"})
            Rig->WriteFile(QString(n) + ".85P", Ti85Program(n));
        vcalc::CalcOptions options;
        options.Kind = vcalc::Model::TI85;
        Sim = &Rig->UseCalculator(std::move(options));
        Sim->Calculator().Start();
        W = std::make_unique<TTranDlg>(Rig->Setup(&transfers::DefaultTransfers()));
        QTRY_COMPARE(W->LiveJobs(), 0);
        W->DelayEdit->setText("0");
        W->CalcType = 5;
    }

    void cleanup() {
        if (W) {
            // Stop is pressed even when idle, then all jobs are awaited before the faults are
            // read.
            W->StopBtnClick();
            QTRY_COMPARE(W->LiveJobs(), 0);
        }
        const QString faults = Sim ? apptest::CalculatorFaults(*Sim) : QString();
        W.reset();
        Rig.reset();
        Sim = nullptr;
        QDir::setCurrent(StartDir);
        QVERIFY2(faults.isEmpty(), qPrintable("the calculator found the PC at fault:\n" + faults));
    }

    void ThreeDroppedFilesAreStoredInTheDropsOrderThenOneEot() {
        const QString dir = Rig->FilesDir();
        QVERIFY(Drop(*W, {dir + "/C.85P", dir + "/A.85P", dir + "/B.85P"}));
        QTRY_VERIFY_WITH_TIMEOUT(Idle(*W), 20000);
        QTRY_COMPARE(W->LiveJobs(), 0);
        // Stored in the drop's order C, A, B, with a single EOT for the whole drop.
        QCOMPARE(Stored(), (QStringList{"C", "A", "B"}));
        QCOMPARE(Sim->Calculator().EotCount(), 1);
        QVERIFY(Rig->Prompts->Log.isEmpty());
    }

    void OneDroppedFileIsStoredAndEndsItsOwnTransmission() {
        QVERIFY(Drop(*W, {Rig->FilesDir() + "/B.85P"}));
        QTRY_VERIFY_WITH_TIMEOUT(Idle(*W), 20000);
        QTRY_COMPARE(W->LiveJobs(), 0);
        QCOMPARE(Stored(), QStringList{"B"});
        // A single dropped file also ends with exactly one EOT.
        QCOMPARE(Sim->Calculator().EotCount(), 1);
        QVERIFY(Rig->Prompts->Log.isEmpty());
    }
};

int main(int argc, char** argv) {
    app::Application application(argc, argv);
    // Both classes run in one process with one Application. Their results are ORed, so any failing
    // class gives a non-zero status, and each object is destroyed before the next class runs.
    int status = 0;
    {
        WindowDropTests t;
        status |= QTest::qExec(&t, argc, argv);
    }
    {
        WindowDropLinkTests t;
        status |= QTest::qExec(&t, argc, argv);
    }
    return status;
}

#include "WindowDropTests.moc"
