// The window's side of the virtual link: its greeting, the five messages,
// the check box that follows them, and the goodbye at the end, against an
// emulator endpoint on a thread of its own.
#include "AppTestSupport.h"

#include "app/Application.h"
#include "engine/VirtualLink.h"
#include "platform/GlobalAtoms.h"
#include "platform/MessageEndpoint.h"
#include "platform/NamedMutex.h"
#include "platform/SharedRing.h"
#include "transfers/Transfers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QtTest>

#include <poll.h>
#include <unistd.h>

#include <future>

using namespace lodestrum;
using app::TTranDlg;
using apptest::WindowRig;
using platform::LinkMessage;
using platform::Message;

namespace {

// Builds a name unique within this process: "LA", the process id, the tag, a counter that grows by
// one on each call, and a trailing space. For example, in process 4100 the first call with "w"
// gives "LA4100w0 ". The static counter has no lock, and every call here comes from the test
// thread.
std::string UniquePrefix(const char* tag) {
    static int counter = 0;
    return "LA" + std::to_string(::getpid()) + tag + std::to_string(counter++) + " ";
}

// "TEmuWnd" served on its own thread; the test queues what it sends and
// reads what it was sent.
class FakeEmulator {
  public:
    // Starts the serving thread and blocks on the future until that thread reports whether Listen
    // succeeded, so Ready is settled before the constructor returns. The promise is moved into the
    // lambda because a std::promise cannot be copied.
    explicit FakeEmulator(std::filesystem::path folder) {
        std::promise<bool> listening;
        auto ready = listening.get_future();
        Thread = std::thread([this, folder, p = std::move(listening)]() mutable {
            std::string error;
            auto endpoint =
                platform::MessageEndpoint::Listen(platform::EmulatorWindowName, error, folder);
            // The value is set before the early return, so ready.get() in the constructor never
            // waits forever when listening fails.
            p.set_value(endpoint != nullptr);
            if (!endpoint) return;
            // The handler runs on this thread inside ServePending. The hook is copied under the
            // lock and called after the lock is released, so a hook that calls Received or Numbers
            // does not block on the non-recursive mutex.
            endpoint->SetHandler([this](const Message& m) {
                std::function<void(const Message&)> hook;
                {
                    std::lock_guard lock(Mutex);
                    Got.push_back(m);
                    hook = OnMessage;
                }
                if (hook) hook(m);
            });
            // Each pass waits up to 5 ms for input, serves whatever arrived, then sends at most
            // one queued message. Quit is atomic because the destructor sets it from the test
            // thread.
            while (!Quit) {
                pollfd p{endpoint->Fd(), POLLIN, 0};
                // The 5 ms poll timeout bounds how long a queued message or a Quit request waits
                // when nothing is arriving.
                if (::poll(&p, 1, 5) > 0) endpoint->ServePending();
                std::optional<std::pair<std::string, Message>> next;
                {
                    std::lock_guard lock(Mutex);
                    // Messages leave one per pass, in the order the test queued them.
                    if (!Outbox.empty()) {
                        next = Outbox.front();
                        Outbox.pop_front();
                    }
                }
                if (next) {
                    // The send happens outside the lock. Only sends that return true count, and
                    // tests wait on that count before they check the window.
                    const bool ok = endpoint->Send(next->first, next->second);
                    std::lock_guard lock(Mutex);
                    Answered += ok ? 1 : 0;
                }
            }
        });
        Ready = ready.get();
    }
    // Quit is noticed within about one poll timeout, plus any send in progress. The endpoint is
    // local to the thread, so it is gone once join returns.
    ~FakeEmulator() {
        Quit = true;
        Thread.join();
    }

    // Only queues the message for the serving thread and returns at once, so callers wait on
    // AnsweredCount to know it went out.
    void Send(const std::string& to, uint32_t number, std::string atom = {}) {
        Message m;
        m.Number = number;
        m.Atom = std::move(atom);
        std::lock_guard lock(Mutex);
        Outbox.emplace_back(to, m);
    }
    int AnsweredCount() {
        std::lock_guard lock(Mutex);
        return Answered;
    }
    // Returns a copy of every message recorded so far, in arrival order, so callers can index it
    // without holding the lock.
    std::vector<Message> Received() {
        std::lock_guard lock(Mutex);
        return Got;
    }
    // Gives only the message numbers, in arrival order, as a QList so QTRY_COMPARE can compare it
    // with a list literal.
    QList<uint32_t> Numbers() {
        QList<uint32_t> numbers;
        for (const Message& m : Received())
            numbers << m.Number;
        return numbers;
    }
    // The hook runs on the emulator thread after the message is recorded, so anything it writes
    // must be atomic or otherwise synchronized.
    void SetHook(std::function<void(const Message&)> hook) {
        std::lock_guard lock(Mutex);
        OnMessage = std::move(hook);
    }

    bool Ready = false;

  private:
    std::thread Thread;
    std::atomic<bool> Quit{false};
    std::mutex Mutex;
    // Every message received, in order. It is never cleared, so counts in tests include the
    // start-up greeting.
    std::vector<Message> Got;
    std::deque<std::pair<std::string, Message>> Outbox;
    std::function<void(const Message&)> OnMessage;
    // Number of queued messages whose Send returned true.
    int Answered = 0;
};

} // namespace

class WindowEmulatorTests : public QObject {
    Q_OBJECT

    std::unique_ptr<WindowRig> Rig;
    // The per-test run folder under the rig's home. Both sides use it for the endpoint and the
    // mutex, so they find each other there.
    std::filesystem::path Folder;
    std::unique_ptr<platform::NamedMutex> EmulatorMutex;
    std::unique_ptr<FakeEmulator> Emulator;
    std::unique_ptr<engine::VirtualLink> Link;
    std::unique_ptr<TTranDlg> W;
    QString StartDir;

    // The emulator runs first when asked, as Virtual TI would: it holds the
    // mutex and listens, so the program finds it at start-up.
    void StartEmulator() {
        std::string error;
        // The mutex and the listening endpoint both exist before a program started afterwards
        // looks for them.
        EmulatorMutex = platform::NamedMutex::Create("Virtual TI", error, Folder);
        QVERIFY2(EmulatorMutex, error.c_str());
        Emulator = std::make_unique<FakeEmulator>(Folder);
        QVERIFY(Emulator->Ready);
    }

    void StartProgram() {
        engine::VirtualLinkOptions o;
        // A fresh prefix on each call keeps ring names from earlier tests in this process from
        // colliding.
        o.RingPrefix = UniquePrefix("w");
        o.EndpointFolder = Folder;
        o.MutexFolder = Folder;
        Link = std::make_unique<engine::VirtualLink>(o);
        std::string error;
        // The link must be started before the window is built on it, because the window receives
        // raw pointers to it.
        QVERIFY2(Link->Start(error), error.c_str());
        auto setup = Rig->Setup(&transfers::DefaultTransfers());
        setup.Virtual = Link.get();
        setup.Link = Link.get();
        W = std::make_unique<TTranDlg>(setup);
        W->FormCreate();
        // FormCreate is where the window greets the emulator. Waiting for LiveJobs to reach 0 lets
        // start-up jobs finish before the test acts.
        QTRY_COMPARE(W->LiveJobs(), 0);
    }

    // The emulator announces itself with Hello after the program started.
    void Introduce() {
        Emulator->Send(Link->WindowName(), LinkMessage::Hello);
        // Expecting exactly 1 assumes the emulator has sent nothing else in this test.
        QTRY_COMPARE(Emulator->AnsweredCount(), 1);
        QCOMPARE(Link->EmuWindow(), std::string("TEmuWnd"));
    }

  private slots:
    void init() {
        // The working directory is saved so cleanup can restore it whatever the window changed.
        StartDir = QDir::currentPath();
        Rig = std::make_unique<WindowRig>();
        QDir(Rig->Home.path()).mkpath("run");
        Folder = Rig->Home.filePath("run").toStdString();
    }

    void cleanup() {
        // The window goes first because it holds raw pointers to the link. The link goes before
        // the emulator and its mutex, and the rig goes last.
        W.reset();
        Link.reset();
        Emulator.reset();
        EmulatorMutex.reset();
        Rig.reset();
        QDir::setCurrent(StartDir);
    }

    // With the emulator already there, start-up sends Hello (from the window's own name) and then
    // SendBuffer carrying its own ring name. Afterwards GlobalFindAtom must return 0 for that
    // name, and the box stays unticked.
    void AnEmulatorFoundAtStartIsGreetedAtFormCreate() {
        StartEmulator();
        StartProgram();
        QCOMPARE(Link->EmuWindow(), std::string("TEmuWnd"));
        QTRY_COMPARE(Emulator->Numbers(),
                     (QList<uint32_t>{LinkMessage::Hello, LinkMessage::SendBuffer}));
        const auto got = Emulator->Received();
        QCOMPARE(got[0].Sender, Link->WindowName());
        QCOMPARE(got[1].Atom, Link->OwnRingName());
        QCOMPARE(platform::GlobalFindAtom(Link->OwnRingName()), 0);
        QVERIFY(!W->ToEmuBox->isChecked());
    }

    void AStoredVirtualCableTellsTheEmulatorBeforeTheGreeting() {
        // The settings file sets "To Emulator" to 1. The box then starts ticked, the port controls
        // are disabled, and EnableLink precedes Hello and SendBuffer.
        QFile f(Rig->SettingsPath());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Quarrendale\\Lodestrum 3.0]\n"
                "\"To Emulator\"=dword:00000001\n");
        f.close();
        StartEmulator();
        StartProgram();
        QVERIFY(W->ToEmuBox->isChecked());
        QVERIFY(!W->LinkPortComboBox->isEnabled() && !W->DtctAddBtn->isEnabled());
        QTRY_COMPARE(Emulator->Numbers(),
                     (QList<uint32_t>{LinkMessage::EnableLink, LinkMessage::Hello,
                                      LinkMessage::SendBuffer}));
    }

    // There is no emulator window name, so the tick goes nowhere. An emulator started afterwards
    // has received nothing 50 ms later, so nothing was held back for later delivery.
    void WithoutAnEmulatorNothingIsSent() {
        StartProgram();
        QVERIFY(Link->EmuWindow().empty());
        W->ToEmuBox->setChecked(true); // a send to no window does nothing
        QVERIFY(!W->DtctAddBtn->isEnabled());
        StartEmulator();
        QTest::qWait(50);
        QVERIFY(Emulator->Received().empty());
    }

    // The type job's end shows nothing on the virtual cable, so the choice
    // is shown at once; on the cable the job's end still shows it.
    void AModelChosenOnTheVirtualCableIsShownAtOnce() {
        // No emulator is involved; only the box matters. Ticked, each model choice updates
        // CalcType, the status panel and the menu checks at once. The second look after LiveJobs
        // reaches 0 shows the job's end left the panel alone. Unticked, TI92 stays unchecked until
        // its job ends.
        StartProgram();
        W->show();
        W->ToEmuBox->setChecked(true);
        W->TI861->trigger();
        QCOMPARE(int(W->CalcType), 6);
        QCOMPARE(W->StatusBar1->PanelText(0), QString("TI86"));
        QVERIFY(W->TI861->isChecked());
        QVERIFY(!W->TI851->isChecked());
        QTRY_COMPARE(W->LiveJobs(), 0);
        QCOMPARE(W->StatusBar1->PanelText(0), QString("TI86"));
        W->TI891->trigger();
        QCOMPARE(W->StatusBar1->PanelText(0), QString("TI89,TI92+"));
        QVERIFY(W->TI891->isChecked() && !W->TI861->isChecked());
        QTRY_COMPARE(W->LiveJobs(), 0);

        W->ToEmuBox->setChecked(false);
        W->TI921->trigger();
        QVERIFY(!W->TI921->isChecked()); // until the job shows it
        QTRY_COMPARE(W->StatusBar1->PanelText(0), QString("TI92"));
        QVERIFY(W->TI921->isChecked());
    }

    // The emulator starts after the program, so nothing is sent at start-up. Hello therefore gets
    // exactly one reply, a SendBuffer with the window's ring name.
    void HelloIsAnsweredAndSendBufferAttachesThePeerRing() {
        StartProgram();
        StartEmulator();
        Introduce();
        const auto got = Emulator->Received();
        QCOMPARE(got.size(), size_t(1));
        QCOMPARE(got[0].Number, LinkMessage::SendBuffer);
        QCOMPARE(got[0].Atom, Link->OwnRingName());

        std::string error;
        const std::string emuRing = UniquePrefix("e") + "0";
        platform::SharedRing::Failure failure{};
        // The emulator's ring is created before it is announced and lives until the test ends, so
        // it exists when the window handles SendBuffer.
        auto ring = platform::SharedRing::Create(emuRing, failure, error);
        QVERIFY(ring);
        Emulator->Send(Link->WindowName(), LinkMessage::SendBuffer, emuRing);
        QTRY_COMPARE(Emulator->AnsweredCount(), 2);
        QVERIFY(Link->HasPeerRing());
        QCOMPARE(Link->PeerRingName(), emuRing);
    }

    void TheBoxFollowsTheEmulatorAndEchoesEachChangeOnce() {
        StartProgram();
        StartEmulator();
        Introduce();
        // Counts how many messages with this number the emulator has received from the window.
        auto echoes = [&](uint32_t number) { return Emulator->Numbers().count(number); };

        // An EnableLink from the emulator ticks the box, disables the port controls and is echoed
        // back exactly once.
        Emulator->Send(Link->WindowName(), LinkMessage::EnableLink);
        QTRY_COMPARE(Emulator->AnsweredCount(), 2);
        QVERIFY(W->ToEmuBox->isChecked());
        QVERIFY(!W->LinkPortComboBox->isEnabled() && !W->DtctAddBtn->isEnabled());
        QCOMPARE(echoes(LinkMessage::EnableLink), 1);

        Emulator->Send(Link->WindowName(), LinkMessage::EnableLink); // already on: no echo
        QTRY_COMPARE(Emulator->AnsweredCount(), 3);
        QCOMPARE(echoes(LinkMessage::EnableLink), 1);

        Emulator->Send(Link->WindowName(), 4242); // unknown numbers are answered and ignored
        QTRY_COMPARE(Emulator->AnsweredCount(), 4);
        QVERIFY(W->ToEmuBox->isChecked());

        // DisableLink unticks the box, re-enables the port controls and is echoed exactly once.
        Emulator->Send(Link->WindowName(), LinkMessage::DisableLink);
        QTRY_COMPARE(Emulator->AnsweredCount(), 5);
        QVERIFY(!W->ToEmuBox->isChecked());
        QVERIFY(W->LinkPortComboBox->isEnabled() && W->DtctAddBtn->isEnabled());
        QCOMPARE(echoes(LinkMessage::DisableLink), 1);

        // The user's own tick is told to the emulator too.
        W->ToEmuBox->click();
        QTRY_COMPARE(echoes(LinkMessage::EnableLink), 2);
    }

    // Goodbye clears the emulator's window name as well as unticking. Destroying the window
    // afterwards then sends nothing at all, not even a Goodbye of its own.
    void GoodbyeUnchecksTheBoxAndTheWindowSaysNothingLater() {
        StartProgram();
        StartEmulator();
        Introduce();
        W->ToEmuBox->setChecked(true);
        Emulator->Send(Link->WindowName(), LinkMessage::Goodbye);
        QTRY_COMPARE(Emulator->AnsweredCount(), 2);
        QVERIFY(!W->ToEmuBox->isChecked());
        QVERIFY(Link->EmuWindow().empty());
        const int before = int(Emulator->Received().size());
        W.reset();
        QTest::qWait(50);
        QCOMPARE(int(Emulator->Received().size()), before);
        QVERIFY(!Emulator->Numbers().contains(LinkMessage::Goodbye));
    }

    // A job on the virtual link stopped halfway: the window announces its
    // ring again, the emulator's cue to drop a packet it had half received.
    void AStoppedVirtualJobAnnouncesTheRingAgain() {
        auto& recorder = apptest::TransferRecorder::Instance();
        recorder.Reset();
        // The recorder is a shared singleton, so it is reset first. With Hold set, the test
        // expects the job to still be running when Stop is clicked.
        recorder.Hold = true;
        {
            QFile settings(Rig->SettingsPath());
            QVERIFY(settings.open(QIODevice::WriteOnly));
            settings.write("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Quarrendale\\"
                           "Lodestrum 3.0]\n\"To Emulator\"=dword:00000001\n");
        }
        Rig->MakeFiles({"A.83P"});
        StartEmulator();
        engine::VirtualLinkOptions o;
        o.RingPrefix = UniquePrefix("s");
        o.EndpointFolder = Folder;
        o.MutexFolder = Folder;
        Link = std::make_unique<engine::VirtualLink>(o);
        std::string error;
        QVERIFY2(Link->Start(error), error.c_str());
        auto setup = Rig->Setup();
        setup.Virtual = Link.get();
        setup.Link = Link.get();
        // A command-line path makes FormCreate start sending A.83P at once over the virtual link.
        setup.CommandLinePath = (Rig->FilesDir() + "/A.83P").toStdString();
        W = std::make_unique<TTranDlg>(setup);
        // The box is ticked from the settings already, before FormCreate runs.
        QVERIFY(W->ToEmuBox->isChecked());
        W->FormCreate();
        QTRY_COMPARE(recorder.Running.load(), 1);
        // The first SendBuffer is the start-up greeting. After Stop a second one must appear,
        // carrying the window's own ring name again.
        QTRY_COMPARE(Emulator->Numbers().count(LinkMessage::SendBuffer), 1);
        W->StopBtn->click();
        QTRY_COMPARE(W->LiveJobs(), 0);
        QTRY_COMPARE(Emulator->Numbers().count(LinkMessage::SendBuffer), 2);
        const auto got = Emulator->Received();
        // Searching from the end finds the most recent SendBuffer.
        const auto last = std::find_if(got.rbegin(), got.rend(), [](const Message& m) {
            return m.Number == LinkMessage::SendBuffer;
        });
        QCOMPARE(last->Atom, Link->OwnRingName());
        // Resetting here keeps Hold from carrying into later tests, since cleanup does not touch
        // the recorder.
        recorder.Reset();
    }

    void ShutDownReleasesDriverAndRingBeforeTheWindowSaysGoodbye() {
        StartEmulator();
        StartProgram();
        const std::string own = Link->OwnRingName();
        // -1 means Goodbye never arrived, 1 that the window's ring could still be opened when it
        // did, and 0 that it could not.
        std::atomic<int> ringOpenAtGoodbye{-1};
        Emulator->SetHook([&](const Message& m) {
            if (m.Number != LinkMessage::Goodbye) return;
            std::string error;
            ringOpenAtGoodbye = platform::SharedRing::Open(own, error) ? 1 : 0;
        });
        // Waits for the start-up Hello and SendBuffer, so Goodbye is the next message.
        QTRY_COMPARE(Emulator->Numbers().size(), 2);
        // ShutDown resets both the window and the rig's driver, as the next two checks require.
        // The ring must already be closed by the time Goodbye reaches the emulator.
        app::ShutDown(W, Rig->Driver, Link.get());
        QVERIFY(!W);
        QVERIFY(!Rig->Driver);
        QTRY_COMPARE(Emulator->Numbers().count(LinkMessage::Goodbye), 1);
        QCOMPARE(ringOpenAtGoodbye.load(), 0);
        QVERIFY(!Link->HasPeerRing());
    }
};

int main(int argc, char** argv) {
    // The application object is built before the test object so widgets created in the tests have
    // an application.
    app::Application application(argc, argv);
    WindowEmulatorTests t;
    return QTest::qExec(&t, argc, argv);
}

#include "WindowEmulatorTests.moc"
