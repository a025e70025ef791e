// The "Xpander" page.

#include "app/MainDlg.h"

#include "app/PageKit.h"

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

namespace lodestrum::app {

using page::Button;
using page::Q;

// Builds the "Xpander" tab: an empty list, a memory-size chooser offering three sizes, and three
// buttons. The buttons are created disabled and connected to nothing here, so the page only shows
// its controls. A visible-item limit of four is above the three sizes, so the list never scrolls.
void TTranDlg::BuildPixTabSheet() {
    PixTabSheet = new QWidget;
    PageControl1->addTab(PixTabSheet, Q("Xpander"));
    ListBox1 = new QListWidget(PixTabSheet);
    ListBox1->setGeometry(6, 6, 200, 232);
    Label2 = new QLabel(Q("Taille memoire"), PixTabSheet);
    Label2->setGeometry(214, 6, 160, 18);
    ComboBox1 = new QComboBox(PixTabSheet);
    ComboBox1->addItems({Q("1MB"), Q("4MB"), Q("24MB")});
    ComboBox1->setMaxVisibleItems(4);
    ComboBox1->setGeometry(214, 26, 120, 22);
    Button1 = Button("Contenu de la memoire", PixTabSheet, {214, 60, 160, 28});
    Button2 = Button("Addresse", PixTabSheet, {214, 94, 160, 28});
    Button3 = Button("Bloc", PixTabSheet, {214, 128, 160, 28});
    for (QPushButton* b : {Button1, Button2, Button3})
        b->setEnabled(false);
}

} // namespace lodestrum::app
