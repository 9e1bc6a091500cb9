#include "settings/store/defaultcallapp.hpp"

#include "defaultapp/schemehandlers.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QCoreApplication>

#include <memory>
#include <utility>
#include <vector>

namespace {

QString withoutDesktopSuffix(QString id) {
    if (id.endsWith(QStringLiteral(".desktop"))) id.chop(8);
    return id;
}

// Every scheme the application takes: the call schemes it claims as the default, and its own
// command and provisioning links, which must reach it through the same entry.
QStringList handledSchemes() {
    return DefaultCallAppManager::callSchemes() + QStringList{QStringLiteral("talvane"), QStringLiteral("talvane-phone")};
}
}  // namespace

const QStringList& DefaultCallAppManager::callSchemes() {
    static const QStringList schemes{QStringLiteral("tel"), QStringLiteral("callto"), QStringLiteral("sip")};
    return schemes;
}

QString DefaultCallAppManager::bundleIdentifier() { return QStringLiteral("com.talvane.phone"); }

platform::defaultapp::SchemeHandlers& DefaultCallAppManager::handlers() {
    static auto* registry = new platform::defaultapp::SchemeHandlers(bundleIdentifier() + QStringLiteral(".desktop"));
    return *registry;
}

namespace {

// One claim runs at a time, and it asks about one scheme at a time: each answer comes from a
// script of the desktop's that costs a good part of a second of CPU. A claim asked for while
// one runs joins it: the running one asks the same questions.
struct Claim {
    bool running = false;
    std::vector<std::function<void()>> finished;
};
Claim& claim() {
    static Claim running;
    return running;
}

void claimFrom(qsizetype index) {
    const QStringList& schemes = DefaultCallAppManager::callSchemes();
    if (index >= schemes.size()) {
        auto finished = std::exchange(claim().finished, {});
        claim().running = false;
        for (auto& done : finished) done();
        return;
    }
    const QString scheme = schemes[index];
    const auto next = [index] { claimFrom(index + 1); };
    auto& registry = DefaultCallAppManager::handlers();
    registry.queryDefault(scheme, [scheme, next, &registry](bool, QString handler, QString) {
        const QString current = withoutDesktopSuffix(handler);
        if (current.compare(DefaultCallAppManager::bundleIdentifier(), Qt::CaseInsensitive) == 0) {
            next();
            return;
        }
        tvplog::line(QStringLiteral("[DefaultCallApp] ") + scheme + QStringLiteral(": currently '") +
                     (current.isEmpty() ? QStringLiteral("none") : current) + QStringLiteral("' — reclaiming"));
        // The desktop entry that declares the schemes must exist before it can be the default.
        QString error;
        const QString exe = QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
        if (!registry.installDesktopEntry(QStringLiteral("Talvane Phone"), exe, handledSchemes(), &error)) {
            tvplog::line(QStringLiteral("[DefaultCallApp] Failed to set default for ") + scheme +
                         QStringLiteral(": ") + error);
            next();
            return;
        }
        registry.setDefault(scheme, [scheme, next](bool ok, QString why) {
            if (ok) tvplog::line(QStringLiteral("[DefaultCallApp] Now the default for ") + scheme + u':');
            else tvplog::line(QStringLiteral("[DefaultCallApp] Failed to set default for ") + scheme + QStringLiteral(": ") + why);
            next();
        });
    });
}

}  // namespace

void DefaultCallAppManager::reclaimNow(std::function<void()> finished) {
    if (finished) claim().finished.push_back(std::move(finished));
    if (std::exchange(claim().running, true)) return;
    claimFrom(0);
}

void DefaultCallAppManager::reclaimIfEnabled(const SettingsManager& settings, std::function<void()> finished) {
    if (settings.uiSettings().setAsDefaultCallApp) {
        reclaimNow(std::move(finished));
        return;
    }
    tvplog::line(QStringLiteral("[DefaultCallApp] Toggle OFF — not claiming tel/callto/sip"));
    if (finished) finished();
}
