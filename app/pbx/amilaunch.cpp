/*
 * Builds the two callbacks the hub uses for its AMI client. The first makes the manager as the
 * hub's child, wires it to the hub and registers it as the shared one; the second looks that one
 * up, so it does nothing before the first has run.
 */
#include "pbx/amilaunch.hpp"

#include "pbx/amimanager.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

AppState::AMIClient launchAMIClient(std::shared_ptr<KelvorScheduler> clock) {
    AppState::AMIClient client;
    client.create = [clock](AppState& hub) {
        SettingsManager* store = &hub.settingsManager();
        AMIManager::Options options;
        options.clock = clock;
        // Starts from the store's current AMI settings and changes just the fingerprint, so the
        // other fields are written back as the store holds them.
        options.savePin = [store](const QString& fingerprint) {
            AMISettings ami = store->amiSettings();
            ami.trustedCertificateFingerprint = fingerprint;
            store->setAmiSettings(ami);
            (void)store->saveSettings();
        };
        auto* ami = new AMIManager(std::move(options), &hub);
        AMIManager::setShared(ami);
        QObject::connect(ami, &AMIManager::currentCallInfoChanged, &hub, [ami, &hub] {
            if (const auto& info = ami->currentCallInfo()) hub.handleAMICallInfo(*info);
        });
        hub.setAMICache([ami](const QString& id) { return ami->getAMICachedPBXData(id); });
    };
    client.connect = [](const AMISettings& settings) {
        if (AMIManager* ami = AMIManager::shared())
            ami->connectTo(settings, [](std::expected<void, AMIError> outcome) {
                if (!outcome) tvplog::line(QStringLiteral("[App] AMI connection failed: ") + outcome.error().message());
            });
    };
    return client;
}
