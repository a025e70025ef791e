// The screen capture page and the picture exports.

#include "app/MainDlg.h"

#include "app/Application.h"
#include "app/Messages.h"
#include "app/PageKit.h"
#include "files/MonoImageFile.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>

#include <algorithm>
#include <stdexcept>

namespace lodestrum::app {

using page::Button;
using page::Q;

// Captures calculator screens and exports them. ScrShotBtnClick starts a capture job, and the job
// host hands the resulting image to ShowScreenImage. That method unpacks the one-bit rows into
// ScrBitmap and shows it in ScrImage. ScrBitmap is the state the exports share: CpyClipBtnClick
// passes it to the clipboard callback, and SaveBMPBtnClick writes it through WriteScreenImage as
// PNG or BMP, chosen by the file's extension. The two export buttons are created disabled here.
void TTranDlg::BuildScreenSheet() {
    ScreenSheet = new QWidget;
    PageControl1->addTab(ScreenSheet, Q("Capture écran"));
    ScrFrame = new QFrame(ScreenSheet);
    ScrFrame->setFrameStyle(QFrame::Panel | QFrame::Raised);
    ScrFrame->setGeometry(6, 6, 255, 139);
    ScrImage = new QLabel(ScrFrame);
    ScrImage->setGeometry(4, 4, 247, 131);
    ScrImage->setAlignment(Qt::AlignCenter);
    ScrImage->setCursor(Qt::CrossCursor);
    ScrShotBtn = Button("Capture", ScreenSheet, {272, 6, 152, 28});
    CpyClipBtn = Button("Vers presse-papier", ScreenSheet, {272, 40, 152, 28});
    SaveBMPBtn = Button("Sauvegarder sous", ScreenSheet, {272, 74, 152, 28});
    CpyClipBtn->setEnabled(false);
    SaveBMPBtn->setEnabled(false);
    connect(ScrShotBtn, &QPushButton::clicked, this, &TTranDlg::ScrShotBtnClick);
    connect(CpyClipBtn, &QPushButton::clicked, this, &TTranDlg::CpyClipBtnClick);
    connect(SaveBMPBtn, &QPushButton::clicked, this, &TTranDlg::SaveBMPBtnClick);
}

void TTranDlg::ScrShotBtnClick() {
    // Done::ScrSDone names the handler to run when this job ends; JobRunning and SetBusy keep
    // other actions off while it runs.
    StartJob(CurrentFilePath(), engine::OpCaptureScreen, Done::ScrSDone);
    JobRunning = true;
    SetBusy();
}

void TTranDlg::ShowScreenImage(const engine::MonoImage& image) {
    // Rows are packed one bit per pixel and rounded up to whole bytes: width 96 gives (96+7)/8 =
    // 12 bytes, and width 100 gives 13.
    const int row = (image.Width + 7) / 8;
    // An empty image, or one with too few bytes, is dropped and the previous capture stays shown,
    // because the copy below would read past Bits.
    if (image.Width <= 0 || image.Height <= 0 ||
        image.Bits.size() < static_cast<std::size_t>(row) * static_cast<std::size_t>(image.Height))
        return;
    QImage bitmap(image.Width, image.Height, QImage::Format_Mono);
    // A 0 bit maps to black and a 1 bit maps to white.
    bitmap.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    for (int y = 0; y < image.Height; ++y)
        std::copy_n(image.Bits.data() + static_cast<std::size_t>(y) * row, row, bitmap.scanLine(y));
    ScrBitmap = bitmap;
    ScrImage->setPixmap(QPixmap::fromImage(ScrBitmap));
}

void TTranDlg::CpyClipBtnClick() {
    bool copied = false;
    try {
        // An exception from the callback counts as a failure, reported in status panel 1 exactly
        // like a false result.
        copied = Setup.CopyToClipboard(ScrBitmap);
    } catch (const std::exception&) {
        copied = false;
    }
    StatusBar1->SetPanelText(1, Q(copied ? text::ImageCopied : text::ImageCopyError));
}

void TTranDlg::SaveBMPBtnClick() {
    if (!Prompts().RunSaveDialog(*SavePictureDialog1)) return;
    const QStringList chosen = SavePictureDialog1->selectedFiles();
    if (chosen.isEmpty()) return;
    QString path = chosen.first();
    // A name typed without an extension gets the chosen type's.
    if (QFileInfo(path).suffix().isEmpty()) path += '.' + SavePictureDialog1->defaultSuffix();
    // Errors thrown while writing, including the empty-image case, are routed through
    // ShowingErrors.
    ShowingErrors([&] { WriteScreenImage(path); });
}

void TTranDlg::WriteScreenImage(const QString& path) const {
    // Rebuilds the packed rows from ScrBitmap, taking only the (Width+7)/8 used bytes of each
    // scanline and leaving out the padding.
    files::MonoBitmap bitmap{ScrBitmap.width(), ScrBitmap.height(), {}};
    const int row = (bitmap.Width + 7) / 8;
    for (int y = 0; y < bitmap.Height; ++y) {
        const uchar* line = ScrBitmap.constScanLine(y);
        bitmap.Bits.insert(bitmap.Bits.end(), line, line + row);
    }
    // Only a "png" extension, in any letter case, gives PNG: "a.PNG" writes PNG, while "a.bmp" or
    // "a.gif" writes BMP.
    const bool png =
        QFileInfo(path).suffix().compare(QStringLiteral("png"), Qt::CaseInsensitive) == 0;
    const std::vector<uint8_t> bytes =
        png ? files::EncodeMonoPng(bitmap) : files::EncodeMonoBmp(bitmap);
    // Before the first capture there is nothing a picture file could hold.
    if (bytes.empty())
        throw std::runtime_error(
            Q(text::ImageWriteError).arg(path, Q(text::NoScreenImage)).toStdString());
    // A temporary file renamed over the target: a failed write leaves the old file.
    QSaveFile file(path);
    // Each step runs only if the one before it succeeded, so a short write is never committed, and
    // QSaveFile drops its temporary file when it is destroyed uncommitted.
    const bool written =
        file.open(QIODevice::WriteOnly) &&
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size()) &&
        file.commit();
    if (!written)
        throw std::runtime_error(
            Q(text::ImageWriteError).arg(path, file.errorString()).toStdString());
}

} // namespace lodestrum::app
