// The operations of KelvorManager that later work fills in (in-call control, transfers,
// recording, BLF, network recovery, audio devices and codecs). Until then each refuses or
// does nothing, so the application can start and register with the engine.
#include "calls/kelvormanager.hpp"

#include "binding/stack.hpp"

QStringList KelvorManager::availableCodecs() const { return {}; }
void KelvorManager::applyCodecPriorities(const QStringList&) {}
