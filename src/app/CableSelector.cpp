/*
 * Keeps a port combo box whose first LinkPortCount entries are port addresses and whose later
 * entries are byte cables, each carrying its cable in CableChoiceText form as item data.
 * RefreshCableEntries rebuilds the cable entries from a detection result, SelectCable finds or
 * appends one entry, and SelectedCable reads the choice back by parsing that item data. All
 * changes to the box are made under a QSignalBlocker, so rebuilding the list never reports a
 * selection change.
 */
#include "app/CableSelector.h"

#include "platform/LinkPorts.h"

#include <QComboBox>
#include <QSignalBlocker>

namespace lodestrum::app {

namespace {

// Text for an entry that SelectCable has to add itself; Port and Virtual give an empty label, but
// SelectCable returns before it would add either.
QString Label(const engine::CableChoice& choice) {
    switch (choice.Kind) {
    case engine::CableKind::Gray:
        return QStringLiteral("Gray link ") + QString::fromStdString(choice.Device);
    case engine::CableKind::SilverLink: return QStringLiteral("SilverLink USB");
    case engine::CableKind::TiEmu: return QStringLiteral("TiEmu");
    default: return {};
    }
}

// The item data of a cable entry; it is the same text that SelectedCable parses back and that
// findData searches for.
QString DataOf(const engine::CableChoice& choice) {
    return QString::fromStdString(engine::CableChoiceText(choice));
}

} // namespace

void RefreshCableEntries(QComboBox* box, const std::vector<engine::FoundCable>& found) {
    // Read before the cable entries are removed, because removing the selected entry would lose
    // the choice.
    const engine::CableChoice chosen = SelectedCable(box);
    // Blocks the box's signals for the whole rebuild, so the index changes caused by removing and
    // adding entries reach no listener.
    const QSignalBlocker block(box);
    while (box->count() > platform::LinkPortCount) box->removeItem(box->count() - 1);
    // New entries go after the ports in the order found.
    for (const auto& cable : found)
        box->addItem(QString::fromStdString(cable.Label), DataOf(cable.Choice));
    // A byte cable that was selected is selected again; if it is missing from found, SelectCable
    // appends it, so a cable that is unplugged for now stays listed.
    if (chosen.Kind != engine::CableKind::Port) SelectCable(box, chosen);
}

void SelectCable(QComboBox* box, const engine::CableChoice& choice) {
    // Port entries are fixed and Virtual has no entry, so neither is looked up or added.
    if (choice.Kind == engine::CableKind::Port || choice.Kind == engine::CableKind::Virtual)
        return;
    const QSignalBlocker block(box);
    int index = box->findData(DataOf(choice));
    // findData returns -1 when the cable is not listed, and that value is also below
    // LinkPortCount; either way a new entry is appended at count()-1.
    if (index < platform::LinkPortCount) {
        box->addItem(Label(choice), DataOf(choice));
        index = box->count() - 1;
    }
    box->setCurrentIndex(index);
}

engine::CableChoice SelectedCable(const QComboBox* box) {
    engine::CableChoice choice;
    // A current index of -1 (nothing selected) also falls below LinkPortCount, so it gives the
    // default choice, as a port entry does.
    if (box->currentIndex() < platform::LinkPortCount) return choice;
    // Item data that does not parse gives a default choice, not a half-filled one.
    if (!engine::ParseCableChoice(box->currentData().toString().toStdString(), choice))
        return {};
    return choice;
}

} // namespace lodestrum::app
