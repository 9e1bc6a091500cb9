#include "pbx-crm/crmlaunch.hpp"

#include "pbx-crm/customapi.hpp"
#include "pbx-crm/integrationmanager.hpp"
#include "settings/store/settingsmanager.hpp"

AppState::CRMStart launchCRMRegistry() {
    return [](AppState& hub) {
        SettingsManager* store = &hub.settingsManager();
        auto* crm = new IntegrationManager({[store] { return store->integrations(); }, {}, {}}, &hub);
        IntegrationManager::setShared(crm);
        hub.setCRMLookup([crm](const QString& number, std::function<void(CRMLookupOutcome)> done) {
            crm->lookupCaller(number, std::move(done));
        });
        hub.setCustomApiIntegrations([crm](const QUuid& id) -> AppState::CustomApiSender {
            const auto live = crm->activeIntegrations().value(id);
            if (!std::dynamic_pointer_cast<CustomAPIIntegration>(live)) return {};
            return [api = std::weak_ptr(std::static_pointer_cast<CustomAPIIntegration>(live))](const CustomApiEvent& event,
                                                                                               std::function<void()> finished) {
                if (const auto held = api.lock()) held->sendEvent(event, std::move(finished));
                else finished();
            };
        });
        const auto activate = [store, crm] {
            const auto active = crm->activeIntegrations();
            for (const IntegrationConfig& config : store->integrations())
                if (!active.contains(config.id)) crm->initializeIntegration(config);
        };
        activate();
        QObject::connect(store, &SettingsManager::integrationsLoadedLate, crm, activate);
    };
}
