// Calculator files dropped on the window from a file manager.
#include "app/MainDlg.h"

#include "app/Application.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

namespace lodestrum::app {

namespace {

// The local files a drag carries, in its order: a folder or a remote
// address is nothing to send.
QStringList LocalFiles(const QMimeData* data) {
    QStringList files;
    if (!data || !data->hasUrls()) return files;
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        if (!path.isEmpty() && !QFileInfo(path).isDir()) files << path;
    }
    return files;
}

// Only ever a copy: a source told "moved" would delete the user's file.
template <class Event> void TakeAsCopy(Event* event, bool wanted) {
    if (wanted && (event->possibleActions() & Qt::CopyAction)) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

} // namespace

bool TTranDlg::CanTakeDrop() const {
    return !JobRunning && !Terminating;
}

bool TTranDlg::FilesDropped(const QStringList& paths) {
    if (!CanTakeDrop() || paths.isEmpty()) return false;
    if (paths.size() == 1) {
        StartJob(paths.first().toStdString(), Sending ? engine::OpSendSeries : engine::OpSendSingle,
                 Done::SendDone);
        JobRunning = true;
        SetBusy();
        return true;
    }
    DroppedFiles = paths;
    DropIntoOpenSeries = Sending;
    SendIndex = 0;
    Sending = true;
    SetBusy();
    SendNextSelected();
    return true;
}

// The next file of a dropped series; false once the series is to be closed
// as a batch of selected files is.
bool TTranDlg::SendNextDropped() {
    if (SendIndex < DroppedFiles.size()) {
        StartJob(DroppedFiles.at(SendIndex).toStdString(), engine::OpSendSeries,
                 Done::SendNextSelected);
        JobRunning = true;
        ++SendIndex;
        return true;
    }
    DroppedFiles.clear();
    // The list's selection has no part in this series.
    SendIndex = FileListBox->count();
    if (!DropIntoOpenSeries) return false;
    // Back to the open series, whose OK closes it.
    SendDone();
    return true;
}

void TTranDlg::dragEnterEvent(QDragEnterEvent* event) {
    TakeAsCopy(event, CanTakeDrop() && !LocalFiles(event->mimeData()).isEmpty());
}

void TTranDlg::dragMoveEvent(QDragMoveEvent* event) {
    TakeAsCopy(event, CanTakeDrop() && !LocalFiles(event->mimeData()).isEmpty());
}

void TTranDlg::dropEvent(QDropEvent* event) {
    const QStringList files = LocalFiles(event->mimeData());
    // A job may have started since the drag came in.
    TakeAsCopy(event, CanTakeDrop() && !files.isEmpty());
    if (event->isAccepted()) ShowingErrors([&] { FilesDropped(files); });
}

} // namespace lodestrum::app
