#pragma once
// The launch's CRM integrations as the hub makes them: every enabled one is activated at
// start (and again when the keyring gives the stored ones late), the rest lazily by the
// caller look-ups; the hub's look-ups ask the registry, and call events go to the live custom
// HTTP ones. The registry is IntegrationManager::shared() from then on.
#include "state/appstate.hpp"

AppState::CRMStart launchCRMRegistry();

class IntegrationManager;
// The event sender of the live custom HTTP integration of a configuration; none when it is not
// running. An event under way keeps its integration until its last attempt.
AppState::CustomApiSender liveCustomApiSender(IntegrationManager& registry, const QUuid& configId);
