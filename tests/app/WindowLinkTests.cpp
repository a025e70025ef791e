// The real window with the real transfers, against the simulated calculator
// on the sim driver: what the calculator stores and sends, and what the
// window shows and writes.
#include "AppTestSupport.h"

#include "app/Application.h"
#include "app/Messages.h"
#include "files/MonoImageFile.h"
#include "files/Ti89File.h"
#include "files/Ti8xFile.h"
#include "transfers/Transfers.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using namespace lodestrum;
using app::TTranDlg;
using apptest::WindowRig;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a single-variable file of kind 5. The data is a two-byte little-endian token count
// followed by that many letters cycling from 0x41. The header holds the data size, the byte 0x12,
// the name length and the name. For example, name "A" with 4 tokens gives data
// {4,0,'A','B','C','D'} and header {6,0,0x12,1,'A'}. The count keeps only 16 bits.
Bytes Ti85Program(const std::string& name, std::size_t tokens = 4) {
    Bytes data{static_cast<uint8_t>(tokens & 0xFF), static_cast<uint8_t>(tokens >> 8)};
    for (std::size_t i = 0; i < tokens; ++i)
        data.push_back(static_cast<uint8_t>(0x41 + i % 26));
    Bytes header{static_cast<uint8_t>(data.size() & 0xFF), static_cast<uint8_t>(data.size() >> 8),
                 0x12, static_cast<uint8_t>(name.size())};
    header.insert(header.end(), name.begin(), name.end());
    return files::BuildTi8xFile(5, files::Ti8xComment::Transferred, {{header, {data}}});
}

// Every name gets the same ten data bytes, so only the name tells files apart.
Bytes Ti89Program(const std::string& name) {
    const Bytes data{0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xE9, 0x12, 0xE4, 0xDC};
    return files::BuildTi89SingleFile(8, false, files::Ti89Variable{name, 0x12, data});
}

// Returns the first argument of each JobCreated emission, in emission order.
QList<int> Codes(const QSignalSpy& spy) {
    QList<int> codes;
    for (const auto& args : spy)
        codes << args.at(0).toInt();
    return codes;
}

// Selects exactly the listed names. Names not in the list box are ignored, and an empty list
// leaves nothing selected.
void Select(TTranDlg& w, const QStringList& names) {
    w.FileListBox->clearSelection();
    for (int i = 0; i < w.FileListBox->count(); ++i)
        if (names.contains(w.FileListBox->item(i)->text()))
            w.FileListBox->item(i)->setSelected(true);
}

// Makes the item current before emitting the signal, as a real double-click would. QVERIFY here
// only returns from this helper.
void DoubleClick(TTranDlg& w, const QString& name) {
    const auto found = w.FileListBox->findItems(name, Qt::MatchExactly);
    QVERIFY(!found.isEmpty());
    w.FileListBox->setCurrentItem(found.first());
    emit w.FileListBox->itemDoubleClicked(found.first());
}

// Idle means no send and no tracked job, Stop showing its idle caption, and both the Send button
// and the file list enabled.
bool Idle(const TTranDlg& w) {
    return !w.Sending && !w.JobRunning && w.StopBtn->text() == app::text::StopExit &&
           w.SendBtn->isEnabled() && w.FileListBox->isEnabled();
}

// Waits for the calculator to go idle so memory is not read mid-transfer. Names come back in
// memory order, which is storage order.
QStringList StoredNames(drivers::SimDriver& sim) {
    QStringList names;
    sim.Calculator().WaitIdle();
    for (const auto& v : sim.Calculator().Memory())
        names << QString::fromStdString(vcalc::VariableName(sim.Calculator().Options().Kind, v));
    return names;
}

// A picture as a capture hands it over: stripes, so rows differ.
engine::MonoImage Stripes(int width, int height) {
    engine::MonoImage image{width, height, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width / 8; ++x)
            image.Bits.push_back(static_cast<uint8_t>(y * 29 + x * 5));
    return image;
}

// Capture over the sim cable is slow (the calculator-to-PC direction), so
// only the test of the capture itself waits for one.
constexpr int CaptureTimeout = 150000;

} // namespace

class WindowLinkTests : public QObject {
    Q_OBJECT

    std::unique_ptr<WindowRig> Rig;
    std::unique_ptr<TTranDlg> W;
    // Non-owning pointer into the rig's calculator. It is set by Open or directly, and nulled in
    // cleanup after the rig is gone.
    drivers::SimDriver* Sim = nullptr;
    QString StartDir;

    void Open(vcalc::CalcOptions options, uint8_t calcType) {
        // The calculator is started before the window is built, so it is already running for any
        // start-up job.
        Sim = &Rig->UseCalculator(std::move(options));
        Sim->Calculator().Start();
        W = std::make_unique<TTranDlg>(Rig->Setup(&transfers::DefaultTransfers()));
        QVERIFY(W->DirectoryListBox->SetDirectory(Rig->FilesDir()));
        QTRY_COMPARE(W->LiveJobs(), 0);
        // Sends run with no delay unless a test sets one, as the stop test does with 200.
        W->DelayEdit->setText("0");
        W->CalcType = calcType;
    }

    vcalc::CalcOptions Model(vcalc::Model kind) {
        vcalc::CalcOptions o;
        o.Kind = kind;
        return o;
    }

  private slots:
    void init() {
        StartDir = QDir::currentPath();
        Rig = std::make_unique<WindowRig>();
    }

    void cleanup() {
        // Any job is stopped and drained first, so the calculator is quiet when its reports are
        // read.
        if (W) {
            W->StopBtnClick();
            QTRY_COMPARE(W->LiveJobs(), 0);
        }
        // The reports are read before the rig is reset, because Sim points into the rig. The check
        // comes last so teardown runs even if it fails.
        const QString faults = Sim ? apptest::CalculatorFaults(*Sim) : QString();
        W.reset();
        Rig.reset();
        Sim = nullptr;
        QDir::setCurrent(StartDir);
        QVERIFY2(faults.isEmpty(), qPrintable("the calculator found the PC at fault:\n" + faults));
    }

    // The selection order is C, A, B, yet the stored order is A, B, C, so list order decides.
    // Three jobs of code 1 are followed by one of code 6, the calculator sees one EOT, and no
    // prompt appears.
    void ThreeTi85FilesAreStoredInListOrderThenOneEot() {
        for (const char* n : {"A", "B", "C"})
            Rig->WriteFile(QString(n) + ".85P", Ti85Program(n));
        Open(Model(vcalc::Model::TI85), 5);
        QSignalSpy jobs(W.get(), &TTranDlg::JobCreated);
        Select(*W, {"C.85P", "A.85P", "B.85P"});
        W->SendBtn->click();
        QTRY_VERIFY_WITH_TIMEOUT(Idle(*W), 20000);
        QTRY_COMPARE(W->LiveJobs(), 0);
        QCOMPARE(Codes(jobs), (QList<int>{1, 1, 1, 6}));
        QCOMPARE(StoredNames(*Sim), (QStringList{"A", "B", "C"}));
        QCOMPARE(Sim->Calculator().EotCount(), 1);
        QVERIFY(Rig->Prompts->Log.isEmpty());
    }

    // A TI-89 series ends each file with EOT at the Home screen, so no closing
    // job follows; under Var-Link only the closing job ends it.
    void Ti89SeriesCloseByTheVarLinkOption_data() {
        QTest::addColumn<bool>("varLinkOnly");
        QTest::addColumn<bool>("batch");
        QTest::addColumn<QList<int>>("codes");
        QTest::addColumn<int>("eots");
        QTest::newRow("batch, Home screen") << false << true << QList<int>{1, 1, 1} << 3;
        QTest::newRow("batch, Var-Link") << true << true << QList<int>{1, 1, 1, 6} << 1;
        QTest::newRow("double-click mode, Home screen")
            << false << false << QList<int>{1, 1, 1} << 3;
        QTest::newRow("double-click mode, Var-Link")
            << true << false << QList<int>{1, 1, 1, 6} << 1;
    }
    // Batch mode selects all three and clicks Send once. Double-click mode clicks Send with
    // nothing selected, double-clicks each file, checks the status prompt between files, and ends
    // with Stop. Var-Link rows add the closing code 6 and one EOT; Home-screen rows end each file
    // with its own EOT, three in all.
    void Ti89SeriesCloseByTheVarLinkOption() {
        QFETCH(bool, varLinkOnly);
        QFETCH(bool, batch);
        QFETCH(QList<int>, codes);
        QFETCH(int, eots);
        for (const char* n : {"a", "b", "c"})
            Rig->WriteFile(QString(n) + ".89P", Ti89Program(n));
        Open(Model(vcalc::Model::TI89), 8);
        // Ticked means Var-Link only, which is the row's varLinkOnly.
        W->TI89MenuOnly->setChecked(varLinkOnly);
        QSignalSpy jobs(W.get(), &TTranDlg::JobCreated);
        if (batch) {
            Select(*W, {"a.89P", "b.89P", "c.89P"});
            W->SendBtn->click();
        } else {
            Select(*W, {});
            W->SendBtn->click();
            for (const char* n : {"a.89P", "b.89P", "c.89P"}) {
                DoubleClick(*W, n);
                QTRY_VERIFY_WITH_TIMEOUT(!W->JobRunning, 20000);
                QCOMPARE(W->StatusBar1->PanelText(1), QString(app::text::DoubleClickEach));
            }
            W->StopBtn->click(); // " OK "
        }
        QTRY_VERIFY_WITH_TIMEOUT(Idle(*W), 20000);
        QTRY_COMPARE(W->LiveJobs(), 0);
        QCOMPARE(Codes(jobs), codes);
        QCOMPARE(StoredNames(*Sim), (QStringList{"main\\a", "main\\b", "main\\c"}));
        QCOMPARE(Sim->Calculator().EotCount(), eots);
    }

    // A double-click with no batch under way is one job of code 5, which also sends the EOT
    // itself.
    void ADoubleClickWhileIdleSendsOneFileThatClosesItself() {
        Rig->WriteFile("A.85P", Ti85Program("A"));
        Open(Model(vcalc::Model::TI85), 5);
        QSignalSpy jobs(W.get(), &TTranDlg::JobCreated);
        DoubleClick(*W, "A.85P");
        QTRY_VERIFY_WITH_TIMEOUT(Idle(*W), 20000);
        QTRY_COMPARE(W->LiveJobs(), 0);
        QCOMPARE(Codes(jobs), QList<int>{5});
        QCOMPARE(StoredNames(*Sim), QStringList{"A"});
        QCOMPARE(Sim->Calculator().EotCount(), 1);
    }

    // B has 30000 tokens and the delay is 200, so B is still being sent when Stop is clicked after
    // progress shows and the second job exists. The window is idle right after the click, no third
    // job or EOT follows, and only A is stored.
    void StopDuringTheSecondFileSendsNeitherTheThirdNorEot() {
        Rig->WriteFile("A.85P", Ti85Program("A"));
        Rig->WriteFile("B.85P", Ti85Program("B", 30000));
        Rig->WriteFile("C.85P", Ti85Program("C"));
        // Room for B beyond a TI-85's own memory: the send must be under way, not refused.
        vcalc::CalcOptions roomy = Model(vcalc::Model::TI85);
        // 1 << 20 is 1048576, well above B's roughly 30000 bytes.
        roomy.MemoryLimit = 1 << 20;
        Open(roomy, 5);
        W->DelayEdit->setText("200");
        QSignalSpy jobs(W.get(), &TTranDlg::JobCreated);
        Select(*W, {"A.85P", "B.85P", "C.85P"});
        W->SendBtn->click();
        QTRY_VERIFY_WITH_TIMEOUT(W->ProgressBar1->value() > 0 && Codes(jobs).size() == 2, 20000);
        W->StopBtn->click();
        QVERIFY(Idle(*W));
        QTRY_COMPARE_WITH_TIMEOUT(W->LiveJobs(), 0, 20000);
        // The pause gives any late job or EOT time to show up before the counts are checked.
        QTest::qWait(100);
        QCOMPARE(Codes(jobs), (QList<int>{1, 1}));
        QCOMPARE(StoredNames(*Sim), QStringList{"A"});
        QCOMPARE(Sim->Calculator().EotCount(), 0);
        QVERIFY(Idle(*W));
    }

    void ReceiveStoresEachVariableInTheBrowsersFolder() {
        QDir(Rig->Home.path()).mkpath("calc");
        // The copied example is the variable the simulated calculator sends when ABC is queued.
        QFile::copy(LODESTRUM_EXAMPLES "/ABC.85P", Rig->CalcDir() + "/ABC.85P");
        Open(Model(vcalc::Model::TI85), 5);
        QSignalSpy jobs(W.get(), &TTranDlg::JobCreated);
        W->ReceiveBtn->click();
        // Receive stays a running job until Stop, with Stop relabelled and the receive and capture
        // buttons disabled.
        QVERIFY(W->JobRunning);
        QCOMPARE(W->StopBtn->text(), QString("Stop"));
        QVERIFY(!W->ReceiveBtn->isEnabled() && !W->ScrShotBtn->isEnabled());
        Sim->Calculator().QueueSend({"ABC"});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(Rig->FilesDir() + "/ABC.85P"), 20000);
        QTRY_VERIFY(!W->FileListBox->findItems("ABC.85P", Qt::MatchExactly).isEmpty());
        W->StopBtn->click();
        QVERIFY(Idle(*W));
        QTRY_COMPARE(W->LiveJobs(), 0);
        QCOMPARE(Codes(jobs), QList<int>{2});
        // The received file must match the example byte count.
        QCOMPARE(QFileInfo(Rig->FilesDir() + "/ABC.85P").size(),
                 QFileInfo(LODESTRUM_EXAMPLES "/ABC.85P").size());
    }

    void GroupReceiveAsksForTheFileFirst() {
        QDir(Rig->Home.path()).mkpath("calc");
        QFile::copy(LODESTRUM_EXAMPLES "/ABC.85P", Rig->CalcDir() + "/ABC.85P");
        Open(Model(vcalc::Model::TI85), 5);
        QSignalSpy jobs(W.get(), &TTranDlg::JobCreated);
        // Cancelled: nothing else happens.
        Rig->Prompts->SaveAnswers = {QString()};
        W->ReceiveGBtn->click();
        QCOMPARE(W->SaveDialog1->windowTitle(), QString("Save group file as:"));
        QCOMPARE(W->SaveDialog1->selectedNameFilter(), W->SaveDialog1->nameFilters().at(3));
        QVERIFY(W->SaveDialog1->selectedNameFilter().startsWith("TI85"));
        QCOMPARE(QDir(W->SaveDialog1->directory()).canonicalPath(),
                 QDir(Rig->FilesDir()).canonicalPath());
        QCOMPARE(jobs.count(), 0);
        QVERIFY(!W->JobRunning);

        const QString group = Rig->FilesDir() + "/mine.85G";
        Rig->Prompts->SaveAnswers = {group};
        W->ReceiveGBtn->click();
        // Only after a path is chosen does a code 3 job start, with that path as its second
        // argument.
        QCOMPARE(Codes(jobs), QList<int>{3});
        QCOMPARE(QFileInfo(jobs.at(0).at(1).toString()).fileName(), QString("mine.85G"));
        QVERIFY(W->JobRunning);
        Sim->Calculator().QueueSend({"ABC"});
        QTRY_VERIFY_WITH_TIMEOUT(Idle(*W), 20000);
        QVERIFY(QFile::exists(group));
        QVERIFY(!W->FileListBox->findItems("mine.85G", Qt::MatchExactly).isEmpty());
    }

    void CaptureShowsTheScreenAndEnablesTheExports() {
        Open(Model(vcalc::Model::TI85), 5);
        QVERIFY(!W->CpyClipBtn->isEnabled() && !W->SaveBMPBtn->isEnabled());
        QSignalSpy jobs(W.get(), &TTranDlg::JobCreated);
        // A capture is code 4 and keeps the capture button disabled while it runs.
        W->ScrShotBtn->click();
        QVERIFY(W->JobRunning && !W->ScrShotBtn->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(Idle(*W), CaptureTimeout);
        QCOMPARE(Codes(jobs), QList<int>{4});
        QVERIFY(W->CpyClipBtn->isEnabled() && W->SaveBMPBtn->isEnabled());
        QCOMPARE(W->ScrBitmap.size(), QSize(128, 64));
        QCOMPARE(W->ScrBitmap.format(), QImage::Format_Mono);
        QVERIFY(!W->ScrImage->pixmap().isNull());

        W->CpyClipBtn->click();
        QCOMPARE(W->StatusBar1->PanelText(1), QString("Image copied to Clipboard. Ready."));
        const QImage pasted = QGuiApplication::clipboard()->image();
        QCOMPARE(pasted.size(), QSize(128, 64));
        // Both images are compared as RGB32, so the clipboard's pixel format does not matter.
        QCOMPARE(pasted.convertToFormat(QImage::Format_RGB32),
                 W->ScrBitmap.convertToFormat(QImage::Format_RGB32));
    }

    void AStoppedFirstCaptureStillEnablesTheExports() {
        vcalc::CalcOptions o = Model(vcalc::Model::TI85);
        // The silent calculator lets the capture be stopped 50 ms in, before any picture arrives.
        o.Silent = true;
        Open(o, 5);
        W->ScrShotBtn->click();
        QTest::qWait(50);
        W->StopBtn->click();
        // The exports are enabled even though ScrBitmap stays null. Copying then reports success
        // while the clipboard ends up empty, with neither the earlier text nor an image.
        QTRY_VERIFY(W->CpyClipBtn->isEnabled() && W->SaveBMPBtn->isEnabled());
        QVERIFY(W->ScrBitmap.isNull());
        QGuiApplication::clipboard()->setText("before");
        W->CpyClipBtn->click();
        QCOMPARE(W->StatusBar1->PanelText(1), QString("Image copied to Clipboard. Ready."));
        QVERIFY(QGuiApplication::clipboard()->text().isEmpty());
        QVERIFY(QGuiApplication::clipboard()->image().isNull());
    }

    void AClipboardFailureIsOnlyInTheStatusLine() {
        Sim = &Rig->UseCalculator(Model(vcalc::Model::TI85));
        Sim->Calculator().Start();
        auto setup = Rig->Setup(&transfers::DefaultTransfers());
        // The injected copy always fails, so the window's failure branch runs without touching the
        // real clipboard.
        setup.CopyToClipboard = [](const QImage&) { return false; };
        W = std::make_unique<TTranDlg>(setup);
        QTRY_COMPARE(W->LiveJobs(), 0);
        // ShowScreenImage followed by ScrSDone stands in for a finished capture.
        W->ShowScreenImage(Stripes(128, 64));
        W->ScrSDone();
        W->CpyClipBtn->click();
        QCOMPARE(W->StatusBar1->PanelText(1), QString("Error copying image to clipboard. Ready."));
        // The failure appears only in the status panel; no prompt is logged and the window stays
        // idle.
        QVERIFY(Rig->Prompts->Log.isEmpty());
        QVERIFY(Idle(*W));
    }

    void SaveWritesAOneBitPicture_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("written");
        // Rows cover no extension with the BMP filter (default suffix "BMP" added), a .bmp kept,
        // the PNG filter adding .png, and a typed .PNG kept despite the BMP filter.
        QTest::newRow("no extension gets BMP") << "shot"
                                               << "Bitmaps (*.bmp)"
                                               << "shot.BMP";
        QTest::newRow("bmp kept") << "a.bmp"
                                  << "Bitmaps (*.bmp)"
                                  << "a.bmp";
        QTest::newRow("PNG filter") << "b"
                                    << "PNG (*.png)"
                                    << "b.png";
        QTest::newRow("png by name") << "c.PNG"
                                     << "Bitmaps (*.bmp)"
                                     << "c.PNG";
    }
    void SaveWritesAOneBitPicture() {
        QFETCH(QString, typed);
        QFETCH(QString, filter);
        QFETCH(QString, written);
        Open(Model(vcalc::Model::TI85), 5);
        W->ShowScreenImage(Stripes(128, 64));
        W->ScrSDone();
        QFileDialog& d = *W->SavePictureDialog1;
        QCOMPARE(d.windowTitle(), QString("Save Screen as:"));
        QCOMPARE(d.nameFilters(), (QStringList{"Bitmaps (*.bmp)", "PNG (*.png)"}));
        QCOMPARE(d.selectedNameFilter(), QString("Bitmaps (*.bmp)"));
        QCOMPARE(d.defaultSuffix(), QString("BMP"));
        QCOMPARE(d.acceptMode(), QFileDialog::AcceptSave);
        QVERIFY(!d.testOption(QFileDialog::DontConfirmOverwrite));
        // The selection and the filterSelected signal together mimic a user changing the filter.
        d.selectNameFilter(filter);
        emit d.filterSelected(filter);
        const QString dir = Rig->Home.filePath("shots");
        QDir().mkpath(dir);
        Rig->Prompts->SaveAnswers = {dir + "/" + typed};
        W->SaveBMPBtn->click();
        // Exactly one file exists, under the expected name, so no second name or suffix was added.
        QCOMPARE(QDir(dir).entryList(QDir::Files), QStringList{written});
        QFile f(dir + "/" + written);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        if (written.endsWith("png", Qt::CaseInsensitive)) {
            QVERIFY(bytes.startsWith("\x89PNG"));
            QImage back;
            QVERIFY(back.loadFromData(bytes));
            QCOMPARE(back.size(), QSize(128, 64));
        } else {
            const auto back = files::DecodeMonoBmp(std::span(
                reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())));
            QVERIFY(back);
            QCOMPARE(back->Width, 128);
            QCOMPARE(back->Height, 64);
            // In a BMP header, offset 28 is the bits-per-pixel field.
            QCOMPARE(bytes.at(28), char(1)); // bits per pixel
            for (int y = 0; y < 64; ++y)
                QVERIFY(std::equal(back->Bits.begin() + y * 16, back->Bits.begin() + y * 16 + 16,
                                   W->ScrBitmap.constScanLine(y)));
        }
        // Cancel writes nothing.
        Rig->Prompts->SaveAnswers = {QString()};
        // The empty answer stands for Cancel, and the folder still holds just the one file.
        W->SaveBMPBtn->click();
        QCOMPARE(QDir(dir).entryList(QDir::Files).size(), 1);
    }

    void AFileThatCannotBeWrittenGoesToTheStandardErrorBox() {
        Open(Model(vcalc::Model::TI85), 5);
        W->ShowScreenImage(Stripes(240, 128));
        W->ScrSDone();
        auto* application = static_cast<app::Application*>(QCoreApplication::instance());
        // Error boxes go through the application's prompts, so the rig's logging prompts are
        // installed there.
        application->SetPrompts(Rig->Prompts);
        // The "gone" folder does not exist, so writing must fail.
        Rig->Prompts->SaveAnswers = {Rig->Home.filePath("gone/shot.bmp")};
        W->show();
        W->PageControl1->setCurrentWidget(W->ScreenSheet);
        // The click is a real mouse click on the shown Screen sheet rather than a direct call.
        QTest::mouseClick(W->SaveBMPBtn, Qt::LeftButton);
        // Exactly one standard error box is logged, it names the file, and nothing is created.
        QCOMPARE(Rig->Prompts->Log.filter("standard:").size(), 1);
        QVERIFY(Rig->Prompts->Log.last().contains("shot.bmp"));
        QVERIFY(!QFile::exists(Rig->Home.filePath("gone/shot.bmp")));
        QVERIFY(Idle(*W));
    }

    void AFailedWriteLeavesTheOldFile() {
        Open(Model(vcalc::Model::TI85), 5);
        const QString path = Rig->Home.filePath("old.bmp");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("old picture");
        f.close();
        // Before any capture there is nothing to write: the error, and the old file stays.
        W->ScrSDone();
        auto* application = static_cast<app::Application*>(QCoreApplication::instance());
        application->SetPrompts(Rig->Prompts);
        Rig->Prompts->SaveAnswers = {path};
        W->show();
        W->PageControl1->setCurrentWidget(W->ScreenSheet);
        QTest::mouseClick(W->SaveBMPBtn, Qt::LeftButton);
        QCOMPARE(Rig->Prompts->Log.filter("standard:").size(), 1);
        // The old file's contents are unchanged after the failed save.
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("old picture"));
    }

    void DetectionMovesTheSelectorWithoutARefresh_data() {
        QTest::addColumn<QList<int>>("cables");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("selected");
        // Rows: cables on entries 0 and 4 leave the selector on 4; one cable on 2 leaves it on 2;
        // no cable leaves the starting index 1. Each row has its own status text.
        QTest::newRow("entries 0 and 4")
            << QList<int>{0, 4} << "Cable (2) seems to be at 0x3F8-COM." << 4;
        QTest::newRow("one") << QList<int>{2} << "A cable seems to be at 0x3BC-LPT." << 2;
        QTest::newRow("none") << QList<int>{}
                              << "No cable was detected! Make sure calculator is disconnected."
                              << 1;
    }
    void DetectionMovesTheSelectorWithoutARefresh() {
        QFETCH(QList<int>, cables);
        QFETCH(QString, status);
        QFETCH(int, selected);
        Open(Model(vcalc::Model::TI85), 5);
        // Each of entries 0 to 7 either answers (Follow) or stays silent, by whether the row lists
        // it.
        for (int entry = 0; entry < 8; ++entry)
            Sim->SetPortBehaviour(entry, cables.contains(entry) ? drivers::PortBehaviour::Follow
                                                                : drivers::PortBehaviour::None);
        {
            // Signals are blocked so setting the starting index runs no selection handler.
            const QSignalBlocker block(W->LinkPortComboBox);
            W->LinkPortComboBox->setCurrentIndex(1);
        }
        QSignalSpy jobs(W.get(), &TTranDlg::JobCreated);
        W->PageControl1->setCurrentWidget(W->SettingSheet);
        W->DtctAddBtn->click();
        // Detection is a code 8 job that does not set JobRunning.
        QVERIFY(!W->JobRunning); // untracked
        QTRY_COMPARE_WITH_TIMEOUT(W->StatusBar1->PanelText(1), status, 20000);
        QTRY_COMPARE(W->LiveJobs(), 0);
        QCOMPARE(W->LinkPortComboBox->currentIndex(), selected);
        QCOMPARE(Codes(jobs), QList<int>{8});
    }

    void DetectionOnTheVirtualLinkTouchesNoPort() {
        Open(Model(vcalc::Model::TI85), 5);
        W->ToEmuBox->setChecked(true);
        QVERIFY(!W->DtctAddBtn->isEnabled() && !W->LinkPortComboBox->isEnabled());
        // The button is disabled, so its handler is called directly. On the virtual link it only
        // reports in the status panel and probes no port.
        W->DtctAddBtnClick();
        QTRY_COMPARE(W->StatusBar1->PanelText(1),
                     QString("The Virtual Link is used. No address needed."));
        QTRY_COMPARE(W->LiveJobs(), 0);
        // Unticking the box enables the detection button and port selector again.
        W->ToEmuBox->setChecked(false);
        QVERIFY(W->DtctAddBtn->isEnabled() && W->LinkPortComboBox->isEnabled());
    }
};

int main(int argc, char** argv) {
    app::Application application(argc, argv);
    WindowLinkTests t;
    return QTest::qExec(&t, argc, argv);
}

#include "WindowLinkTests.moc"
