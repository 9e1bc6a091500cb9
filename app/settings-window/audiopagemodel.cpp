/*
 * Keeps a working copy of the audio settings and passes changes on to call control as they are
 * made. Devices are stored by name but selected by numeric id, so load() and each device list
 * change look the stored names up again. Picker choices and restored names go through the same
 * inputChosen(), outputChosen() and ringChosen(), which update the copy, store it and notify the
 * view. Codec edits work on a row list built from the engine's codecs and the stored order, and
 * are reduced to a list of enabled names. Ringtone edits bypass the working copy and go straight
 * to the ringtone manager.
 */
#include "settings-window/audiopagemodel.hpp"

#include "calls/ringtones.hpp"
#include "calls/sipmanager.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QTimer>

#include <cmath>

namespace {

// Index 0 of a picker is "System Default" (-1); then the devices in list order.
int indexOf(const QList<AudioDevice>& devices, int id) {
    // With device ids 4 and 7, id 7 gives index 2. An id no longer in the list shows as index 0.
    if (id < 0) return 0;
    for (int i = 0; i < devices.size(); ++i)
        if (devices[i].id == id) return i + 1;
    return 0;
}

// The inverse of indexOf(): with ids 4 and 7, index 2 gives 7. Index 0 and anything out of range
// give -1, the id for System Default.
int idAt(const QList<AudioDevice>& devices, int index) {
    return index >= 1 && index <= devices.size() ? devices[index - 1].id : -1;
}

QStringList namesOf(const QList<AudioDevice>& devices) {
    QStringList out{QStringLiteral("System Default")};
    for (const auto& d : devices) out.push_back(d.name);
    return out;
}

// Matching both ways lets a short stored name find a longer engine name and the reverse: "opus"
// matches "opus/48000/2". An empty name matches everything.
bool namesMatch(const QString& a, const QString& b) {
    const QString x = a.toLower(), y = b.toLower();
    return x.startsWith(y) || y.startsWith(x);
}

// Call control takes whole percents. The fraction is dropped, so 0.555 gives 55.
int percentOf(double volume) { return static_cast<int>(std::clamp(volume, 0.0, 1.0) * 100.0); }

}  // namespace

AudioPageModel::AudioPageModel(QObject* parent) : PageModel(parent) {
    // echoEditable() depends on the engine, so an engine change has to refresh the view.
    connect(this, &PageModel::engineChanged, this, &AudioPageModel::changed);
}

void AudioPageModel::servicesReady() {
    if (!sip()) return;
    // Unique connections keep a repeated call from running the handlers twice per signal.
    connect(sip(), &SIPManager::audioDevicesChanged, this, &AudioPageModel::deviceListChanged, Qt::UniqueConnection);
    connect(sip(), &SIPManager::dtmfMethodChanged, this, &AudioPageModel::dtmfChanged, Qt::UniqueConnection);
}

void AudioPageModel::deviceListChanged() {
    // The names are announced before the selections are restored, so the pickers already have the
    // new entries when an index moves.
    emit devicesChanged();
    tvplog::line(QStringLiteral(" [UI] Audio devices changed, restoring selections"));
    restoreDeviceSelections();
}

void AudioPageModel::load() {
    if (!settings()) return;
    tvplog::line(QStringLiteral(" [UI] AudioSettingsView appeared!"));
    const AudioSettings stored = settings()->audioSettings();
    // The previous copy tells which values differ. On the first load it holds the record's
    // defaults, so a stored value equal to its default is not sent to call control.
    const AudioSettings before = settings_;
    settings_ = stored;
    loaded_ = true;
    tvplog::line(QStringLiteral(" [UI] Loaded settings: input='") + settings_.inputDevice + QStringLiteral("' output='") +
                 settings_.outputDevice + u'\'');
    // Loading counts as a change: call control gets the stored levels.
    if (sip()) {
        if (stored.inputVolume != before.inputVolume) sip()->setInputVolume(percentOf(stored.inputVolume));
        if (stored.outputVolume != before.outputVolume) sip()->setOutputVolume(percentOf(stored.outputVolume));
        if (echoEditable() && stored.echoCancellation != before.echoCancellation)
            sip()->setEchoCancellation(stored.echoCancellation);
        sip()->refreshAudioDevices();
    }
    loadCodecRows();
    emit changed();
    // A second pass shortly after the refresh, for devices and codecs that were not available yet.
    // Codec rows already built are left alone. The timer is tied to this object and does not fire
    // once it is destroyed.
    QTimer::singleShot(100, this, [this] {
        restoreDeviceSelections();
        if (codecRows_.isEmpty()) loadCodecRows();
    });
}

void AudioPageModel::refreshDevices() {
    if (sip()) sip()->refreshAudioDevices();
}

// Selects the devices whose stored names are in the present list. A missing device leaves the
// selection and the stored name as they are, so it can be found again when the list next changes.
void AudioPageModel::restoreDeviceSelections() {
    if (!sip()) return;
    const auto devices = sip()->audioDevices();
    // A name counts only with channels in the wanted direction, since one name can be listed for
    // input and for output. The returned pointer points into the local copy of the list, which
    // stays unchanged while the choices below are applied.
    auto find = [&](const QString& name, bool input) -> const AudioDevice* {
        for (const auto& d : devices)
            if (d.name == name && (input ? d.inputChannels : d.outputChannels) > 0) return &d;
        return nullptr;
    };
    if (const auto* d = find(settings_.inputDevice, true)) {
        tvplog::line(QStringLiteral("[UI] Restored input device from settings: %1 (ID: %2)").arg(d->name).arg(d->id));
        inputChosen(d->id);
    } else {
        tvplog::line(QStringLiteral("[UI] Input device '%1' not found in %2 devices").arg(settings_.inputDevice).arg(devices.size()));
    }
    if (const auto* d = find(settings_.outputDevice, false)) {
        tvplog::line(QStringLiteral("[UI] Restored output device from settings: %1 (ID: %2)").arg(d->name).arg(d->id));
        outputChosen(d->id);
    } else {
        tvplog::line(QStringLiteral("[UI] Output device '%1' not found in %2 devices").arg(settings_.outputDevice).arg(devices.size()));
    }
    if (const auto* d = find(settings_.ringDevice, false)) {
        tvplog::line(QStringLiteral("[UI] Restored ring device from settings: %1 (ID: %2)").arg(d->name).arg(d->id));
        ringChosen(d->id);
    }
}

QStringList AudioPageModel::inputNames() const { return namesOf(sip() ? sip()->inputDevices() : QList<AudioDevice>{}); }
QStringList AudioPageModel::outputNames() const { return namesOf(sip() ? sip()->outputDevices() : QList<AudioDevice>{}); }
int AudioPageModel::inputIndex() const { return sip() ? indexOf(sip()->inputDevices(), selectedInputId_) : 0; }
int AudioPageModel::outputIndex() const { return sip() ? indexOf(sip()->outputDevices(), selectedOutputId_) : 0; }
// Ringing is playback, so the ring picker shares the output list and its indexes.
int AudioPageModel::ringIndex() const { return sip() ? indexOf(sip()->outputDevices(), selectedRingId_) : 0; }
void AudioPageModel::setInputIndex(int index) { if (sip()) inputChosen(idAt(sip()->inputDevices(), index)); }
void AudioPageModel::setOutputIndex(int index) { if (sip()) outputChosen(idAt(sip()->outputDevices(), index)); }
void AudioPageModel::setRingIndex(int index) { if (sip()) ringChosen(idAt(sip()->outputDevices(), index)); }

// Gives the name to store for an id. System Default and an id that is no longer listed both give
// "default".
QString AudioPageModel::nameOf(int id) const {
    if (id < 0 || !sip()) return QStringLiteral("default");
    for (const auto& d : sip()->audioDevices())
        if (d.id == id) return d.name;
    return QStringLiteral("default");
}

void AudioPageModel::inputChosen(int id) {
    // restoreDeviceSelections() comes through here on each device list change; without this check
    // it would reapply and store the same device every time.
    if (id == selectedInputId_) return;
    selectedInputId_ = id;
    tvplog::line(QStringLiteral("[UI] Input device picker changed to ID: %1").arg(id));
    settings_.inputDevice = nameOf(id);
    tvplog::line(QStringLiteral("[UI] Setting input device to: ") +
                 (id < 0 ? QStringLiteral("System Default") : settings_.inputDevice));
    // The id and the name are set by now: applyAudioDevices() reads the id, and the save that
    // follows stores the name.
    applyAudioDevices();
    autoSaveAudioSettings();
    emit changed();
}

void AudioPageModel::outputChosen(int id) {
    if (id == selectedOutputId_) return;
    selectedOutputId_ = id;
    tvplog::line(QStringLiteral("[UI] Output device picker changed to ID: %1").arg(id));
    settings_.outputDevice = nameOf(id);
    tvplog::line(QStringLiteral("[UI] Setting output device to: ") +
                 (id < 0 ? QStringLiteral("System Default") : settings_.outputDevice));
    // Call control takes both devices in one call, so the current input goes along with the new
    // output.
    applyAudioDevices();
    autoSaveAudioSettings();
    emit changed();
}

void AudioPageModel::ringChosen(int id) {
    if (id == selectedRingId_) return;
    selectedRingId_ = id;
    settings_.ringDevice = nameOf(id);
    autoSaveAudioSettings();  // the ring device is not handed to call control
    emit changed();
}

void AudioPageModel::applyAudioDevices() {
    if (!sip()) return;
    // System Default hands call control the first listed device of its kind.
    const auto inputs = sip()->inputDevices();
    const auto outputs = sip()->outputDevices();
    // With System Default chosen and inputs 3 and 5 listed, this gives 3. With no inputs listed it
    // gives 0. The output follows the same rule.
    const int input = selectedInputId_ >= 0 ? selectedInputId_ : inputs.isEmpty() ? 0 : inputs.first().id;
    const int output = selectedOutputId_ >= 0 ? selectedOutputId_ : outputs.isEmpty() ? 0 : outputs.first().id;
    tvplog::line(QStringLiteral("[UI] applyAudioDevices() - input:%1 output:%2").arg(input).arg(output));
    sip()->setAudioDevices(input, output);
}

void AudioPageModel::autoSaveAudioSettings() {
    if (!settings()) return;
    // The whole working copy is stored, so volume and echo edits made earlier are written along
    // with a device or codec choice.
    settings()->setAudioSettings(settings_);
    settings()->saveSettings();
    tvplog::line(QStringLiteral("[UI] Auto-saved audio settings: input='") + settings_.inputDevice +
                 QStringLiteral("' output='") + settings_.outputDevice + u'\'');
}

void AudioPageModel::saveRequested() {
    // Without the loaded_ check, a page that was not shown would replace the stored record with
    // defaults.
    if (!loaded_ || !settings()) return;
    settings()->setAudioSettings(settings_);
    settings()->saveSettings();
    ringtones()->saveSettings();
}

// Out-of-range input is clamped, so 1.3 counts as 1.0. The level is heard at once through call
// control, but nothing is stored here. The equality check keeps a view that writes the same value
// back from causing another change signal.
void AudioPageModel::setInputVolume(double v) {
    const float value = static_cast<float>(std::clamp(v, 0.0, 1.0));
    if (value == settings_.inputVolume) return;
    settings_.inputVolume = value;
    if (sip()) sip()->setInputVolume(percentOf(value));
    emit changed();
}

void AudioPageModel::setOutputVolume(double v) {
    const float value = static_cast<float>(std::clamp(v, 0.0, 1.0));
    if (value == settings_.outputVolume) return;
    settings_.outputVolume = value;
    if (sip()) sip()->setOutputVolume(percentOf(value));
    emit changed();
}

void AudioPageModel::setEchoCancellation(bool on) {
    // Refused while the engine does not let it be switched, so the stored choice stays untouched
    // under such an engine.
    if (!echoEditable() || on == settings_.echoCancellation) return;
    settings_.echoCancellation = on;
    if (sip()) sip()->setEchoCancellation(on);
    emit changed();
}

int AudioPageModel::dtmfIndex() const { return sip() && sip()->dtmfMethod() == SIPManager::DTMFMethod::sipInfo ? 1 : 0; }

// Does not notify by itself: dtmfChanged() follows from call control's own signal, connected in
// servicesReady(). The choice is not part of the working copy.
void AudioPageModel::setDtmfIndex(int index) {
    if (!sip() || index < 0 || index > 1) return;
    sip()->setDtmfMethod(index == 1 ? SIPManager::DTMFMethod::sipInfo : SIPManager::DTMFMethod::rfc2833);
}

// ---- codecs

QString AudioPageModel::codecDisplayName(const QString& codec) {
    // The first matching prefix wins, so longer entries must stand before the bare ones.
    // "speex/16000/1" gives "Speex (16 kHz)"; with "speex" listed first it would give plain
    // "Speex". A codec not in the table is shown under its engine name.
    static const std::pair<const char*, const char*> names[] = {
        {"opus", "Opus (48 kHz, HD)"},          {"g722", "G.722 (HD, 16 kHz)"},
        {"pcma", "G.711 A-law (PCMA)"},         {"pcmu", "G.711 µ-law (PCMU)"},
        {"g729", "G.729"},                      {"ilbc", "iLBC"},
        {"gsm", "GSM"},                         {"speex/8000", "Speex (8 kHz)"},
        {"speex/16000", "Speex (16 kHz)"},      {"speex/32000", "Speex (32 kHz)"},
        {"speex", "Speex"},                     {"g726", "G.726"},
        {"l16/16000", "Linear PCM (L16, 16 kHz)"}, {"l16/8000", "Linear PCM (L16, 8 kHz)"},
        {"l16", "Linear PCM (L16)"},
    };
    const QString lower = codec.toLower();
    for (const auto& [prefix, name] : names)
        if (lower.startsWith(QLatin1String(prefix))) return QString::fromUtf8(name);
    return codec;
}

// With opus, PCMU and PCMA available and "pcma", "g729", "opus" preferred, the rows are PCMA on,
// opus on, PCMU off. The stored "g729" gets no row because the engine does not offer it.
QList<AudioPageModel::CodecRow> AudioPageModel::codecRowsFor(const QStringList& available, const QStringList& preferred) {
    QList<CodecRow> rows;
    if (available.isEmpty()) return rows;
    auto has = [&](const QString& id) {
        return std::any_of(rows.begin(), rows.end(), [&](const CodecRow& r) { return r.id == id; });
    };
    for (const QString& stored : preferred) {
        for (const QString& engine : available) {
            if (!namesMatch(stored, engine)) continue;
            // Two stored names can match the same engine codec; the second adds no row.
            if (!has(engine)) rows.push_back({engine, true});
            // A stored name stands for the first engine codec it matches, so "speex" turns on one
            // Speex variant and not all of them.
            break;
        }
    }
    for (const QString& engine : available)
        if (!has(engine)) rows.push_back({engine, false});
    return rows;
}

// Without call control the list is empty, which is what makes the delayed step in load() try
// again. Building the rows stores nothing.
void AudioPageModel::loadCodecRows() {
    const QStringList available = sip() ? sip()->availableCodecs() : QStringList{};
    codecRows_ = codecRowsFor(available, settings_.preferredCodecs);
    emit codecsChanged();
}

QVariantList AudioPageModel::codecRowsVariant() const {
    QVariantList out;
    for (const auto& r : codecRows_)
        out.push_back(QVariantMap{{QStringLiteral("id"), r.id},
                                  {QStringLiteral("name"), codecDisplayName(r.id)},
                                  {QStringLiteral("enabled"), r.enabled}});
    return out;
}

// A row switched off keeps its place for now; the next rebuild moves it behind the enabled ones,
// since its position is not stored.
void AudioPageModel::setCodecEnabled(int index, bool on) {
    if (index < 0 || index >= codecRows_.size() || codecRows_[index].enabled == on) return;
    codecRows_[index].enabled = on;
    codecOrderChanged();
}

void AudioPageModel::moveCodec(int from, int to) {
    const int n = static_cast<int>(codecRows_.size());
    if (from < 0 || from >= n || to < 0 || to >= n || from == to) return;
    // The target is the row's final index: moving 0 to 2 in A, B, C gives B, C, A.
    codecRows_.move(from, to);
    codecOrderChanged();
}

// Takes the order from the enabled rows, stores it and applies it to call control. The names kept
// are the engine's full ones, so a short stored name is replaced by the full one after the first
// edit.
void AudioPageModel::codecOrderChanged() {
    QStringList order;
    for (const auto& r : codecRows_)
        if (r.enabled) order.push_back(r.id);
    settings_.preferredCodecs = order;
    autoSaveAudioSettings();
    if (sip()) sip()->applyCodecPriorities(order);
    emit codecsChanged();
}

// ---- ringtone

RingtoneManager* AudioPageModel::ringtones() const { return ringtones_ ? ringtones_.data() : &RingtoneManager::shared(); }

// Null goes back to the shared manager, and so does the destruction of the one set here.
void AudioPageModel::setRingtones(RingtoneManager* manager) {
    ringtones_ = manager;
    emit ringtoneChanged();
}

QStringList AudioPageModel::ringtoneNames() const {
    QStringList out;
    for (const auto& [type, name] : EnumTable<RingtoneType>::cases) out.push_back(QString::fromUtf8(name));
    return out;
}

// The enum value serves as the index, while setRingtoneIndex() uses the position in the table. The
// two agree as long as the values count up from 0 in table order.
int AudioPageModel::ringtoneIndex() const { return static_cast<int>(ringtones()->selectedRingtone()); }

void AudioPageModel::setRingtoneIndex(int index) {
    if (index < 0 || index >= static_cast<int>(EnumTable<RingtoneType>::cases.size())) return;
    const auto type = EnumTable<RingtoneType>::cases[static_cast<std::size_t>(index)].first;
    // Writing back the current choice must not play the sound again.
    if (type == ringtones()->selectedRingtone()) return;
    // Choosing a sound plays it once, so the user hears what the next call will ring with.
    ringtones()->setSelectedRingtone(type);
    ringtones()->previewRingtone(type);
    ringtones()->saveSettings();
    emit ringtoneChanged();
}

double AudioPageModel::ringtoneVolume() const { return ringtones()->volume(); }

void AudioPageModel::setRingtoneVolume(double volume) {
    const float value = static_cast<float>(std::clamp(volume, 0.0, 1.0));
    if (value == ringtones()->volume()) return;
    ringtones()->setVolume(value);
    // Stored on each change, without waiting for the window's save.
    ringtones()->saveSettings();
    emit ringtoneChanged();
}

bool AudioPageModel::previewEnabled() const { return ringtones()->selectedRingtone() != RingtoneType::none; }

void AudioPageModel::previewRingtone() {
    if (!previewEnabled()) return;
    ringtones()->previewRingtone(ringtones()->selectedRingtone());
}

bool AudioPageModel::echoRuns() const { return sip() && sip()->echoCancellationRuns(); }

#include "moc_audiopagemodel.cpp"
