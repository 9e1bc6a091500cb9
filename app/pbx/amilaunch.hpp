#pragma once
// The launch's AMI client as the hub makes it: the call details it publishes go to the hub's
// application data (and from there to the pop-ups), its channel cache answers the relay's
// questions, and a certificate trusted on first use is saved with the settings.
#include "state/appstate.hpp"

#include <memory>

class KelvorScheduler;

// `clock` drives the client's waits (the system's when empty).
AppState::AMIClient launchAMIClient(std::shared_ptr<KelvorScheduler> clock = {});
