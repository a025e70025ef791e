#pragma once

// Small builders the window's pages share; only the window's own files use them.

#include <QCheckBox>
#include <QPushButton>
#include <QRect>
#include <QString>

namespace lodestrum::app::page {

constexpr int DelayMin = 0;
constexpr int DelayMax = 32600;

inline QString Q(const char* s) {
    return QString::fromUtf8(s);
}

inline QPushButton* Button(const char* caption, QWidget* parent, QRect geometry) {
    auto* b = new QPushButton(Q(caption), parent);
    b->setGeometry(geometry);
    return b;
}

inline QCheckBox* Check(const char* caption, const char* hint, QWidget* parent, QRect geometry) {
    auto* c = new QCheckBox(Q(caption), parent);
    if (hint) c->setToolTip(Q(hint));
    c->setGeometry(geometry);
    return c;
}

} // namespace lodestrum::app::page
