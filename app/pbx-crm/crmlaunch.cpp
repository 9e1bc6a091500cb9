#include "pbx-crm/crmlaunch.hpp"

#include "pbx-crm/customapi.hpp"
#include "pbx-crm/integrationmanager.hpp"
#include "settings/store/settingsmanager.hpp"

AppState::CustomApiSender liveCustomApiSender(IntegrationManager& registry, const QUuid& configId) {
    const auto live = std::dynamic_pointer_cast<CustomAPIIntegration>(registry.activeIntegrations().value(configId));
    if (!live) return {};
    return [api = std::weak_ptr(live)](const CustomApiEvent& event, std::function<void()> finished) {
        // Held strongly from here to the last attempt, even if the integration is replaced
        // meanwhile (its settings saved again).
        if (const auto held = api.lock())
            held->sendEvent(event, [held, finished = std::move(finished)] { finished(); });
        else
            finished();
    };
}

AppState::CRMStart launchCRMRegistry() {
    return [](AppState& hub) {
        SettingsManager* store = &hub.settingsManager();
        auto* crm = new IntegrationManager({[store] { return store->integrations(); }, {}, {}, {}}, &hub);
        IntegrationManager::setShared(crm);
        hub.setCRMLookupWithPartials([crm](const QString& number, std::function<void(const CRMAnswers&)> partial,
                                           std::function<void(CRMLookupOutcome)> done) {
            crm->lookupCaller(number, std::move(done), std::move(partial));
        });
        hub.setCustomApiIntegrations([crm](const QUuid& id) { return liveCustomApiSender(*crm, id); });
        const auto activate = [store, crm] {
            const auto active = crm->activeIntegrations();
            for (const IntegrationConfig& config : store->integrations())
                if (!active.contains(config.id)) crm->initializeIntegration(config);
        };
        activate();
        QObject::connect(store, &SettingsManager::integrationsLoadedLate, crm, activate);
    };
}
