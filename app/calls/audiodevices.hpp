#pragma once
// The machine's audio devices as the call control lists and picks them: read through our
// audio hardware layer (ALSA, or the virtual device table on machines without a sound card),
// ordered with the system default first, and the volume percentages the settings hold
// turned into the gains the engine takes.
#include "calls/sipmanager.hpp"

#include <QList>
#include <QString>

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

// One device of the system's list.
struct SystemAudioDevice {
    int id = 0;
    QString name;
    int inputChannels = 0;
    int outputChannels = 0;
    bool isDefaultInput = false;
    bool isDefaultOutput = false;
    bool isPresent = true;
    std::uint32_t transport = 0;
    bool operator==(const SystemAudioDevice&) const = default;
};

// The system's devices in its order; the error text when the list itself cannot be read.
// A device whose name cannot be read is listed without a name.
std::expected<std::vector<SystemAudioDevice>, QString> readSystemAudioDevices();

// The virtual and AirPlay devices' names of the system's list, which a first pick skips.
QStringList virtualAudioDeviceNames(const std::vector<SystemAudioDevice>& devices);

// The device with `defaultId` moved to the front, the others in their order; the list as it
// is without an id or when no device holds it.
QList<AudioDevice> defaultFirst(QList<AudioDevice> devices, std::optional<int> defaultId);

// The first device that is not a virtual or AirPlay one (a name of 63 characters or more may
// arrive cut short, so it is compared as a prefix); the first device when every one is;
// none for an empty list.
std::optional<AudioDevice> firstReal(const QList<AudioDevice>& devices, const QStringList& virtualNames);

// The linear gain of a volume percentage: 0 at or below 0, unity at 50, 4.0 at 100 and above.
double volumeGain(int percent);

// A linear gain in the engine's units (1/256 steps): negative or not a number gives 0, the
// rest rounds to the nearest step, bounded at 16.0.
std::uint32_t engineGainUnits(double gain);
