// The settings page: port, lines, virtual cable, delay, start folder.

#include "app/MainDlg.h"

#include "app/CableSelector.h"
#include "app/Messages.h"
#include "app/PageKit.h"
#include "engine/VirtualLink.h"
#include "platform/LinkPorts.h"
#include "platform/MessageEndpoint.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

namespace lodestrum::app {

using page::Button;
using page::Check;
using page::DelayMax;
using page::DelayMin;
using page::Q;

// Builds the settings tab and handles its controls. Every control is placed inside
// SettingControls, so disabling that one widget blocks edits while the tab can still be chosen.
// The port list is filled from platform::LinkPort and relisted with the found cables each time the
// tab becomes current. A user's port change starts a refresh job, whereas SelectLinkPort sets the
// choice with signals blocked. The delay field and its up-down control mirror each other. Choosing
// a start folder also sets the process's current folder.
void TTranDlg::BuildSettingSheet() {
    SettingSheet = new QWidget;
    PageControl1->addTab(SettingSheet, Q("Parametres"));
    SettingControls = new QWidget(SettingSheet);
    SettingControls->setGeometry(0, 0, 480, 246);

    LinkPortGroupBox = new QGroupBox(Q("Port"), SettingControls);
    LinkPortGroupBox->setGeometry(6, 2, 200, 128);
    LinkPortComboBox = new QComboBox(LinkPortGroupBox);
    LinkPortComboBox->setGeometry(8, 18, 184, 22);
    for (const auto& entry : platform::LinkPort)
        LinkPortComboBox->addItem(
            QString::fromLatin1(entry.Text.data(), static_cast<qsizetype>(entry.Text.size())));
    LinkPortComboBox->setToolTip(Q("LPT: Port Parallele et COM: Port serie"));
    // Index -1 leaves the box blank until a port is chosen.
    LinkPortComboBox->setCurrentIndex(-1);
    InvLinesBox = Check("Fils &Inversés", "Si vous avez inversé les fils dans votre cable.",
                        LinkPortGroupBox, {8, 44, 184, 20});
    ToEmuBox = Check("Cab&le virtuel", "Pour utilisé VTI Emulator v2.5.", LinkPortGroupBox,
                     {8, 66, 184, 20});
    DtctAddBtn = Button("Detection automatique", LinkPortGroupBox, {8, 92, 184, 28});
    DtctAddBtn->setToolTip(Q("Deconnectez votre calculatrice."));

    Label1 = new QLabel(Q("Delai de &transfert:"), SettingControls);
    Label1->setGeometry(8, 136, 198, 18);
    DelayEdit = new QLineEdit(Q("0"), SettingControls);
    DelayEdit->setGeometry(8, 156, 100, 22);
    DelayEdit->setToolTip(Q("Utilise si vous avez un Pc puissant."));
    Label1->setBuddy(DelayEdit);
    DelayUpDown = new UpDown(DelayMin, DelayMax, 100, SettingControls);
    DelayUpDown->setGeometry(108, 156, 16, 22);
    DelayUpDown->setToolTip(DelayEdit->toolTip());

    GroupBox1 = new QGroupBox(Q("Repertoire de démarage:"), SettingControls);
    GroupBox1->setGeometry(214, 2, 260, 204);
    StartDirLabel = new QLabel(GroupBox1);
    StartDirLabel->setGeometry(8, 18, 244, 16);
    StartDirectoryListBox = new TDirectoryListBox(GroupBox1);
    StartDirectoryListBox->setGeometry(8, 36, 244, 136);
    StartDriveComboBox = new TDriveComboBox(GroupBox1);
    StartDriveComboBox->setGeometry(8, 176, 244, 22);
    StartDriveComboBox->SetDirList(StartDirectoryListBox);
    // Called once directly so that the label and the current folder reflect the initial folder
    // before any change signal arrives.
    StartDirectoryChanged(StartDirectoryListBox->Directory());

    SaveOptBtn = Button("Sau&vegarde Options", SettingControls, {8, 212, 150, 28});

    connect(LinkPortComboBox, &QComboBox::currentIndexChanged, this,
            &TTranDlg::LinkPortComboBoxChange);
    // The byte cables come and go (USB, a running emulator): listed afresh
    // whenever the settings page is shown.
    connect(PageControl1, &QTabWidget::currentChanged, this, [this] {
        // The lambda runs on every tab switch but relists cables only when the settings tab is the
        // one now shown.
        if (PageControl1->currentWidget() == SettingSheet)
            RefreshCableEntries(LinkPortComboBox,
                                Setup.ListCables ? Setup.ListCables() : engine::FindSystemCables());
    });
    connect(ToEmuBox, &QCheckBox::toggled, this, &TTranDlg::ToEmuBoxClick);
    connect(DtctAddBtn, &QPushButton::clicked, this, &TTranDlg::DtctAddBtnClick);
    connect(DelayEdit, &QLineEdit::textChanged, this, &TTranDlg::DelayEditChange);
    // Setting the text fires textChanged and so DelayEditChange, which sets the up-down back to
    // the value it just sent.
    connect(DelayUpDown, &UpDown::Clicked, this,
            [this](int position) { DelayEdit->setText(QString::number(position)); });
    connect(StartDirectoryListBox, &TDirectoryListBox::DirectoryChanged, this,
            &TTranDlg::StartDirectoryChanged);
    connect(StartDirectoryListBox, &TDirectoryListBox::DoubleClicked, this, [this] {
        StartDirectoryListBox->SetDirectory(StartDirectoryListBox->ItemDirectory());
    });
    connect(SaveOptBtn, &QPushButton::clicked, this, &TTranDlg::SaveOptBtnClick);
}

void TTranDlg::DelayEditChange() {
    const QString t = DelayEdit->text();
    // A negative result marks text that is not a valid delay; resetting the field to "0" re-enters
    // this handler through textChanged.
    if (engine::ParseDelayText(t.toStdString()) < 0) {
        Prompts().Error(this, Q(text::DelayErrorTitle), Q(text::InvalidDelay));
        DelayEdit->setText(Q("0"));
        return;
    }
    bool number = false;
    const int value = t.trimmed().toInt(&number);
    // Text that parses but lies outside the up-down's range (0 to 32600) stays in the field while
    // the up-down keeps its old position; for example, "40000" does not move it.
    if (number && value >= DelayUpDown->Min() && value <= DelayUpDown->Max())
        DelayUpDown->SetPosition(value);
}

void TTranDlg::LinkPortComboBoxChange() {
    // During a transfer, a port change starts no refresh; the new choice simply stays in the box.
    if (Sending || JobRunning) return;
    StartJob(CurrentFilePath(), engine::OpRefresh, Done::None);
}

void TTranDlg::ToEmuBoxClick() {
    const bool on = ToEmuBox->isChecked();
    // With no link, only the controls change; with one, the emulator is told to enable its link
    // when the box is checked and to disable it when unchecked.
    if (Setup.Link)
        Setup.Link->SendToEmulator(on ? platform::LinkMessage::EnableLink
                                      : platform::LinkMessage::DisableLink);
    // While the virtual cable is on, the byte-cable port and detection are disabled.
    LinkPortComboBox->setEnabled(!on);
    DtctAddBtn->setEnabled(!on);
}

void TTranDlg::DtctAddBtnClick() {
    StartJob(CurrentFilePath(), engine::OpDetectCable, Done::None);
}

void TTranDlg::StartDirectoryChanged(const QString& path) {
    StartDirLabel->setText(
        StartDirLabel->fontMetrics().elidedText(path, Qt::ElideMiddle, StartDirLabel->width()));
    StartDirLabel->setToolTip(path);
    // Relative paths the process opens afterwards resolve against this folder.
    QDir::setCurrent(path);
}

void TTranDlg::SelectLinkPort(int index) {
    // Blocking signals keeps the selection from reaching LinkPortComboBoxChange and starting a
    // refresh job; an invalid index clears the choice.
    const QSignalBlocker block(LinkPortComboBox);
    LinkPortComboBox->setCurrentIndex(platform::IsValidLinkPortIndex(index) ? index : -1);
}

} // namespace lodestrum::app
