// The adapter's side of command hooks and ringing: each call event it publishes runs the
// user's hook, and an incoming call rings until it is answered or any call ends.
#include "calls/kelvormanager.hpp"

#include "calls/ringtones.hpp"

#include <QPointer>

void KelvorManager::runCommandHook(CallHookEvent event, const ActiveCall& call, int duration) {
    // The launch's hooks unless a caller chose others (or none) first.
    if (!commandHooksChosen) {
        commandHooksChosen = true;
        if (!commandHooks) commandHooks = &CommandHookManager::shared();
    }
    if (!commandHooks) return;
    commandHooks->setSettingsStore(settings);
    commandHooks->executeHook(event, call, duration);
}

void KelvorManager::ring(bool on) {
    if (!ringtonesChosen) {
        ringtonesChosen = true;
        if (!ringtones) ringtones = &RingtoneManager::shared();
    }
    if (!ringtones) return;
    if (!on) {
        ringtones->stopRingtone();
        return;
    }
    // The ring follows the output device the user chose for calls.
    QPointer<KelvorManager> self(this);
    ringtones->outputName = [self] { return self ? self->selectedOutputDevice() : QString(); };
    ringtones->playRingtone();
}
