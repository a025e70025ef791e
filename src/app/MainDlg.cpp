/*
 * Builds and drives a fixed-size transfer window: it lays out the tabbed pages, status bar and
 * menus, loads and saves its options through a settings store, and turns clicks into background
 * transfer jobs. StartJob creates each job from a snapshot of the controls, with a completion
 * callback that removes the job from the shared host and, while the window lives, passes a Done
 * code to RunDone, which picks the follow-up step. The emulator's messages reach DispatchMessage
 * on the GUI thread through a socket notifier on the link's descriptor. Closing takes two steps:
 * TerminateApplication stops every live job, and ApplicationTerminated is emitted only once none
 * is left. ShutDown then releases the driver before the window.
 */
#include "app/MainDlg.h"

#include "app/Application.h"

#include "app/CableSelector.h"
#include "app/Messages.h"
#include "app/PageKit.h"
#include "app/QtJobHost.h"
#include "app/RtfReader.h"
#include "engine/VirtualLink.h"
#include "files/MonoImageFile.h"
#include "platform/LinkPorts.h"
#include "platform/MessageEndpoint.h"
#include "platform/SettingsStore.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QShortcut>
#include <QSocketNotifier>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTextCursor>
#include <QThread>

#include <algorithm>
#include <stdexcept>

namespace lodestrum::app {

using engine::TTransThread;
using page::DelayMax;
using page::DelayMin;
using page::Q;

// Order matters: AskSaveFileName selects a filter by a 1-based index into the list built from this
// array, so request index 1 is the first pair and reordering changes what every save request
// picks.
const std::array<std::pair<const char*, const char*>, 13> TTranDlg::Filters{{
    {"Tout fichiers TI", "*.8??;*.9??"},
    {"TI82", "*.82?"},
    {"TI83", "*.83?"},
    {"TI85", "*.85?"},
    {"TI86", "*.86?"},
    {"TI89", "*.89?"},
    {"TI92", "*.92?"},
    {"Sauvegarde", "*.8?B;*.9?B"},
    {"Programes", "*.8?P;*.9?P"},
    {"Strings", "*.8?S;*.9?S"},
    {"Groupes", "*.8?G;*.9?G"},
    {"Tout Fichiers", "*.*"},
    {"TIB Fichiers", "*.tib"},
}};

namespace {

// The stored values, in the order they are read and written.
namespace key {
// These texts are the stored value names, so renaming one leaves an existing value unread.
// LinkPortPresence is used only to decide whether a port value exists; the value itself is read
// under LinkPort.
constexpr const char* StartDirectory = "Start Directory";
constexpr const char* DefaultFolder = "TI89: Default folder name";
constexpr const char* LinkPort = "Link Port";
constexpr const char* LinkPortPresence = "Link port";
constexpr const char* Delay = "Delay val";
constexpr const char* InvertLines = "Invert Lines";
constexpr const char* ToEmulator = "To Emulator";
constexpr const char* TI86FourParts = "TI86: 4 Parts backup";
constexpr const char* TI89Clip = "TI89: Clip Screen Shots";
constexpr const char* TI89Save92 = "TI89: Save as 92+";
constexpr const char* TI89MenuOnly = "TI89: Only VarLink menu";
constexpr const char* TI89NoFolder = "TI89: Do not send folder-name";
constexpr const char* TI89SendToFolder = "TI89: Send all var to a folder";
constexpr const char* CalcType = "Calc Type";
} // namespace key

// The little calculator at the left of the status bar.
QPixmap CalculatorPicture() {
    // Drawn by hand: a rounded body, a screen rectangle and a 4 by 3 grid of keys. The last key
    // sits at x = 3 + 2*4 = 11 and y = 10 + 3*3 = 19 and ends at (14, 21), inside the 18 by 22
    // pixmap.
    QPixmap pixmap(18, 22);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setPen(QColor(40, 40, 40));
    p.setBrush(QColor(90, 90, 100));
    p.drawRoundedRect(1, 0, 15, 21, 2, 2);
    p.setBrush(QColor(170, 200, 160));
    p.drawRect(3, 2, 11, 6);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(220, 220, 220));
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 3; ++col)
            p.drawRect(3 + col * 4, 10 + row * 3, 3, 2);
    return pixmap;
}

// Returns false only when there is no clipboard; a null image just clears it and still counts as
// success. Used as the default for Setup.CopyToClipboard.
bool SystemClipboard(const QImage& image) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    clipboard->clear();
    if (!image.isNull()) clipboard->setImage(image);
    return true;
}

// Takes the caller's pointer by reference and fills it when empty, so the window's own
// Setup.Prompts and the job host end up sharing one Dialogs object.
std::shared_ptr<Dialogs> OrDefault(std::shared_ptr<Dialogs>& prompts) {
    if (!prompts) prompts = std::make_shared<QtDialogs>();
    return prompts;
}

} // namespace

// Host is shared rather than owned outright, so job completion callbacks can keep it alive and
// remove themselves after the window is gone.
TTranDlg::TTranDlg(WindowSetup setup, QWidget* parent)
    : QWidget(parent), Setup(std::move(setup)),
      Host(std::make_shared<QtJobHost>(*this, OrDefault(Setup.Prompts))),
      CalcType(Host->CalcTypeByte) {
    setWindowTitle(Q(text::WindowCaption));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // 303 = 273 for the tab area plus 30 for the status panel placed below it at y = 273.
    setFixedSize(486, 303);
    QFont f = font();
    f.setPointSize(8);
    setFont(f);

    PageControl1 = new QTabWidget(this);
    PageControl1->setGeometry(0, 0, 486, 273);
    // Seven French captions have to fit the fixed width without scroll arrows.
    PageControl1->tabBar()->setStyleSheet(QStringLiteral(
        "QTabBar::tab { padding: 3px 1px; border: 1px solid palette(mid); border-bottom: none;"
        " border-top-left-radius: 3px; border-top-right-radius: 3px; background: palette(button); }"
        "QTabBar::tab:selected { background: palette(window); }"
        "QTabBar::tab:!selected { margin-top: 2px; }"));
    PageControl1->setUsesScrollButtons(false);
    // Tabs appear in call order. BuildOutsidePages comes after the pages so the Stop button it
    // raises stays on top of them.
    BuildLinkingSheet();
    BuildScreenSheet();
    BuildSettingSheet();
    BuildOptnSheet();
    BuildPixTabSheet();
    BuildAboutSheet();
    // Pages of our own come after the six.
    BuildCalcSheet();
    BuildOutsidePages();
    PageControl1->setCurrentIndex(0);

    // With no primary screen the window keeps its default position.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    if (!Setup.CopyToClipboard) Setup.CopyToClipboard = SystemClipboard;
    // The emulator's messages are served on this thread, from the event loop.
    if (Setup.Link) {
        // The dispatcher is installed before the notifier, so every message served from the event
        // loop lands in DispatchMessage. A negative descriptor means no notifier, and the
        // emulator's messages are then never served from here.
        Setup.Link->SetDispatcher([this](const platform::Message& m) { DispatchMessage(m); });
        if (const int fd = Setup.Link->MessageFd(); fd >= 0) {
            MessageNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
            connect(MessageNotifier, &QSocketNotifier::activated, this,
                    [this] { Setup.Link->ServeMessages(); });
        }
    }

    // The flags are cleared before LoadSettings, which reads these widgets and ends by starting a
    // refresh job.
    Sending = false;
    JobRunning = false;
    setAcceptDrops(true);
    LoadHelpText();
    LoadSettings();
}

TTranDlg::~TTranDlg() {
    // FormDestroy runs first, so the emulator gets Goodbye and the dispatcher is cleared before
    // jobs are stopped. The jobs' callbacks hold a QPointer, so they skip JobFinished once the
    // window is gone.
    FormDestroy();
    // Jobs still running end on their own; their completion finds no window.
    for (TTransThread* job : Host->LiveJobs())
        job->Terminate();
}

void TTranDlg::FormDestroy() {
    if (!Setup.Link) return;
    // The notifier is disabled so no ServeMessages call reaches the window during teardown.
    // Goodbye is sent only when an emulator window is known, and clearing the dispatcher keeps
    // late messages from calling into the dying window.
    if (MessageNotifier) MessageNotifier->setEnabled(false);
    if (!Setup.Link->EmuWindow().empty())
        Setup.Link->SendToEmulator(platform::LinkMessage::Goodbye);
    Setup.Link->ReleasePeerRing();
    Setup.Link->SetDispatcher({});
}

void TTranDlg::BuildOutsidePages() {
    // The button belongs to the window, not to a page, so it stays over the lower right of the tab
    // area on every tab.
    StopBtn = new QPushButton(Q(text::StopQuit), this);
    QFont bold = StopBtn->font();
    bold.setBold(true);
    StopBtn->setFont(bold);
    StopBtn->setGeometry(372, 240, 106, 28);
    StopBtn->raise();
    connect(StopBtn, &QPushButton::clicked, this, &TTranDlg::StopBtnClick);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, [this] {
        // An open drop-down list or menu takes Escape for itself, as anywhere else.
        if (QWidget* popup = QApplication::activePopupWidget()) {
            popup->close();
            return;
        }
        StopBtn->click();
    });

    Panel1 = new QWidget(this);
    Panel1->setGeometry(0, 273, 486, 30);
    Panel3 = new QFrame(Panel1);
    Panel3->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel3->setGeometry(2, 2, 28, 26);
    Image1 = new ClickImage(Panel3);
    Image1->setPixmap(CalculatorPicture());
    Image1->setAlignment(Qt::AlignCenter);
    Image1->setGeometry(1, 1, 26, 24);
    Image1->setToolTip(Q("Force the calculator type to change"));
    Image1->setCursor(Qt::PointingHandCursor);
    connect(Image1, &ClickImage::Clicked, this, &TTranDlg::Image1Click);

    // Two panels 67 and 330 wide. The bar spans 67 + 330 + 2 = 399 pixels from x = 32, so it ends
    // at 431, just left of the progress panel at 434.
    StatusBar1 = new StatusBar({67, 330}, Panel1);
    StatusBar1->setGeometry(32, 4, 67 + 330 + 2, 22);
    StatusBar1->Panel(0)->setAlignment(Qt::AlignCenter);
    // Starts out naming TI85, which matches the checked TI851 item and the default CalcType of 5.
    StatusBar1->SetPanelText(0, Q("TI85"));
    StatusBar1->SetPanelText(1, Q(text::Ready));

    Panel2 = new QWidget(Panel1);
    Panel2->setGeometry(434, 4, 50, 22);
    ProgressBar1 = new QProgressBar(Panel2);
    ProgressBar1->setGeometry(0, 0, 50, 22);
    // The range 0..100 matches the clamp in ShowProgressOf.
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);

    SaveDialog1 = new QFileDialog(this);
    SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog1->setFileMode(QFileDialog::AnyFile);
    QStringList nameFilters;
    // Each entry becomes "name (mask)" with semicolons turned into spaces, for example "Sauvegarde
    // (*.8?B *.9?B)".
    for (const auto& [name, mask] : Filters)
        nameFilters << QStringLiteral("%1 (%2)").arg(Q(name), Q(mask).replace(';', ' '));
    SaveDialog1->setNameFilters(nameFilters);

    SavePictureDialog1 = new QFileDialog(this);
    SavePictureDialog1->setWindowTitle(Q(text::ScreenSaveTitle));
    SavePictureDialog1->setAcceptMode(QFileDialog::AcceptSave);
    SavePictureDialog1->setFileMode(QFileDialog::AnyFile);
    SavePictureDialog1->setNameFilters({Q(text::BitmapFilter), Q(text::PngFilter)});
    SavePictureDialog1->selectNameFilter(Q(text::BitmapFilter));
    SavePictureDialog1->setDefaultSuffix(Q(text::BitmapExtension));
    // The default suffix follows the chosen filter: the PNG filter gives "png", and any other
    // filter gives the bitmap extension.
    connect(SavePictureDialog1, &QFileDialog::filterSelected, this, [this](const QString& f) {
        SavePictureDialog1->setDefaultSuffix(f == Q(text::PngFilter) ? QStringLiteral("png")
                                                                     : Q(text::BitmapExtension));
    });

    CalcTypeMenu = new QMenu(this);
    // The actions are checkable but not grouped, so checking one does not uncheck the others;
    // ApplyMenuChecks sets all of them explicitly.
    auto item = [this](const char* caption, void (TTranDlg::*handler)()) {
        QAction* a = CalcTypeMenu->addAction(Q(caption));
        a->setCheckable(true);
        connect(a, &QAction::triggered, this, handler);
        return a;
    };
    TI821 = item("TI82", &TTranDlg::TI821Click);
    TI82TI831 = item("TI83, TI83+", &TTranDlg::TI82TI831Click);
    TI851 = item("TI85", &TTranDlg::TI851Click);
    TI861 = item("TI86", &TTranDlg::TI861Click);
    TI891 = item("TI89, TI92+", &TTranDlg::TI891Click);
    TI921 = item("TI92", &TTranDlg::TI921Click);
    TI851->setChecked(true);

    StopBtn->setFocus();
}

// An empty configured path falls back to the store's default location.
std::string TTranDlg::SettingsFile() const {
    return Setup.SettingsPath.empty() ? platform::SettingsStore::DefaultPath() : Setup.SettingsPath;
}

void TTranDlg::LoadSettings() {
    platform::SettingsStore store(SettingsFile());
    std::string error;
    // Existence is tested before Open, so the save-if-missing step knows whether the file was
    // absent at the start.
    const bool existed = QFileInfo::exists(QString::fromStdString(store.Path()));
    // A missing file is created empty, as opening the registry key creates it.
    if (!store.Open(error) || (!existed && !store.Save(error))) {
        // On failure no control is filled and no refresh job is started; the widgets keep their
        // built-in values.
        Prompts().Error(this, Q(text::ErrorTitle), Q(text::RegistryOpenError),
                        QString::fromStdString(error));
        return;
    }
    // An absent value gives nullopt, so the caller uses its default. A value present but
    // unreadable as a string throws SettingsTypeError instead of falling back.
    auto readString = [&](const char* name) -> std::optional<std::string> {
        if (!store.HasValue(name)) return std::nullopt;
        auto v = store.ReadString(name, error);
        if (!v) throw SettingsTypeError(error);
        return v;
    };
    auto readInteger = [&](const char* name,
                           const char* presence = nullptr) -> std::optional<int32_t> {
        // With presence given, whether the value exists is tested under that name, while the value
        // itself is read under name.
        if (!store.HasValue(presence ? presence : name)) return std::nullopt;
        auto v = store.ReadInteger(name, error);
        if (!v) throw SettingsTypeError(error);
        return v;
    };

    if (auto dir = readString(key::StartDirectory)) {
        // The start list is updated only when the browser accepts the stored directory, and it
        // takes the browser's resulting Directory(). A rejected directory leaves both lists
        // unchanged and shows an error.
        if (DirectoryListBox->SetDirectory(QString::fromStdString(*dir)))
            StartDirectoryListBox->SetDirectory(DirectoryListBox->Directory());
        else
            Prompts().Error(this, Q(text::ErrorTitle), Q(text::StartDirError));
    }
    DefFoldName->setText(QString::fromStdString(readString(key::DefaultFolder).value_or("main")));
    {
        // A missing value gives index 0, and an invalid index gives -1, meaning no selection. The
        // blocker keeps the combo's change signals from firing while loading.
        const int port = readInteger(key::LinkPort, key::LinkPortPresence).value_or(0);
        const QSignalBlocker block(LinkPortComboBox);
        LinkPortComboBox->setCurrentIndex(platform::IsValidLinkPortIndex(port) ? port : -1);
    }
    // This runs after the port index, so a stored cable choice that parses has the last word on
    // the combo's selection. Text that does not parse leaves the port selection as it is.
    if (auto cable = readString(engine::CableSettingName)) {
        engine::CableChoice choice;
        if (engine::ParseCableChoice(*cable, choice)) SelectCable(LinkPortComboBox, choice);
    }
    // A missing delay gives 1000, and any stored value is clamped into DelayMin..DelayMax. The
    // edit then shows the up-down's own Position(), not the raw stored number.
    const int delay =
        std::clamp<int32_t>(readInteger(key::Delay).value_or(1000), DelayMin, DelayMax);
    DelayUpDown->SetPosition(delay);
    DelayEdit->setText(QString::number(DelayUpDown->Position()));
    // This table must stay in step with the one in SaveOptBtnClick. A missing value leaves its box
    // unchecked.
    const std::pair<const char*, QCheckBox*> boxes[] = {
        {key::InvertLines, InvLinesBox},  {key::ToEmulator, ToEmuBox},
        {key::TI86FourParts, TI86Back4p}, {key::TI89Clip, TI89ClipSS},
        {key::TI89Save92, TI89Save92},    {key::TI89MenuOnly, TI89MenuOnly},
        {key::TI89NoFolder, TI89UseFold}, {key::TI89SendToFolder, TI89SendToF},
    };
    for (const auto& [name, box] : boxes)
        box->setChecked(readInteger(name).value_or(0) != 0);
    // Only the low byte is kept: a missing value gives 5 (the TI85 menu type), and a stored 261
    // (0x105) also gives 5.
    CalcType =
        static_cast<uint8_t>(static_cast<uint32_t>(readInteger(key::CalcType).value_or(5)) & 0xFF);

    // With Done::None the refresh job is neither tracked as Job nor marks the window busy.
    StartJob(CurrentFilePath(), engine::OpRefresh, Done::None);
}

void TTranDlg::SaveOptBtnClick() {
    platform::SettingsStore store(SettingsFile());
    std::string error;
    // Unlike LoadSettings, a store that fails to open is not created here; nothing is written, and
    // the error is shown.
    if (!store.Open(error)) {
        Prompts().Error(this, Q(text::ErrorTitle), Q(text::RegistrySaveError),
                        QString::fromStdString(error));
        return;
    }
    // The stored start directory is the one in the start list, not the browser's current folder.
    store.WriteString(key::StartDirectory, StartDirectoryListBox->Directory().toStdString());
    store.WriteString(key::DefaultFolder, DefFoldName->text().toStdString());
    // "Link Port" keeps the port address while a byte cable is chosen.
    const engine::CableChoice cable = SelectedCable(LinkPortComboBox);
    // For example, with a port cable only "Link Port" is written, plus the cable text if one was
    // already stored. With a byte cable "Link Port" is left alone and only the cable text is
    // written.
    if (cable.Kind == engine::CableKind::Port)
        store.WriteInteger(key::LinkPort, LinkPortComboBox->currentIndex());
    // A store that never had a byte cable stays as it was.
    if (cable.Kind != engine::CableKind::Port || store.HasValue(engine::CableSettingName))
        store.WriteString(engine::CableSettingName, engine::CableChoiceText(cable));
    store.WriteInteger(key::Delay, static_cast<int16_t>(DelayUpDown->Position()));
    const std::pair<const char*, QCheckBox*> boxes[] = {
        {key::InvertLines, InvLinesBox},  {key::ToEmulator, ToEmuBox},
        {key::TI86FourParts, TI86Back4p}, {key::TI89Clip, TI89ClipSS},
        {key::TI89Save92, TI89Save92},    {key::TI89MenuOnly, TI89MenuOnly},
        {key::TI89NoFolder, TI89UseFold}, {key::TI89SendToFolder, TI89SendToF},
    };
    for (const auto& [name, box] : boxes)
        store.WriteInteger(name, box->isChecked() ? 1 : 0);
    // CalcType is read with load() because jobs are handed it in Create and may change it.
    store.WriteInteger(key::CalcType, CalcType.load());
    // All values are written first and then saved in one step; a failed save reports the error
    // once.
    if (!store.Save(error))
        Prompts().Error(this, Q(text::ErrorTitle), Q(text::RegistrySaveError),
                        QString::fromStdString(error));
}

void TTranDlg::FormCreate() {
    // Runs after show: a path given on the command line is sent as a single file with the window
    // busy, and SendCmdLineDone ends the program when that job ends.
    if (!Setup.CommandLinePath.empty()) {
        StartJob(Setup.CommandLinePath, engine::OpSendSingle, Done::SendCmdLineDone);
        JobRunning = true;
        SetBusy();
    }
    // Greet comes after any command-line job has been started.
    if (Setup.Link) Setup.Link->Greet();
}

void TTranDlg::DispatchMessage(const platform::Message& message) {
    using platform::LinkMessage;
    // Message numbers not listed here are ignored.
    switch (message.Number) {
    case LinkMessage::Hello:
        WMHello(message);
        break;
    case LinkMessage::Goodbye:
        WMGoodbye();
        break;
    case LinkMessage::EnableLink:
        WMEnableLink();
        break;
    case LinkMessage::DisableLink:
        WMDisableLink();
        break;
    case LinkMessage::SendBuffer:
        WMSendBuffer(message);
        break;
    default:
        break;
    }
}

void TTranDlg::WMHello(const platform::Message& message) {
    Setup.Link->WMHello(message);
}

void TTranDlg::WMSendBuffer(const platform::Message& message) {
    Setup.Link->WMSendBuffer(message);
}

// An unchanged box raises no toggled signal, so only a real change is echoed.
void TTranDlg::WMEnableLink() {
    ToEmuBox->setChecked(true);
}

void TTranDlg::WMDisableLink() {
    ToEmuBox->setChecked(false);
}

void TTranDlg::WMGoodbye() {
    // The box is unchecked before the link forgets the emulator.
    ToEmuBox->setChecked(false);
    Setup.Link->WMGoodbye();
}

engine::JobSettings TTranDlg::CurrentJobSettings() const {
    // A snapshot taken when the job starts; later changes to the controls do not reach a running
    // job. The TI89NoFolderName flag comes from the TI89UseFold box.
    engine::JobSettings s;
    s.LinkPortIndex = LinkPortComboBox->currentIndex();
    s.InvertLines = InvLinesBox->isChecked();
    s.UseVirtualLink = ToEmuBox->isChecked();
    s.Cable = SelectedCable(LinkPortComboBox);
    s.TI86FourParts = TI86Back4p->isChecked();
    s.TI89ClipScreen = TI89ClipSS->isChecked();
    s.TI89NoFolderName = TI89UseFold->isChecked();
    s.TI89VarLinkOnly = TI89MenuOnly->isChecked();
    s.TI89SaveAs92Plus = TI89Save92->isChecked();
    s.TI89SendToFolder = TI89SendToF->isChecked();
    s.DelayText = DelayEdit->text().toStdString();
    s.DefaultFolder = DefFoldName->text().toStdString();
    return s;
}

std::string TTranDlg::CurrentFilePath() const {
    return FileListBox->FileName().toStdString();
}

int TTranDlg::LiveJobs() const {
    return static_cast<int>(Host->LiveJobs().size());
}

TTransThread* TTranDlg::StartJob(const std::string& path, uint8_t op, Done done,
                               std::shared_ptr<engine::JobTask> task) {
    // While terminating, no job is created and the result is null, so follow-up steps such as
    // SendNextSelected cannot start new work.
    if (Terminating) return nullptr;
    const engine::LinkEnvironment env{Setup.Driver,    &Host->Serializer(), Setup.Virtual,
                                      Setup.Transfers, nullptr,            nullptr,
                                      Setup.OpenChannel, Setup.ListCables};
    std::shared_ptr<QtJobHost> host = Host;
    QPointer<TTranDlg> self(this);
    engine::JobSettings settings = CurrentJobSettings();
    settings.Task = std::move(task);
    // The callback holds the host by shared_ptr, so Remove works even after the window is
    // destroyed, and the QPointer becomes null then, which skips JobFinished.
    TTransThread* job = TTransThread::Create(path, op, settings, env, *Host, CalcType,
                                             [host, self, done](TTransThread& ended) {
                                                 host->Remove(&ended);
                                                 if (self) self->JobFinished(ended, done);
                                             });
    Host->Add(job);
    // Only a job with a follow-up step becomes Job, the one whose end drives the window's state.
    if (done != Done::None) Job = job;
    emit JobCreated(op, QString::fromStdString(path));
    return job;
}

void TTranDlg::JobFinished(TTransThread& job, Done done) {
    // The emulator may hold half a packet of a job cut short: it drops it.
    if (Setup.Link && job.UseVirtualLink && !Terminating &&
        (job.Terminated() || job.Outcome == engine::JobOutcome::Stopped ||
         job.Outcome == engine::JobOutcome::Error))
        Setup.Link->Resynchronize();
    // A job that Stop has abandoned, or that a newer Job replaced, is not current, so its Done
    // step is skipped, apart from the two cases below.
    const bool current = &job == Job;
    if (current) Job = nullptr;
    // A stopped command-line send still closes the program.
    if (current || done == Done::SendCmdLineDone) RunDone(done);
    // The exports follow every capture that ended, also a stopped one; the
    // window's busy state is not the stale job's to change.
    else if (done == Done::ScrSDone)
        EnableExports();
    // Called last, so the end of the final live job completes a pending termination.
    FinishTerminateIfIdle();
}

void TTranDlg::RunDone(Done done) {
    switch (done) {
    case Done::None:
        break;
    case Done::SendNextSelected:
        SendNextSelected();
        break;
    case Done::SendDone:
        SendDone();
        break;
    case Done::RecvDone:
        RecvDone();
        break;
    case Done::RecvGDone:
        RecvGDone();
        break;
    case Done::ScrSDone:
        ScrSDone();
        break;
    case Done::SendCmdLineDone:
        SendCmdLineDone();
        break;
    case Done::CalcListDone:
        CalcListDone();
        break;
    case Done::CalcRecvDone:
        CalcRecvDone();
        break;
    case Done::CalcSendDone:
        CalcSendDone();
        break;
    }
}

void TTranDlg::TerminateApplication() {
    // The flag is set before jobs are stopped, so no completion callback can start another job.
    Terminating = true;
    for (TTransThread* job : Host->LiveJobs())
        job->Terminate();
    // With no live jobs this emits ApplicationTerminated at once.
    FinishTerminateIfIdle();
}

void TTranDlg::FinishTerminateIfIdle() {
    // The Terminated guard makes the signal fire at most once.
    if (!Terminating || Terminated || !Host->LiveJobs().empty()) return;
    Terminated = true;
    emit ApplicationTerminated();
}

void TTranDlg::closeEvent(QCloseEvent* event) {
    // The first close starts termination. If jobs are still alive the close is ignored, and
    // ApplicationTerminated later quits the event loop.
    if (!Terminated) TerminateApplication();
    // The window stays until the stopped jobs have ended, so none outlives the driver.
    if (Terminated)
        event->accept();
    else
        event->ignore();
}

void TTranDlg::SetBusy() {
    // Exactly the seven widgets SetIdle re-enables; a widget added to one list must be added to
    // the other.
    for (QWidget* w : {static_cast<QWidget*>(SendBtn), static_cast<QWidget*>(ReceiveBtn),
                       static_cast<QWidget*>(ReceiveGBtn), static_cast<QWidget*>(ScrShotBtn),
                       SettingControls, static_cast<QWidget*>(FileListBox), CalcControls})
        w->setEnabled(false);
    FileListBox->SetHeld(true);
    StopBtn->setText(Q(text::StopStop));
}

void TTranDlg::SetIdle() {
    for (QWidget* w : {static_cast<QWidget*>(SendBtn), static_cast<QWidget*>(ReceiveBtn),
                       static_cast<QWidget*>(ReceiveGBtn), static_cast<QWidget*>(ScrShotBtn),
                       SettingControls, static_cast<QWidget*>(FileListBox), CalcControls})
        w->setEnabled(true);
    FileListBox->SetHeld(false);
    StopBtn->setText(Q(text::StopExit));
    StatusBar1->SetPanelText(1, Q(text::ReadyIdle));
    ProgressBar1->setValue(0);
}

bool TTranDlg::SeriesNeedsClosing() const {
    // True for menu types 2, 3, 5 and 6 (all below 8), or whenever the VarLink-menu-only option is
    // checked.
    return CalcType < 8 || TI89MenuOnly->isChecked();
}

void TTranDlg::StopBtnClick() {
    // A running job is told to terminate but not waited for: the window goes idle at once and
    // ignores the job's end.
    if (JobRunning) {
        if (Job) Job->Terminate();
        // Its completion, when it comes, is no longer the window's business.
        Job = nullptr;
        Sending = false;
        JobRunning = false;
        SetIdle();
    } else if (Sending) {
        Sending = false;
        // Between files of a series: when the series needs closing, a closing job runs and ends in
        // SendDone; otherwise SendDone runs now. Sending is already false, so it takes the idle
        // branch.
        if (SeriesNeedsClosing()) {
            StartJob(CurrentFilePath(), engine::OpCloseSeries, Done::SendDone);
            JobRunning = true;
            SetBusy();
        } else {
            SendDone();
        }
    } else {
        TerminateApplication();
    }
}

void TTranDlg::SendDone() {
    // While a series is still being sent, the window stays in send mode: the file list is enabled
    // for the next double-click and Stop reads OK.
    if (Sending) {
        JobRunning = false;
        StatusBar1->SetPanelText(1, Q(text::DoubleClickEach));
        StopBtn->setText(Q(text::StopOk));
        ProgressBar1->setValue(0);
        FileListBox->setEnabled(true);
    } else {
        JobRunning = false;
        SetIdle();
    }
}

void TTranDlg::RecvDone() {
    FileListBox->Update();
    JobRunning = false;
    SetIdle();
}

void TTranDlg::RecvGDone() {
    RecvDone();
}

void TTranDlg::CalcListDone() {
    JobRunning = false;
    SetIdle();
    // The listing is copied only when the task reports it was listed; the task is dropped in every
    // case.
    if (CalcTask && CalcTask->Listed) {
        CalcVariables = CalcTask->Listing.Variables;
        ShowCalcListing();
    }
    CalcTask.reset();
}

void TTranDlg::CalcRecvDone() {
    CalcTask.reset();
    RecvDone();
}

void TTranDlg::CalcSendDone() {
    CalcTask.reset();
    JobRunning = false;
    SetIdle();
}

void TTranDlg::ScrSDone() {
    JobRunning = false;
    SetIdle();
    EnableExports();
}

void TTranDlg::EnableExports() {
    CpyClipBtn->setEnabled(true);
    SaveBMPBtn->setEnabled(true);
}

void TTranDlg::SendCmdLineDone() {
    JobRunning = false;
    SetIdle();
    // Termination follows whatever the send's outcome was.
    TerminateApplication();
}

void TTranDlg::Image1Click() {
    // Ignored during a send or a job. The menu opens 110 pixels above the window's bottom left
    // corner.
    if (Sending || JobRunning) return;
    const QRect frame = frameGeometry();
    CalcTypeMenu->popup(QPoint(frame.left(), frame.top() + frame.height() - 110));
}

void TTranDlg::SetCalcTypeFromMenu(uint8_t calcType) {
    // The check marks follow the job's ShowCalcType, not the click.
    ApplyMenuChecks(CheckedCalcType);
    CalcType = calcType;
    const bool virtualCable = ToEmuBox->isChecked();
    StartJob(CurrentFilePath(), engine::OpRefresh, Done::None);
    // On the virtual cable that job's end shows nothing, and the status bar
    // and menu would go on naming the model the user just turned away from.
    if (virtualCable) ShowCalcTypeOf(calcType, QString::fromStdString(engine::CalcTypeName(calcType)));
}

void TTranDlg::TI821Click() {
    SetCalcTypeFromMenu(2);
}
void TTranDlg::TI82TI831Click() {
    SetCalcTypeFromMenu(3);
}
void TTranDlg::TI851Click() {
    SetCalcTypeFromMenu(5);
}
void TTranDlg::TI861Click() {
    SetCalcTypeFromMenu(6);
}
void TTranDlg::TI891Click() {
    SetCalcTypeFromMenu(8);
}
void TTranDlg::TI921Click() {
    SetCalcTypeFromMenu(9);
}

void TTranDlg::ApplyMenuChecks(uint8_t calcType) {
    // Exactly one item is checked for a listed type; a type outside the list, such as 7, leaves
    // every item unchecked.
    CheckedCalcType = calcType;
    const std::pair<uint8_t, QAction*> items[] = {{2, TI821}, {3, TI82TI831}, {5, TI851},
                                                  {6, TI861}, {8, TI891},     {9, TI921}};
    for (const auto& [type, action] : items)
        action->setChecked(type == calcType);
}

void TTranDlg::ShowStatusText(const QString& text) {
    StatusBar1->SetPanelText(1, text);
}

void TTranDlg::ShowCalcTypeOf(uint8_t calcType, const QString& name) {
    ApplyMenuChecks(calcType);
    StatusBar1->SetPanelText(0, name);
}

void TTranDlg::ShowProgressOf(int percent) {
    // Out-of-range values are pinned, for example 130 shows as 100 and -5 as 0.
    ProgressBar1->setValue(std::clamp(percent, 0, 100));
}

void TTranDlg::RefreshFiles() {
    FileListBox->Update();
}

std::optional<std::string> TTranDlg::AskSaveFileName(const engine::SaveDialogRequest& request) {
    SaveDialog1->setWindowTitle(QString::fromStdString(request.Title));
    const QStringList filters = SaveDialog1->nameFilters();
    // FilterIndex is 1-based: 2 selects "TI82 (*.82?)". Zero or an index past the end keeps the
    // filter chosen last time.
    if (request.FilterIndex >= 1 && request.FilterIndex <= filters.size())
        SaveDialog1->selectNameFilter(filters.at(request.FilterIndex - 1));
    // Received files belong in the folder the browser shows.
    SaveDialog1->setDirectory(FileListBox->Directory());
    SaveDialog1->selectFile(QString::fromStdString(request.FileName));
    // A name typed without an extension gets the variable's: the browser
    // lists only calculator files, and a bare name would vanish from it.
    // The dialog adds it itself, so it asks about the file really replaced.
    SaveDialog1->setDefaultSuffix(QFileInfo(QString::fromStdString(request.FileName)).suffix());
    const bool accepted = Prompts().RunSaveDialog(*SaveDialog1);
    const QStringList chosen = accepted ? SaveDialog1->selectedFiles() : QStringList();
    // The group dialog shares it; that job adds its own extension.
    SaveDialog1->setDefaultSuffix(QString());
    // A cancel or an empty selection gives nullopt, and SaveDialog1FileName keeps the previously
    // chosen name.
    if (chosen.isEmpty()) return std::nullopt;
    SaveDialog1FileName = chosen.first();
    return SaveDialog1FileName.toStdString();
}

void ShutDown(std::unique_ptr<TTranDlg>& window, std::unique_ptr<platform::PortDriver>& driver,
              engine::VirtualLink* link) {
    // The loop ends only once every job has ended; should one still live, it
    // is stopped and waited for, so no job drives a released driver.
    if (window && window->LiveJobs() > 0) {
        window->TerminateApplication();
        while (window->LiveJobs() > 0) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(1);
        }
    }
    // The order is: jobs ended, then the driver released, then the link's own ring, then the
    // window. The window's destructor still uses the link to send Goodbye, and the caller keeps
    // the link alive through it.
    driver.reset();
    if (link) link->ReleaseOwnRing();
    window.reset();
}

} // namespace lodestrum::app
