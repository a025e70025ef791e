// The "A Propos" page and its help text.

#include "app/MainDlg.h"

#include "app/Messages.h"
#include "app/PageKit.h"
#include "app/RtfReader.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTextBrowser>
#include <QTextCursor>

namespace lodestrum::app {

using page::Q;

// LoadHelpText dereferences RichEdit1, so this must run first; the built-in plain-text help shown
// here stays only if no help file opens.
void TTranDlg::BuildAboutSheet() {
    AboutSheet = new QWidget;
    PageControl1->addTab(AboutSheet, Q("A Propos"));
    RichEdit1 = new QTextBrowser(AboutSheet);
    RichEdit1->setGeometry(6, 6, 468, 186);
    RichEdit1->setReadOnly(true);
    RichEdit1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    RichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    RichEdit1->setPlainText(Q(text::HelpBuiltIn));
    StaticText2 = new QLabel(Q(text::Credits), AboutSheet);
    StaticText2->setGeometry(6, 196, 360, 18);
    ProUrlLabel1 = new UrlLabel(Q(text::MakerUrl), AboutSheet);
    ProUrlLabel1->setGeometry(6, 216, 300, 18);
}

void TTranDlg::LoadHelpText() {
    // The current folder is tried first, then each of Setup.HelpFolders in order; the first file
    // that opens wins and the rest are never tried.
    QStringList candidates{QDir::current().filePath(Q(text::HelpFileName))};
    for (const std::string& folder : Setup.HelpFolders)
        candidates << QDir(QString::fromStdString(folder)).filePath(Q(text::HelpFileName));
    for (const QString& path : candidates) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        // At most RtfReader::MaxInput bytes are read, so a longer file is cut off rather than
        // loaded whole.
        const QByteArray data = file.read(RtfReader::MaxInput);
        RtfReader::Read(data, *RichEdit1->document());
        RichEdit1->moveCursor(QTextCursor::Start);
        return;
    }
    // Reached only when no candidate opened; even with no HelpFolders the current folder was still
    // tried.
    Prompts().Error(this, Q(text::ErrorTitle), Q(text::HelpOpenError));
}

} // namespace lodestrum::app
