// Talvane Phone's entry: one instance per user, then the application with its delegate, the
// tray menu and the main window.
#include "maintenance/feedbackmanager.hpp"
#include "maintenance/updater.hpp"
#include "settings/log.hpp"
#include "shell/application.hpp"
#include "shell/relaunchhelper.hpp"
#include "shell/scenegraph.hpp"
#include "shell/singleinstance.hpp"
#include "shell/termination.hpp"

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <signal.h>
#include <unistd.h>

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
    // The updater mode: replaces the installed application once this one has exited.
    if (argc > 1 && std::strcmp(argv[1], updater::modeArgument) == 0) {
        QStringList args;
        for (int i = 2; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
        return updater::run(args);
    }
    // The relaunch helper is this program too: it waits for the old process, then starts anew.
    if (const auto helper = relaunchhelper::runIfAsked(argc, argv)) return *helper;
    // Before any thread starts: termination signals are read from a signalfd, never handled
    // asynchronously, so every thread must have them blocked.
    TerminationSignals::blockEarly();

    QStringList urls;
    bool offscreen = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--offscreen") == 0) offscreen = true;
        else if (std::strcmp(argv[i], "--relaunch-after") == 0 && i + 1 < argc) {
            // A relaunch after a wipe: the ending copy still holds the instance; wait (at most
            // 30 s) for it to be gone so this launch is the first one.
            const long pid = std::strtol(argv[++i], nullptr, 10);
            for (int waited = 0; pid > 1 && ::kill(static_cast<pid_t>(pid), 0) == 0 && waited < 150; ++waited) ::usleep(200000);
        }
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
        if (SingleInstance::handOver(urls, SingleInstance::kHandOverWait, &error)) return 0;
        // A copy that crashed holds the lock until it is gone; the launch that follows the
        // crash is then the first one.
        if (SingleInstance::claim(&error) == SingleInstance::Claim::first) break;
        std::fprintf(stderr, "Talvane Phone is already running but did not take the request: %s\n",
                     error.toLocal8Bit().constData());
        return 1;
    case SingleInstance::Claim::failed:
        std::fprintf(stderr, "Talvane Phone cannot check for a running instance: %s\n", error.toLocal8Bit().constData());
        return 1;
    case SingleInstance::Claim::first:
        break;
    }

    // Qt's own messages are log lines like the others: escaped, cut and counted in the day's file.
    tvplog::captureQtMessages();
    scenegraph::prepareWindowSystem(scenegraph::hasGraphicsDevice());
    QApplication app(argc, argv);
    Application::nameProcess();
#ifdef TALVANE_PORTAL_TEST_URL
    // A build for the end-to-end tests: the portal is their stand-in, under their authority.
    FeedbackManager::shared().setPortal(QUrl(QStringLiteral(TALVANE_PORTAL_TEST_URL)),
                                        QSslCertificate::fromPath(QStringLiteral(TALVANE_PORTAL_TEST_CA)));
#endif
    tvplog::line(QStringLiteral("[App] Scene graph: ") + scenegraph::choose());
    scenegraph::paceFrames(app);

    int code = 0;
    {
        Application running(urls);
        code = app.exec();
    }
    // What the application handed to deleteLater on its way down (the CRM integrations'
    // network access among it) is deleted while the QApplication stands: a network access
    // manager left alive keeps its HTTP thread running into the process's exit handlers.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return code;
}
