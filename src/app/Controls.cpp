/*
 * Provides the file-browser widgets of the window and a few small controls. A directory tree list
 * shows the chosen folder with its ancestors and subfolders, and emits DirectoryChanged; a drive
 * combo, once linked with SetDirList, follows that signal and opens a volume's root in the tree. A
 * file list shows the files of a folder that match a mask and watches the folder on disk. Changes
 * on disk are debounced by a timer and put off while the list is held, and the list keeps its
 * selection when it catches up. The rest are a clamped up/down stepper, a status bar with two
 * panels, a clickable address label, a clickable image and an edit that reports Enter.
 */
#include "app/Controls.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QStorageInfo>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace lodestrum::app {

namespace {

bool MatchOne(const QString& name, qsizetype n, const QString& mask, qsizetype m) {
    while (m < mask.size()) {
        const QChar c = mask[m];
        if (c == '*') {
            while (m < mask.size() && mask[m] == '*') ++m;
            // A trailing star matches whatever is left of the name, including nothing.
            if (m == mask.size()) return true;
            for (qsizetype k = n; k <= name.size(); ++k)
                if (MatchOne(name, k, mask, m)) return true;
            return false;
        }
        if (n >= name.size()) return false;
        // '?' matches any one character; other characters are compared after case folding.
        if (c != '?' && c.toCaseFolded() != name[n].toCaseFolded()) return false;
        ++n;
        ++m;
    }
    // The mask is used up, so it matches only when the name is used up too.
    return n == name.size();
}

bool IsReturn(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter; }

} // namespace

// An empty masks string matches nothing. A mask that is only spaces trims to "", which matches
// only an empty name.
bool MatchesMask(const QString& name, const QString& masks) {
    for (QString mask : masks.split(';', Qt::SkipEmptyParts)) {
        mask = mask.trimmed();
        // A shortcut that also accepts names without a dot, which MatchOne would reject for "*.*".
        if (mask == "*.*" || mask == "*") return true;
        // Runs of '*' are one star, so the backtracking stays polynomial.
        if (MatchOne(name, 0, mask, 0)) return true;
    }
    return false;
}

TDirectoryListBox::TDirectoryListBox(QWidget* parent) : QListWidget(parent) {
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Current starts empty, so this first call always rebuilds the list and emits
    // DirectoryChanged.
    SetDirectory(QDir::currentPath());
}

bool TDirectoryListBox::SetDirectory(const QString& path) {
    QFileInfo info(path);
    // The folder must be readable to list its entries and executable to enter it.
    if (path.isEmpty() || !info.isDir() || !info.isReadable() || !info.isExecutable())
        return false;
    const QString clean = QDir::cleanPath(info.absoluteFilePath());
    // Opening the same folder again neither rebuilds the list nor emits a signal.
    if (clean == Current) return true;
    Current = clean;
    Rebuild();
    emit DirectoryChanged(Current);
    return true;
}

// Reads the full path stored in the line's UserRole; an empty result makes SetDirectory return
// false.
QString TDirectoryListBox::ItemDirectory() const {
    const QListWidgetItem* item = currentItem();
    return item ? item->data(Qt::UserRole).toString() : QString();
}

// Lists the chain from the root down to Current, each line two spaces deeper than the one above,
// then the subfolders one level deeper. For /usr/share the lines are "/", "  usr", "    share",
// then each subfolder after six spaces.
void TDirectoryListBox::Rebuild() {
    clear();
    const QIcon openIcon = style()->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closedIcon = style()->standardIcon(QStyle::SP_DirClosedIcon);
    QStringList chain;
    for (QDir d(Current);; ) {
        chain.prepend(d.absolutePath());
        // Stops at the root, or when cdUp fails.
        if (d.isRoot() || !d.cdUp()) break;
    }
    int depth = 0;
    QListWidgetItem* currentLine = nullptr;
    for (const QString& p : chain) {
        // QFileInfo gives an empty fileName for the root, so "/" is written out.
        const QString name = p == "/" ? QStringLiteral("/") : QFileInfo(p).fileName();
        auto* item = new QListWidgetItem(openIcon, QString(depth * 2, ' ') + name, this);
        item->setData(Qt::UserRole, p);
        currentLine = item;
        ++depth;
    }
    const QStringList subs =
        QDir(Current).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    for (const QString& s : subs) {
        auto* item = new QListWidgetItem(closedIcon, QString(depth * 2, ' ') + s, this);
        item->setData(Qt::UserRole, QDir(Current).filePath(s));
    }
    // The chain always has at least one line, so Current's own line becomes the current item.
    setCurrentItem(currentLine);
}

void TDirectoryListBox::keyPressEvent(QKeyEvent* event) {
    // Enter opens the folder of the line under the cursor; with no current line, ItemDirectory is
    // empty and SetDirectory changes nothing.
    if (IsReturn(event->key())) {
        SetDirectory(ItemDirectory());
        return;
    }
    QListWidget::keyPressEvent(event);
}

void TDirectoryListBox::mouseDoubleClickEvent(QMouseEvent* event) {
    // The base handling runs first, so the line under the cursor is current before the window
    // handles the signal.
    QListWidget::mouseDoubleClickEvent(event);
    emit DoubleClicked();
}

TDriveComboBox::TDriveComboBox(QWidget* parent) : QComboBox(parent) { Reload(); }

// Lists the root of each mounted volume that is valid and ready, without duplicates and sorted;
// "/" is added when no volume reports it.
void TDriveComboBox::Reload() {
    QStringList roots;
    for (const QStorageInfo& volume : QStorageInfo::mountedVolumes())
        if (volume.isValid() && volume.isReady()) roots << volume.rootPath();
    roots.removeDuplicates();
    std::sort(roots.begin(), roots.end());
    if (!roots.contains("/")) roots.prepend("/");
    clear();
    addItems(roots);
}

void TDriveComboBox::SetDirList(TDirectoryListBox* list) {
    DirList = list;
    // When the tree cannot open the chosen root, the combo goes back to the volume of the tree's
    // folder.
    connect(this, &QComboBox::activated, this, [this](int index) {
        if (DirList && !DirList->SetDirectory(itemText(index))) FollowDirectory(DirList->Directory());
    });
    // setCurrentIndex does not emit activated, so following the tree never opens a folder again.
    connect(list, &TDirectoryListBox::DirectoryChanged, this, &TDriveComboBox::FollowDirectory);
    // Syncs the combo with the tree's folder at once.
    FollowDirectory(list->Directory());
}

// A root that is not listed, such as a volume mounted after Reload, is appended. An empty root
// leaves index -1, which clears the combo's selection.
void TDriveComboBox::FollowDirectory(const QString& path) {
    const QString root = QStorageInfo(path).rootPath();
    int index = findText(root);
    if (index < 0 && !root.isEmpty()) {
        addItem(root);
        index = count() - 1;
    }
    setCurrentIndex(index);
}

// Each directoryChanged restarts the single-shot 150 ms timer, so a burst of changes leads to one
// refresh 150 ms after the last one. While the list is held, the refresh is only marked as Stale.
TFileListBox::TFileListBox(QWidget* parent)
    : QListWidget(parent), Watcher(new QFileSystemWatcher(this)), Settle(new QTimer(this)) {
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    connect(this, &QListWidget::itemSelectionChanged, this, &TFileListBox::Change);
    Settle->setSingleShot(true);
    Settle->setInterval(150);
    connect(Watcher, &QFileSystemWatcher::directoryChanged, Settle, qOverload<>(&QTimer::start));
    connect(Settle, &QTimer::timeout, this, [this] {
        if (Held)
            Stale = true;
        else
            FollowDisk();
    });
}

// Changes the folder being watched before listing it; the old selection is lost.
void TFileListBox::SetDirectory(const QString& path) {
    Dir = path;
    Watch();
    Update();
}

void TFileListBox::Watch() {
    const QStringList watched = Watcher->directories();
    // Leaves the watcher alone when it already watches exactly Dir.
    if (watched.size() == 1 && watched.first() == Dir) return;
    if (!watched.isEmpty()) Watcher->removePaths(watched);
    // A folder that cannot be watched (no inotify left) only loses the catching up.
    if (!Dir.isEmpty() && QFileInfo(Dir).isDir()) Watcher->addPath(Dir);
}

// On release, a change that came in while the list was held is caught up once.
void TFileListBox::SetHeld(bool held) {
    Held = held;
    if (!Held && Stale) FollowDisk();
}

void TFileListBox::FollowDisk() {
    // A folder removed and made again is a new one to the watcher.
    Watch();
    // The selection and the current item are kept by name, because Update rebuilds every item.
    QStringList selected;
    for (const QListWidgetItem* item : selectedItems())
        selected << item->text();
    const QString current = currentItem() ? currentItem()->text() : QString();
    {
        // Change, including the one Update emits, is blocked until the selection is restored, so
        // listeners see only the final state once.
        const QSignalBlocker block(this);
        Update();
        for (int i = 0; i < count(); ++i)
            if (selected.contains(item(i)->text())) item(i)->setSelected(true);
        const QList<QListWidgetItem*> found =
            current.isEmpty() ? QList<QListWidgetItem*>()
                              : findItems(current, Qt::MatchExactly | Qt::MatchCaseSensitive);
        // NoUpdate makes the file current again without changing the restored selection.
        if (!found.isEmpty()) setCurrentItem(found.first(), QItemSelectionModel::NoUpdate);
    }
    emit Change();
}

void TFileListBox::SetMask(const QString& mask) {
    CurrentMask = mask;
    Update();
}

void TFileListBox::Update() {
    // A full re-read makes any pending catch-up unnecessary.
    Stale = false;
    {
        const QSignalBlocker block(this);
        clear();
        QDir d(Dir);
        QStringList names;
        if (!Dir.isEmpty()) {
            for (const QFileInfo& info : d.entryInfoList(QDir::Files | QDir::NoDotAndDotDot)) {
                // Hidden files and entries that are not regular files are left out.
                if (!info.isFile() || info.isHidden()) continue;
                if (MatchesMask(info.fileName(), CurrentMask)) names << info.fileName();
            }
        }
        // The sort ignores case, and ties are broken by case-sensitive order, so the order is
        // total; "A.8xp" comes before "a.8xp" because 'A' is 0x41 and 'a' is 0x61.
        std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
            const int c = a.compare(b, Qt::CaseInsensitive);
            return c != 0 ? c < 0 : a < b;
        });
        addItems(names);
        // The first file becomes current without being selected.
        if (count() > 0) setCurrentRow(0, QItemSelectionModel::NoUpdate);
    }
    // Emitted after the blocker is released, so it reaches listeners.
    emit Change();
}

QString TFileListBox::FileName() const {
    const QListWidgetItem* item = currentItem();
    if (!item) return {};
    return QDir(Dir).filePath(item->text());
}

int TFileListBox::SelCount() const { return static_cast<int>(selectedItems().size()); }

// An exact, case-sensitive match is tried first; MatchFixedString without MatchCaseSensitive then
// matches regardless of case. ClearAndSelect makes the file the only one selected.
bool TFileListBox::SelectFile(const QString& name) {
    QList<QListWidgetItem*> found = findItems(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (found.isEmpty()) found = findItems(name, Qt::MatchFixedString);
    if (found.isEmpty()) return false;
    setCurrentItem(found.first(), QItemSelectionModel::ClearAndSelect);
    return true;
}

void TFileListBox::keyPressEvent(QKeyEvent* event) {
    // Enter is reported to the window and not passed to the list.
    if (IsReturn(event->key())) {
        emit KeyPress(event->key());
        return;
    }
    QListWidget::keyPressEvent(event);
}

void KeyLineEdit::keyPressEvent(QKeyEvent* event) {
    // Enter is reported and is not handled by the line edit.
    if (IsReturn(event->key())) {
        emit KeyPress(event->key());
        return;
    }
    QLineEdit::keyPressEvent(event);
}

// Pos starts at the minimum.
UpDown::UpDown(int minimum, int maximum, int increment, QWidget* parent)
    : QWidget(parent), Minimum(minimum), Maximum(maximum), Increment(increment), Pos(minimum) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    UpButton = new QToolButton(this);
    UpButton->setArrowType(Qt::UpArrow);
    DownButton = new QToolButton(this);
    DownButton->setArrowType(Qt::DownArrow);
    for (QToolButton* b : {UpButton, DownButton}) {
        // Holding an arrow repeats clicks, and each repeat steps once.
        b->setAutoRepeat(true);
        // The arrows do not take the focus, so it stays in the edit.
        b->setFocusPolicy(Qt::NoFocus);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        layout->addWidget(b);
    }
    connect(UpButton, &QToolButton::clicked, this, [this] { Step(1); });
    connect(DownButton, &QToolButton::clicked, this, [this] { Step(-1); });
}

// std::clamp requires Minimum <= Maximum.
void UpDown::SetPosition(int position) { Pos = std::clamp(position, Minimum, Maximum); }

// Clicked is emitted even when the step is cut off at a limit. With range 0..10, step 3 and Pos 9,
// up gives 12, which is clamped to 10; a second up emits Clicked(10) again.
void UpDown::Step(int direction) {
    SetPosition(Pos + direction * Increment);
    emit Clicked(Pos);
}

// Creates one sunken label per width; the stretch at the end keeps the panels at the left.
StatusBar::StatusBar(std::array<int, 2> widths, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    for (size_t i = 0; i < Panels.size(); ++i) {
        auto* panel = new QLabel(this);
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setFixedWidth(widths[i]);
        panel->setContentsMargins(2, 0, 2, 0);
        layout->addWidget(panel);
        Panels[i] = panel;
    }
    layout->addStretch();
}

// Panel uses at(), so an index outside 0..1 throws std::out_of_range.
QString StatusBar::PanelText(int index) const { return Panel(index)->text(); }
void StatusBar::SetPanelText(int index, const QString& text) {
    QLabel* panel = Panel(index);
    panel->setText(text);
    // A text wider than its panel can still be read whole.
    const bool cut = panel->fontMetrics().horizontalAdvance(text) > panel->contentsRect().width();
    panel->setToolTip(cut ? text : QString());
}

// Plain text, so the address is shown exactly as given.
UrlLabel::UrlLabel(const QString& url, QWidget* parent) : QLabel(url, parent), Address(url) {
    setCursor(Qt::PointingHandCursor);
    setTextFormat(Qt::PlainText);
    Paint();
}

// Only the WindowText colour changes between hover and not.
void UrlLabel::Paint() {
    QPalette p = palette();
    p.setColor(QPalette::WindowText, Hover ? Qt::red : Qt::blue);
    setPalette(p);
}

void UrlLabel::enterEvent(QEnterEvent* event) {
    Hover = true;
    Paint();
    QLabel::enterEvent(event);
}

void UrlLabel::leaveEvent(QEvent* event) {
    Hover = false;
    Paint();
    QLabel::leaveEvent(event);
}

// The address opens only when the left button is released inside the label, so dragging off the
// label cancels the click.
void UrlLabel::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        QDesktopServices::openUrl(Address);
    QLabel::mouseReleaseEvent(event);
}

// Reports a click only when the left button is released inside the image.
void ClickImage::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit Clicked();
    QLabel::mouseReleaseEvent(event);
}

} // namespace lodestrum::app
