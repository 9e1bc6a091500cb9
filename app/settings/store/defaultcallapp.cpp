#include "settings/store/defaultcallapp.hpp"

#include "defaultapp/schemehandlers.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QCoreApplication>

#include <memory>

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

void DefaultCallAppManager::reclaimNow(std::function<void()> finished) {
    auto& registry = handlers();
    auto remaining = std::make_shared<int>(static_cast<int>(callSchemes().size()));
    auto done = std::make_shared<std::function<void()>>(std::move(finished));
    auto oneDone = [remaining, done] {
        if (--*remaining == 0 && *done) (*done)();
    };
    for (const QString& scheme : callSchemes()) {
        registry.queryDefault(scheme, [scheme, oneDone, &registry](bool, QString handler, QString) {
            const QString current = withoutDesktopSuffix(handler);
            if (current.compare(bundleIdentifier(), Qt::CaseInsensitive) == 0) {
                oneDone();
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
                oneDone();
                return;
            }
            registry.setDefault(scheme, [scheme, oneDone](bool ok, QString why) {
                if (ok) tvplog::line(QStringLiteral("[DefaultCallApp] Now the default for ") + scheme + u':');
                else tvplog::line(QStringLiteral("[DefaultCallApp] Failed to set default for ") + scheme + QStringLiteral(": ") + why);
                oneDone();
            });
        });
    }
}

void DefaultCallAppManager::reclaimIfEnabled(const SettingsManager& settings, std::function<void()> finished) {
    if (settings.uiSettings().setAsDefaultCallApp) {
        reclaimNow(std::move(finished));
        return;
    }
    tvplog::line(QStringLiteral("[DefaultCallApp] Toggle OFF — not claiming tel/callto/sip"));
    if (finished) finished();
}
