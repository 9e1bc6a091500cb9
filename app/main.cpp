// Talvane Phone's entry: one instance per user, then the application with its delegate, the
// tray menu and the main window.
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"
#include "calls/kelvormanager.hpp"
#include "calls/sipmanager.hpp"
#include "popups/popupcontroller.hpp"
#include "shell/appdelegate.hpp"
#include "shell/callcontrol.hpp"
#include "shell/shellwindows.hpp"
#include "shell/singleinstance.hpp"
#include "shell/termination.hpp"
#include "state/appstate.hpp"

#include <QApplication>
#include <QSettings>
#include <QtQml/qqmlextensionplugin.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

Q_IMPORT_QML_PLUGIN(Talvane_PopupsPlugin)

namespace {
void usage() {
    std::fputs(
        "Usage: talvane-phone [--offscreen] [URL...]\n"
        "  URL          tel:, sip:, callto:, talvane: or talvane-phone:// link; a running\n"
        "               Talvane Phone receives it instead of a second one starting.\n"
        "  --offscreen  run without a display (windows render off screen); on a machine\n"
        "               without a desktop, xvfb-run -a talvane-phone gives it a virtual one.\n",
        stdout);
}
}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: termination signals are read from a signalfd, never handled
    // asynchronously, so every thread must have them blocked.
    TerminationSignals::blockEarly();

    QStringList urls;
    bool offscreen = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--offscreen") == 0) offscreen = true;
        else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage();
            return 0;
        } else if (argv[i][0] != '-') urls << QString::fromLocal8Bit(argv[i]);
    }
    if (offscreen) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fputs("Talvane Phone: there is no display. Start it on a desktop, under Xvfb "
                   "(xvfb-run -a talvane-phone), or with --offscreen.\n", stderr);
        return 2;
    }

    QString error;
    switch (SingleInstance::claim(&error)) {
    case SingleInstance::Claim::running:
        if (SingleInstance::handOver(urls, std::chrono::seconds(5), &error)) return 0;
        std::fprintf(stderr, "Talvane Phone is already running but did not take the request: %s\n",
                     error.toLocal8Bit().constData());
        return 1;
    case SingleInstance::Claim::failed:
        std::fprintf(stderr, "Talvane Phone cannot check for a running instance: %s\n", error.toLocal8Bit().constData());
        return 1;
    case SingleInstance::Claim::first:
        break;
    }

    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Talvane"));
    QApplication::setApplicationName(QStringLiteral("TalvanePhone"));
    QApplication::setApplicationDisplayName(QStringLiteral("Talvane Phone"));
    QApplication::setApplicationVersion(QStringLiteral(TALVANE_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("com.talvane.phone"));

    // Call control of the launch: the Kelvor engine's class, made on first use over the
    // hub's settings store (the pjproject engine is not part of this build).
    // The hub (and its settings store) is made later by the launch task, so the store reaches
    // the call control when the engine starts.
    SIPManager::setFactory(SIPEngine::kelvor, [] { return std::make_unique<KelvorManager>(nullptr); });
    SIPManager* sip = &SIPManager::shared();
    std::unique_ptr<SIPManagerCalls> calls = std::make_unique<SIPManagerCalls>(*sip);
    AppState::CallEngine steps = callcontrol::engineSteps(*sip);
    steps.initialize = [start = std::move(steps.initialize), sip] {
        SettingsManager* store = &AppState::shared().settingsManager();
        if (auto* kelvor = dynamic_cast<KelvorManager*>(sip)) kelvor->setSettings(store);
        sip->neighbours().settings = store;
        return start();
    };
    AppState::setLaunchCallEngine(std::move(steps));

    ShellWindows windows;
    windows.setCallControl(sip);

    // A floating pop-up for every incoming and outgoing call. The settings store is asked
    // for when a call appears, by which time the launch task has made it.
    FloatingCallWindowController popups(sip, [] { return &AppState::shared().settingsManager(); });
    popups.watchCalls();
    AppDelegate::Services services;
    services.calls = calls.get();
    services.dialAtOnce = [] { return QSettings().value(QStringLiteral("tvp_dialURLsAtOnce"), false).toBool(); };
    services.allowCommandApi = [] { return AppState::shared().settingsManager().uiSettings().allowCommandApi; };
    services.confirm = [&windows](const QString& question, std::function<void(bool)> answer) {
        windows.confirm(question, std::move(answer));
    };
    services.confirmProvision = [&windows](std::function<void(bool)> answer) { windows.confirmProvision(std::move(answer)); };
    services.showProvisionOutcome = [&windows](const QString& outcome, std::function<void()> done) {
        windows.showProvisionOutcome(outcome, std::move(done));
    };
    services.raiseWindow = [&windows] { windows.raiseMain(); };
    services.hideWindow = [&windows] { windows.hideMain(); };
    AppDelegate delegate(services);

    SingleInstance instance;
    if (!instance.listen(&error)) tvplog::line(QStringLiteral("[App] Later launches cannot reach this one: ") + error);
    QObject::connect(&instance, &SingleInstance::launched, &delegate, [&](const QStringList& given) {
        if (given.isEmpty()) windows.raiseMain();
        for (const QString& url : given) delegate.handleURL(url);
    });

    delegate.applicationDidFinishLaunching();
    windows.show(delegate);
    for (const QString& url : urls) delegate.handleURL(url);
    return app.exec();
}
