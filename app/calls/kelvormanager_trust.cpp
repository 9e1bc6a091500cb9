// The TLS trust a user added on the network page, carried from the stored record to every
// stack the adapter makes. The platform's roots always stay: a CA certificate is trusted
// beside them, and a pinned certificate is trusted for the one server that shows it.
#include "calls/kelvormanager.hpp"

#include "binding/stack/stack.hpp"
#include "settings/log.hpp"
#include "settings/models/settingsrecords.hpp"
#include "settings/store/settingsmanager.hpp"

void KelvorManager::addTrust(const NetworkSettings& network, StackConfig& config) {
    config.tlsAuthority.clear();
    config.tlsPinDigest.clear();
    const QString pin = network.tlsPinnedCertificate.value_or(QString());
    const QString authority = network.tlsTrustedAuthority.value_or(QString());
    if (!pin.isEmpty()) {
        try {
            const auto digest = TLSTrust::pinDigest(pin.toStdString());
            config.tlsPinDigest.assign(digest.begin(), digest.end());
        } catch (const std::exception&) {
            tvplog::line(QStringLiteral("[Network] The pinned TLS certificate is not a SHA-256 fingerprint — not applied"));
        }
        return;
    }
    if (!authority.isEmpty()) {
        const QByteArray pem = authority.toUtf8();
        config.tlsAuthority.assign(pem.begin(), pem.end());
    }
}

void KelvorManager::followTrust() {
    disconnect(trustWatch);
    if (!settings) return;
    trustWatch = connect(settings, &SettingsManager::networkSettingsChanged, this, [this] {
        if (!isInitialized() || !settings) return;
        StackConfig trust;
        addTrust(settings->networkSettings(), trust);
        registrations.retrust(trust);
    });
}

void KelvorManager::addTrust(const StackConfig& config, KelvorStackOptions& options) {
    if (config.tlsPinDigest.size() == 32)
        options.tlsTrust = {TLSTrust::Kind::pinnedCertificate, config.tlsPinDigest};
    else if (!config.tlsAuthority.empty())
        options.tlsTrust = TLSTrust::privateAuthority(config.tlsAuthority);
    else
        options.tlsTrust = TLSTrust::platform();
}
