#pragma once

#include "engine/Cable.h"

#include <vector>

class QComboBox;

namespace lodestrum::app {

// The port selector's entries after the eight port addresses: one per byte
// cable found (a gray link per serial device, the SilverLink, TiEmu). Each
// entry keeps its cable as item data in the settings' text form.
//
// Replaces the entries after the eight with found; keep, when it is a byte
// cable, stays listed (a cable unplugged for now) and is selected if it was.
void RefreshCableEntries(QComboBox* box, const std::vector<engine::FoundCable>& found);
// Selects the entry of a byte cable, adding it when it is not listed.
void SelectCable(QComboBox* box, const engine::CableChoice& choice);
// The selected cable: a byte cable, or Port for the eight addresses and none.
engine::CableChoice SelectedCable(const QComboBox* box);

} // namespace lodestrum::app
