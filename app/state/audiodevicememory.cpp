/*
 * Puts the saved microphone, speaker and volumes into effect on the call control. Saved devices
 * are found by name in a freshly read list, and the ids found there are what is applied; a name
 * that is missing falls back to the first real device of that direction. Volumes are stored as
 * fractions and applied as whole percentages.
 */
#include "state/audiodevicememory.hpp"

#include "calls/audiodevices.hpp"
#include "calls/sipmanager.hpp"
#include "settings/log.hpp"
#include "settings/models/settingsrecords.hpp"

#include <cmath>

namespace audiodevicememory {

// The fraction is cut, not rounded: 0.5 gives 50, 0.999 gives 99, 1.7 gives 100 and -0.2 gives 0.
// Infinity gives 0 rather than 100, because the finite check comes first.
int volumePercent(float fraction) {
    const float percent = fraction * 100.0f;
    // Clamped to what the call control accepts: a corrupted file must not turn into an
    // undefined conversion or a deafening gain.
    if (!std::isfinite(percent) || percent <= 0.0f) return 0;
    if (percent >= 100.0f) return 100;
    return static_cast<int>(percent);
}

namespace {

// Wording for the log only; the `output` flag of pick decides which channels count.
struct Direction {
    const char* word;   // "input" / "output"
    const char* title;  // "Input" / "Output"
};

int pick(const QString& saved, const QList<AudioDevice>& all, const std::optional<AudioDevice>& fallback, bool output,
         const Direction& d) {
    // With no fallback device the id handed on is 0.
    const int fallbackId = fallback ? fallback->id : 0;
    const QString word = QLatin1String(d.word);
    if (saved == QLatin1String("default")) {
        tvplog::line(QStringLiteral("[AudioRestore] ") + QLatin1String(d.title) + QStringLiteral(" device is 'default' — using first ") +
                     word + QStringLiteral(" device (ID: ") + QString::number(fallbackId) + QLatin1Char(')'));
        return fallbackId;
    }
    for (const AudioDevice& device : all) {
        // The name alone is not enough, as one name can be listed once per direction. With a
        // "Headset" of 1 input and 0 output channels followed by a "Headset" of 0 and 2, the
        // output search skips the first and takes the second.
        if (device.name != saved || (output ? device.outputChannels : device.inputChannels) <= 0) continue;
        tvplog::line(QStringLiteral("Found saved ") + word + QStringLiteral(" device: ") + device.name + QStringLiteral(" (ID: ") +
                     QString::number(device.id) + QLatin1Char(')'));
        return device.id;
    }
    // The saved name is left untouched, so a device that was only unplugged is found again at a
    // later run.
    tvplog::line(QStringLiteral(" Saved ") + word + QStringLiteral(" device '") + saved + QStringLiteral("' not found — using default (ID: ") +
                 QString::number(fallbackId) + QLatin1Char(')'));
    return fallbackId;
}

}  // namespace

void applySavedAudioDevices(SIPManager& sip, const AudioSettings& saved, const QStringList& virtualNames) {
    tvplog::line(QStringLiteral("[AudioRestore] Checking saved settings: input='") + saved.inputDevice + QStringLiteral("' output='") +
                 saved.outputDevice + QLatin1Char('\''));
    // The refresh must come before the lists are read, or the ids could belong to an outdated
    // list.
    sip.refreshAudioDevices();
    const auto fallbackIn = firstReal(sip.inputDevices(), virtualNames);
    const auto fallbackOut = firstReal(sip.outputDevices(), virtualNames);
    // Saved names are searched in the whole list, without regard to virtualNames: a virtual device
    // is kept from being the fallback, not from being chosen by name.
    const QList<AudioDevice> all = sip.audioDevices();
    const int input = pick(saved.inputDevice, all, fallbackIn, false, {"input", "Input"});
    const int output = pick(saved.outputDevice, all, fallbackOut, true, {"output", "Output"});
    tvplog::line(QStringLiteral("[AudioRestore] Applying devices: input=") + QString::number(input) + QStringLiteral(" output=") +
                 QString::number(output));
    sip.setAudioDevices(input, output);
    const int inPercent = volumePercent(saved.inputVolume);
    const int outPercent = volumePercent(saved.outputVolume);
    sip.setInputVolume(inPercent);
    sip.setOutputVolume(outPercent);
    tvplog::line(QStringLiteral("[AudioRestore] Volume applied: input=") + QString::number(inPercent) + QStringLiteral("% output=") +
                 QString::number(outPercent) + QStringLiteral("%"));
}

}  // namespace audiodevicememory
