// The "Calculatrice" page: the calculator's variables, read and fetched
// without the user at the calculator.

#include "app/MainDlg.h"

#include "app/PageKit.h"
#include "files/TiCharset.h"
#include "files/TypeWords.h"

#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>

#include <set>

namespace lodestrum::app {

using page::Button;
using page::Q;

namespace {

// Column indices in the same order as the header labels set in BuildCalcSheet.
enum Column { FolderColumn, NameColumn, TypeColumn, SizeColumn, FlagsColumn };

// Where a row's variable is in CalcVariables, whatever the sort order.
constexpr int IndexRole = Qt::UserRole + 1;

// Every cell is read-only; the table takes ownership of the item once setItem is called.
QTableWidgetItem* Cell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

} // namespace

// Builds the page: a five-column table of variables that can be sorted, with the free-memory line
// and three buttons below it; all three buttons and a double-click start jobs through
// StartCalcJob.
void TTranDlg::BuildCalcSheet() {
    CalcSheet = new QWidget;
    PageControl1->addTab(CalcSheet, Q("Calculatrice"));
    CalcTable = new QTableWidget(0, 5, CalcSheet);
    CalcTable->setGeometry(6, 6, 468, 176);
    CalcTable->setHorizontalHeaderLabels(
        {Q("Dossier"), Q("Nom"), Q("Type"), Q("Taille"), Q("Attributs")});
    CalcTable->verticalHeader()->setVisible(false);
    CalcTable->verticalHeader()->setDefaultSectionSize(18);
    CalcTable->horizontalHeader()->setStretchLastSection(true);
    CalcTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    CalcTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Once the user sorts, a row's position no longer matches the variable's position in
    // CalcVariables, so the Name cell keeps that position under IndexRole.
    CalcTable->setSortingEnabled(true);
    CalcTable->setColumnWidth(FolderColumn, 70);
    CalcTable->setColumnWidth(NameColumn, 110);
    CalcTable->setColumnWidth(TypeColumn, 100);
    CalcTable->setColumnWidth(SizeColumn, 70);

    // The controls start at y 184, just below the table, which ends at 6 + 176 = 182.
    CalcControls = new QWidget(CalcSheet);
    CalcControls->setGeometry(0, 184, 366, 62);
    CalcFreeLabel = new QLabel(CalcControls);
    CalcFreeLabel->setGeometry(6, 2, 354, 18);
    CalcRefreshBtn = Button("Rafraichir", CalcControls, {6, 24, 90, 28});
    CalcReceiveBtn = Button("Recevoir la sélection", CalcControls, {100, 24, 140, 28});
    CalcReceiveBtn->setToolTip(Q("Dans le repertoire de la page Envoie"));
    CalcSilentSendBtn = Button("Envoi silencieux", CalcControls, {244, 24, 118, 28});
    CalcSilentSendBtn->setToolTip(
        Q("TI83, TI86: envoie les fichiers selectionnés sans l'écran de réception; une "
          "variable du même nom est remplacée."));

    connect(CalcRefreshBtn, &QPushButton::clicked, this, &TTranDlg::CalcRefreshBtnClick);
    connect(CalcReceiveBtn, &QPushButton::clicked, this, &TTranDlg::CalcReceiveBtnClick);
    connect(CalcSilentSendBtn, &QPushButton::clicked, this, &TTranDlg::CalcSilentSendBtnClick);
    // A double-click receives only the clicked row.
    connect(CalcTable, &QTableWidget::cellDoubleClicked, this, [this] { CalcTableDblClick(); });
}

// Does nothing while another job or a send series is running. The task is kept in CalcTask so that
// ShowCalcListing can read its listing after the job ends.
void TTranDlg::StartCalcJob(std::shared_ptr<transfers::SilentTask> task, Done done) {
    if (JobRunning || Sending) return;
    CalcTask = task;
    StartJob(CurrentFilePath(), engine::OpTask, done, std::move(task));
    JobRunning = true;
    SetBusy();
}

void TTranDlg::CalcRefreshBtnClick() {
    if (JobRunning || Sending) return;
    // Said at once: nothing goes to a calculator that would not answer.
    if (!transfers::CanList(CalcType)) {
        // The reason goes both to the status bar and to the label; the tooltip shows it in full
        // when the label is too narrow.
        const QString why = QString::fromStdString(transfers::NoListingMessage(CalcType));
        StatusBar1->SetPanelText(1, why);
        CalcFreeLabel->setText(why);
        CalcFreeLabel->setToolTip(why);
        return;
    }
    StartCalcJob(std::make_shared<transfers::SilentTask>(transfers::SilentTask::Kind::List),
                 Done::CalcListDone);
}

void TTranDlg::CalcReceiveBtnClick() {
    // selectedItems returns one item per cell, so five per row; the set removes the duplicate rows
    // and puts them in ascending display order.
    std::set<int> rows;
    for (const QTableWidgetItem* item : CalcTable->selectedItems())
        rows.insert(item->row());
    auto task = std::make_shared<transfers::SilentTask>(transfers::SilentTask::Kind::Get);
    for (int row : rows) {
        // Goes through IndexRole because the rows may be sorted; the bounds check skips a row
        // whose index is outside the current CalcVariables.
        const int index = CalcTable->item(row, NameColumn)->data(IndexRole).toInt();
        if (index >= 0 && index < static_cast<int>(CalcVariables.size()))
            task->Chosen.push_back(CalcVariables[static_cast<std::size_t>(index)]);
    }
    if (task->Chosen.empty()) return;
    // Received variables are written to the folder open on the Envoie page.
    task->Directory = DirectoryListBox->Directory().toStdString();
    StartCalcJob(std::move(task), Done::CalcRecvDone);
}

void TTranDlg::CalcTableDblClick() {
    // currentRow is -1 when no cell is current.
    if (CalcTable->currentRow() < 0) return;
    // Replaces any wider selection, so only this row is received.
    CalcTable->selectRow(CalcTable->currentRow());
    CalcReceiveBtnClick();
}

void TTranDlg::CalcSilentSendBtnClick() {
    // Types 8 and above get only the message, and no job is started.
    if (CalcType >= 8) {
        StatusBar1->SetPanelText(1,
                                 Q("TI89, TI92: l'envoi de la page Envoie est déjà silencieux."));
        return;
    }
    if (!transfers::CanSendSilently(CalcType)) {
        StatusBar1->SetPanelText(1, QString::fromStdString("The " + transfers::ModelName(CalcType) +
                                                           " does not answer a request-to-send."));
        return;
    }
    auto task = std::make_shared<transfers::SilentTask>(transfers::SilentTask::Kind::SendSilent);
    // Sends the files selected in the Envoie page's list, in list order, as full paths.
    for (int i = 0; i < FileListBox->count(); ++i)
        if (FileListBox->item(i)->isSelected())
            task->Files.push_back(
                (FileListBox->Directory() + '/' + FileListBox->item(i)->text()).toStdString());
    // The files come from another page: a click with none chosen there
    // would otherwise do nothing a person could see.
    if (task->Files.empty()) {
        StatusBar1->SetPanelText(1, Q("Choisissez d'abord les fichiers dans la page Envoie."));
        return;
    }
    StartCalcJob(std::move(task), Done::CalcSendDone);
}

void TTranDlg::ShowCalcListing() {
    const uint8_t calcType = CalcType;
    // Sorting is turned off while the table is filled; with sorting on, a row can move after its
    // first setItem, and the later cells would land in another row.
    CalcTable->setSortingEnabled(false);
    CalcTable->setRowCount(static_cast<int>(CalcVariables.size()));
    for (int row = 0; row < static_cast<int>(CalcVariables.size()); ++row) {
        const auto& v = CalcVariables[static_cast<std::size_t>(row)];
        auto* name = Cell(QString::fromStdString(files::TiNameToUtf8(calcType, v.Name)));
        // Keeps the variable's position in CalcVariables, whatever the sort order.
        name->setData(IndexRole, row);
        // The raw name bytes as hexadecimal for the tooltip, e.g. bytes 0x41, 0x0a give "41 0a "
        // and then "41 0A".
        QString hex;
        for (char c : v.Name)
            hex += QStringLiteral("%1 ").arg(static_cast<uint8_t>(c), 2, 16, QChar('0'));
        name->setToolTip(hex.trimmed().toUpper());
        auto* size = Cell({});
        // The size is stored as a number, not as text, so that sorting puts 9 before 10.
        size->setData(Qt::DisplayRole, static_cast<qulonglong>(v.Size));
        QStringList flags;
        if (v.Archived) flags << Q("archivée");
        if (v.Locked) flags << Q("verrouillée");
        CalcTable->setItem(row, FolderColumn,
                           Cell(QString::fromStdString(files::TiNameToUtf8(calcType, v.Folder))));
        CalcTable->setItem(row, NameColumn, name);
        CalcTable->setItem(
            row, TypeColumn,
            Cell(QString::fromUtf8(
                files::TypeWord(calcType, v.TypeId).data(),
                static_cast<qsizetype>(files::TypeWord(calcType, v.TypeId).size()))));
        CalcTable->setItem(row, SizeColumn, size);
        CalcTable->setItem(row, FlagsColumn, Cell(flags.join(", ")));
    }
    // The Folder column is shown only for types 8 and above.
    CalcTable->setColumnHidden(FolderColumn, calcType < 8);
    CalcTable->setSortingEnabled(true);
    // Free memory is shown when the last task's listing reported it; otherwise the label shows the
    // variable count.
    const auto& memory = CalcTask ? CalcTask->Listing.FreeMemory : std::nullopt;
    CalcFreeLabel->setText(memory ? Q("Mémoire libre: %1 octets").arg(*memory)
                                  : Q("%1 variables").arg(CalcVariables.size()));
    // Clears the tooltip that CalcRefreshBtnClick may have set for an error message.
    CalcFreeLabel->setToolTip({});
}

} // namespace lodestrum::app
