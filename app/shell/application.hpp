#pragma once
// The running application as main() composes it once Qt is up: the Kelvor engine's call
// control handed to the hub's launch, the delegate with its services, the windows, a pop-up
// per call and the listener for later launches. The end-to-end tests build this same object, so what they
// click is what a user runs.
#include <QStringList>

#include <memory>

class AppDelegate;
class FloatingCallWindowController;
class SIPManager;
class SIPManagerCalls;
class ShellWindows;
class ScreenFit;
class SingleInstance;

class Application {
public:
    // What the window says once when the machine has no sound card.
    static constexpr const char* kNoSoundCard = "No sound card was found: calls connect, but without sound.";

    // The names the settings, the log folder and the desktop know this process by; once the
    // QApplication exists and before anything reads a setting.
    static void nameProcess();
    // The user defaults (QSettings' files under the name the process has, and under
    // "TalvanePhone/TalvanePhone") hold what the user typed, counters and ids: their folders
    // are made 0700 and their files 0600, a missing file made so before Qt first writes it
    // (Qt keeps a file's mode when it rewrites it). nameProcess runs it.
    static void protectUserDefaults();

    // Needs a QApplication. `urls` are the links the launch was given; they are handled
    // after the windows are shown.
    explicit Application(const QStringList& urls);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    SIPManager& callControl() const { return *sip_; }
    ShellWindows& windows() const { return *windows_; }
    AppDelegate& delegate() const { return *delegate_; }
    FloatingCallWindowController& popups() const { return *popups_; }

private:
    SIPManager* sip_ = nullptr;
    std::unique_ptr<SIPManagerCalls> calls_;
    std::unique_ptr<ShellWindows> windows_;
    std::unique_ptr<FloatingCallWindowController> popups_;
    std::unique_ptr<AppDelegate> delegate_;
    std::unique_ptr<SingleInstance> instance_;
    std::unique_ptr<ScreenFit> screenFit_;
};
