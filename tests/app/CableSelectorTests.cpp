// The port selector's byte cables: listed after the eight addresses when the
// settings page is shown, kept in "Link Cable" by a save, chosen again at the
// next start; a store that never had one is left as it was.
#include "AppTestSupport.h"

#include "app/Application.h"
#include "platform/SettingsStore.h"

#include <QComboBox>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>

using namespace lodestrum;
using app::TTranDlg;
using apptest::WindowRig;

namespace {

// Three found cables. Only the first carries a device path, so it is the one whose saved form
// includes a device ("gray:/dev/ttyUSB7" after a save). The second string of each entry is the
// label the combo box shows.
std::vector<engine::FoundCable> ThreeCables() {
    return {{{engine::CableKind::Gray, "/dev/ttyUSB7"}, "Gray link /dev/ttyUSB7", true, ""},
            {{engine::CableKind::SilverLink, ""}, "SilverLink USB", true, ""},
            {{engine::CableKind::TiEmu, ""}, "TiEmu", true, ""}};
}

// Collects every entry text in index order, so a test can cut off the eight fixed port entries
// with mid(8) and compare only the cables.
QStringList Items(const QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
    return items;
}

// Reads the settings file the window saved, in a store separate from the window's. It returns
// nullopt both when the store cannot be opened and when the name is absent, so "never written"
// compares unequal to any stored string.
std::optional<std::string> StoredString(const QString& path, const char* name) {
    platform::SettingsStore store(path.toStdString());
    std::string error;
    if (!store.Open(error) || !store.HasValue(name)) return std::nullopt;
    return store.ReadString(name, error);
}

// Same as StoredString for integers. A missing "Link Port" shows as an empty optional, which
// QVERIFY(!...) checks.
std::optional<int32_t> StoredInteger(const QString& path, const char* name) {
    platform::SettingsStore store(path.toStdString());
    std::string error;
    if (!store.Open(error) || !store.HasValue(name)) return std::nullopt;
    return store.ReadInteger(name, error);
}

// Moving to page 0 first makes the switch to the settings sheet a real page change every time,
// even when that sheet was already current. The tests expect each call to list the cables again.
void ShowSettings(TTranDlg& w) {
    w.PageControl1->setCurrentIndex(0);
    w.PageControl1->setCurrentWidget(w.SettingSheet);
}

} // namespace

class CableSelectorTests : public QObject {
    Q_OBJECT

private slots:
    void ListsTheCablesFoundAfterTheEightPorts() {
        WindowRig rig;
        std::vector<engine::FoundCable> found = ThreeCables();
        auto setup = rig.Setup();
        setup.ListCables = [&found] { return found; };
        TTranDlg w(setup);
        // Before the settings page is first shown, only the eight port entries exist.
        QCOMPARE(w.LinkPortComboBox->count(), 8);
        ShowSettings(w);
        QCOMPARE(Items(w.LinkPortComboBox).mid(8),
                 (QStringList{"Gray link /dev/ttyUSB7", "SilverLink USB", "TiEmu"}));
        // Index 0 stays current after the cables are added, since nothing stored names a cable
        // yet.
        QCOMPARE(w.LinkPortComboBox->currentIndex(), 0);
        // Shown again after the adapter went: its entry goes, the ports stay.
        w.LinkPortComboBox->setCurrentIndex(9);
        found.erase(found.begin());
        ShowSettings(w);
        QCOMPARE(Items(w.LinkPortComboBox).mid(8), (QStringList{"SilverLink USB", "TiEmu"}));
        QCOMPARE(w.LinkPortComboBox->currentText(), QString("SilverLink USB"));
        // Waits until every job the window started has ended, before the window is destroyed at
        // the end of scope.
        QTRY_COMPARE(w.LiveJobs(), 0);
    }

    void SaveKeepsTheCableAndTheNextStartChoosesIt() {
        WindowRig rig;
        {
            auto setup = rig.Setup();
            setup.ListCables = ThreeCables;
            TTranDlg w(setup);
            // A port chosen before the cables are listed; choosing entry 8, the first cable,
            // replaces it before the save.
            w.LinkPortComboBox->setCurrentIndex(3);
            ShowSettings(w);
            w.LinkPortComboBox->setCurrentIndex(8);
            w.SaveOptBtnClick();
            QTRY_COMPARE(w.LiveJobs(), 0);
        }
        // The cable is stored as its kind and device in text, not as a list index.
        QCOMPARE(StoredString(rig.SettingsPath(), "Link Cable"),
                 std::optional<std::string>("gray:/dev/ttyUSB7"));
        // "Link Port" keeps what it had (nothing on a first start), never an
        // entry past the eight.
        QVERIFY(!StoredInteger(rig.SettingsPath(), "Link Port"));
        {
            // Unplugged meanwhile: still the choice, listed on its own.
            auto setup = rig.Setup();
            // No cable found at this start. The saved one must still be chosen, so the window
            // lists an entry for it alone.
            setup.ListCables = [] { return std::vector<engine::FoundCable>{}; };
            TTranDlg w(setup);
            QCOMPARE(w.LinkPortComboBox->currentText(), QString("Gray link /dev/ttyUSB7"));
            const auto job = w.CurrentJobSettings();
            QCOMPARE(int(job.Cable.Kind), int(engine::CableKind::Gray));
            QCOMPARE(job.Cable.Device, std::string("/dev/ttyUSB7"));
            // Choosing a fixed port again stores "port" in "Link Cable" and the index, 2, in "Link
            // Port".
            w.LinkPortComboBox->setCurrentIndex(2);
            w.SaveOptBtnClick();
            QTRY_COMPARE(w.LiveJobs(), 0);
        }
        QCOMPARE(StoredString(rig.SettingsPath(), "Link Cable"),
                 std::optional<std::string>("port"));
        QCOMPARE(StoredInteger(rig.SettingsPath(), "Link Port"), std::optional<int32_t>(2));
    }

    // The store starts without "Link Cable" and a plain port is saved.
    void AStoreWithoutTheValueStaysWithoutIt() {
        WindowRig rig;
        auto setup = rig.Setup();
        setup.ListCables = ThreeCables;
        TTranDlg w(setup);
        ShowSettings(w);
        w.LinkPortComboBox->setCurrentIndex(1);
        w.SaveOptBtnClick();
        QTRY_COMPARE(w.LiveJobs(), 0);
        // No "Link Cable" value is written for a port choice; only "Link Port" gets the index 1.
        QVERIFY(!StoredString(rig.SettingsPath(), "Link Cable"));
        QCOMPARE(StoredInteger(rig.SettingsPath(), "Link Port"), std::optional<int32_t>(1));
    }
};

QTEST_MAIN(CableSelectorTests)
#include "CableSelectorTests.moc"
