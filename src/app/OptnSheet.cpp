// The calculator options page.

#include "app/MainDlg.h"

#include "app/PageKit.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

namespace lodestrum::app {

using page::Button;
using page::Check;
using page::Q;

// Builds the calculator options tab and appends it to PageControl1. It holds a TI89/TI92+ group
// with five check boxes that carry hints, and a folder-name field that starts as "main", accepts
// at most eight characters and shares TI89SendToF's tooltip. A TI86 group holds one box. Every
// position is a fixed pixel rectangle relative to its group box or the page. Only the save button
// is connected here, to SaveOptBtnClick, the same handler the settings page's save button uses.
// The check boxes and the field get no handlers in this file.
void TTranDlg::BuildOptnSheet() {
    OptnSheet = new QWidget;
    PageControl1->addTab(OptnSheet, Q("Options Calculatrice"));
    TI89Box = new QGroupBox(Q("TI89, TI92+"), OptnSheet);
    TI89Box->setGeometry(6, 2, 284, 176);
    TI89ClipSS =
        Check("Capture écran", "Seulement la partie visible de l écran de la TI-89 est capturé",
              TI89Box, {8, 18, 270, 20});
    TI89UseFold =
        Check("Ne pas envoyer le nom des repertoires",
              "Les fichiers sont stockés dans le repertoire actif.", TI89Box, {8, 40, 270, 20});
    TI89Save92 =
        Check("Si vous utilisé une TI92+.", "Les fichiers TI89 seront stockés en fichiers TI92+.",
              TI89Box, {8, 62, 270, 20});
    TI89MenuOnly =
        Check("Envoie multiple seleument sous Var-Link",
              "Si non coché, la reception de fichiers multiples ce fera sous l écran Home.",
              TI89Box, {8, 84, 270, 20});
    TI89SendToF =
        Check("Envoie des fichiers vers le repertoire:",
              "Tout les fichiers sont stockés dans ce repertoire.", TI89Box, {8, 106, 270, 20});
    DefFoldName = new QLineEdit(Q("main"), TI89Box);
    DefFoldName->setMaxLength(8);
    DefFoldName->setGeometry(28, 130, 100, 22);
    DefFoldName->setToolTip(TI89SendToF->toolTip());

    TI86Box = new QGroupBox(Q("TI86"), OptnSheet);
    TI86Box->setGeometry(296, 2, 178, 56);
    TI86Back4p = Check("Sauvegarde en 4 parties", nullptr, TI86Box, {8, 22, 166, 20});
    SaveBtn2 = Button("Sau&vegarde Options", OptnSheet, {296, 66, 178, 28});
    connect(SaveBtn2, &QPushButton::clicked, this, &TTranDlg::SaveOptBtnClick);
}

} // namespace lodestrum::app
