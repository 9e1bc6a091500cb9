#pragma once
// The user's saved microphone, speaker and call volumes put into effect on the call control:
// the settings keep devices by name ("default" for the first usable one), the call control
// selects them by id, so the names are looked up in the current device list, falling back to
// the first real device when a name is "default" or no longer present.
#include <QStringList>

class SIPManager;
struct AudioSettings;

namespace audiodevicememory {

// `virtualNames` are the system's virtual and AirPlay devices, which the fallback skips.
void applySavedAudioDevices(SIPManager& sip, const AudioSettings& saved, const QStringList& virtualNames);

// A stored volume fraction as the whole percentage the call control takes (truncated);
// a value outside the data model (not finite, beyond 0..100 %) is clamped to 0..100.
int volumePercent(float fraction);

}  // namespace audiodevicememory
