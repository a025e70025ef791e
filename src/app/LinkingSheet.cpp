// The "Envoie" page: the file browser, send and the two receives.

#include "app/MainDlg.h"

#include "app/Application.h"
#include "app/Messages.h"
#include "app/PageKit.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>

#include <stdexcept>

namespace lodestrum::app {

using page::Button;
using page::Q;

// Lays out the mask edit, file list and filter combo on the left, the folder tree and drive combo
// in the middle, and the send and receive buttons on the right, then connects them.
void TTranDlg::BuildLinkingSheet() {
    LinkingSheet = new QWidget;
    PageControl1->addTab(LinkingSheet, Q("Envoie"));

    FileNameEdit = new KeyLineEdit(Q("*.8??;*.9??"), LinkingSheet);
    FileNameEdit->setGeometry(6, 6, 150, 21);
    FileListBox = new TFileListBox(LinkingSheet);
    FileListBox->setGeometry(6, 30, 150, 180);
    FileListBox->setToolTip(Q("Vous pouvez selectionner plusieurs fichiers"));
    FilterComboBox = new QComboBox(LinkingSheet);
    FilterComboBox->setGeometry(6, 214, 150, 22);
    // Each filter's mask is kept as item data, which ApplyFileNameEdit later searches with
    // findData.
    for (const auto& [name, mask] : Filters)
        FilterComboBox->addItem(Q(name), Q(mask));

    DirectoryListBox = new TDirectoryListBox(LinkingSheet);
    DirectoryListBox->setGeometry(162, 6, 150, 204);
    DriveComboBox = new TDriveComboBox(LinkingSheet);
    DriveComboBox->setGeometry(162, 214, 150, 22);
    DriveComboBox->SetDirList(DirectoryListBox);

    SendBtn = Button(text::SendGo, LinkingSheet, {320, 6, 152, 28});
    ReceiveBtn = Button("Reception", LinkingSheet, {320, 40, 152, 28});
    ReceiveGBtn = Button("Reception en groupe", LinkingSheet, {320, 74, 152, 28});

    // The mask is set while Dir is still empty, so that Update lists nothing; the first real
    // listing is already filtered.
    FileListBox->SetMask(FilterComboBox->itemData(0).toString());
    // The file list starts in the tree's folder, which the tree took from the process's current
    // directory.
    FileListBox->SetDirectory(DirectoryListBox->Directory());

    connect(FilterComboBox, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Index -1 comes from ApplyFileNameEdit clearing the combo, and it must not replace the
        // typed mask.
        if (index < 0) return;
        const QString mask = FilterComboBox->itemData(index).toString();
        FileListBox->SetMask(mask);
        FileNameEdit->setText(mask);
    });
    connect(FileListBox, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { FileNameEdit->setText(item->text()); });
    // The keyboard moves the selection too; a refresh of the list, without focus, does not.
    connect(FileListBox, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        if (item && FileListBox->hasFocus()) FileNameEdit->setText(item->text());
    });
    // A folder change in the tree moves the file list and the process's current directory with it.
    connect(DirectoryListBox, &TDirectoryListBox::DirectoryChanged, this,
            &TTranDlg::DirectoryChanged);
    connect(DirectoryListBox, &TDirectoryListBox::DoubleClicked, this,
            &TTranDlg::DirectoryListBoxClick);
    connect(FileListBox, &TFileListBox::Change, this, &TTranDlg::FileListBoxChange);
    connect(FileListBox, &QListWidget::itemDoubleClicked, this, &TTranDlg::FileListBoxDblClick);
    connect(FileListBox, &TFileListBox::KeyPress, this, &TTranDlg::FileListBoxKeyPress);
    connect(FileNameEdit, &KeyLineEdit::KeyPress, this, &TTranDlg::FileNameEditKeyPress);
    connect(SendBtn, &QPushButton::clicked, this, &TTranDlg::SendBtnClick);
    connect(ReceiveBtn, &QPushButton::clicked, this, &TTranDlg::ReceiveBtnClick);
    connect(ReceiveGBtn, &QPushButton::clicked, this, &TTranDlg::ReceiveGBtnClick);
}

// Ignored while a series is open. With fewer than two files selected, a series is opened in which
// each file is double-clicked; the file list is enabled after SetBusy so that it can take those
// double-clicks.
void TTranDlg::SendBtnClick() {
    if (Sending) return;
    if (FileListBox->SelCount() < 2) {
        Sending = true;
        StatusBar1->SetPanelText(1, Q(text::DoubleClickEach));
        SetBusy();
        StopBtn->setText(Q(text::StopOk));
        FileListBox->setEnabled(true);
    } else {
        // Two or more selected files are sent one after another; DroppedFiles is cleared so that
        // the series walks the list and not an old drop.
        SendIndex = 0;
        DroppedFiles.clear();
        Sending = true;
        SetBusy();
        SendNextSelected();
    }
}

// Runs once per file: each job finishes with Done::SendNextSelected, which comes back here until
// the selection is used up.
void TTranDlg::SendNextSelected() {
    if (!Sending) return;
    // A dropped series goes first; when it ends, SendNextDropped sets SendIndex to the end of the
    // list, so the loop below is skipped.
    if (!DroppedFiles.isEmpty() && SendNextDropped()) return;
    // Resumes at SendIndex and skips unselected rows. With rows 0 to 4 and rows 1 and 3 selected,
    // the first call sends 1 (SendIndex becomes 2), the second sends 3 (SendIndex 4), and the
    // third finds nothing and ends the series.
    while (SendIndex < FileListBox->count()) {
        QListWidgetItem* item = FileListBox->item(SendIndex);
        if (item->isSelected()) {
            const QString path = FileListBox->Directory() + '/' + item->text();
            StartJob(path.toStdString(), engine::OpSendSeries, Done::SendNextSelected);
            JobRunning = true;
            ++SendIndex;
            return;
        }
        ++SendIndex;
    }
    // The series ends here: either it goes back to idle or it starts an OpCloseSeries job, which
    // ends in SendDone.
    Sending = false;
    if (!SeriesNeedsClosing()) {
        JobRunning = false;
        SetIdle();
    } else {
        StartJob(CurrentFilePath(), engine::OpCloseSeries, Done::SendDone);
        SetBusy();
    }
}

void TTranDlg::FileListBoxDblClick() {
    // The list is disabled while a job runs; this guards the keyboard path too.
    if (JobRunning) return;
    // Inside an open series, the file joins it; otherwise it is sent on its own.
    StartJob(CurrentFilePath(), Sending ? engine::OpSendSeries : engine::OpSendSingle,
             Done::SendDone);
    JobRunning = true;
    SetBusy();
}

void TTranDlg::FileListBoxKeyPress(int key) {
    if (key == Qt::Key_Return || key == Qt::Key_Enter) FileListBoxDblClick();
}

void TTranDlg::FileListBoxChange() {
    // The multi-file label is shown for two or more selected files; otherwise the label is reset
    // only when it is longer than five characters.
    if (FileListBox->SelCount() >= 2)
        SendBtn->setText(Q(text::SendSelected));
    else if (SendBtn->text().size() > 5)
        SendBtn->setText(Q(text::SendOne));
}

void TTranDlg::FileNameEditKeyPress(int key) {
    // Errors thrown by ApplyFileNameEdit are shown through ShowingErrors.
    if (key == Qt::Key_Return || key == Qt::Key_Enter)
        ShowingErrors([&] { ApplyFileNameEdit(FileNameEdit->text()); });
}

void TTranDlg::ApplyFileNameEdit(const QString& entered) {
    const QString t = entered.trimmed();
    if (t.isEmpty()) return;
    const qsizetype slash = t.lastIndexOf('/');
    const QString folder = slash < 0 ? QString() : slash == 0 ? QStringLiteral("/") : t.left(slash);
    const QString name = slash < 0 ? t : t.mid(slash + 1);
    auto notFound = [](const QString& what) {
        return std::runtime_error(Q(text::FileNotFound).arg(what).toStdString());
    };
    if (!folder.isEmpty()) {
        const QString target = QDir(FileListBox->Directory()).absoluteFilePath(folder);
        if (!DirectoryListBox->SetDirectory(target)) throw notFound(folder);
    }
    // "sub/" only changes the folder.
    if (name.isEmpty()) return;
    if (name.contains('*') || name.contains('?')) {
        FileListBox->SetMask(name);
        FileNameEdit->setText(name);
        // The chooser shows the typed mask's entry, or none, so choosing an entry applies it.
        const QSignalBlocker block(FilterComboBox);
        // findData returns -1 for a mask that is not a preset, which leaves the combo blank; the
        // blocker keeps its handler from overwriting the edit.
        FilterComboBox->setCurrentIndex(FilterComboBox->findData(name));
        return;
    }
    // Resolved after any folder change, since the tree's signal has already moved the file list.
    const QFileInfo info(QDir(FileListBox->Directory()).filePath(name));
    if (info.isDir()) {
        if (!DirectoryListBox->SetDirectory(info.absoluteFilePath())) throw notFound(name);
        return;
    }
    if (!FileListBox->SelectFile(name)) throw notFound(name);
    // The edit shows the file name with its real case.
    FileNameEdit->setText(FileListBox->currentItem()->text());
}

void TTranDlg::DirectoryListBoxClick() {
    // Opens the line that was double-clicked.
    DirectoryListBox->SetDirectory(DirectoryListBox->ItemDirectory());
}

void TTranDlg::DirectoryChanged(const QString& path) {
    FileListBox->SetDirectory(path);
    // Relative paths in the process then resolve against the folder on screen.
    QDir::setCurrent(path);
}

void TTranDlg::ReceiveBtnClick() {
    // Receives into the last file name chosen in the save dialog.
    StartJob(SaveDialog1FileName.toStdString(), engine::OpReceiveVariables, Done::RecvDone);
    JobRunning = true;
    SetBusy();
}

void TTranDlg::ReceiveGBtnClick() {
    const QStringList filters = SaveDialog1->nameFilters();
    // The save dialog must have at least four name filters; the fourth is used for a group.
    SaveDialog1->selectNameFilter(filters.at(3));
    SaveDialog1->setWindowTitle(Q(text::GroupSaveTitle));
    SaveDialog1->setDirectory(DirectoryListBox->Directory());
    // Returns without a job when the dialog is cancelled.
    if (!Prompts().RunSaveDialog(*SaveDialog1)) return;
    const QStringList chosen = SaveDialog1->selectedFiles();
    if (chosen.isEmpty()) return;
    // Kept so that a later single receive uses the same name.
    SaveDialog1FileName = chosen.first();
    StartJob(SaveDialog1FileName.toStdString(), engine::OpReceiveGroup, Done::RecvGDone);
    JobRunning = true;
    SetBusy();
}

} // namespace lodestrum::app
