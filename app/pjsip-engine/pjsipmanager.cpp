// PJSIPManager: construction, the bridge's callbacks and their hop to the main thread,
// engine start and stop, audio devices and codecs.
#include "pjsipmanager.hpp"

#include "audio/audio.hpp"
#include "calls/commandhooks.hpp"
#include "settings/log.hpp"
#include "settings/store/settingsmanager.hpp"

#include <QCoreApplication>
#include <QPointer>

#include <mutex>

#include <netdb.h>
#include <sys/socket.h>

namespace {

// The one adapter the bridge's callbacks reach. The lock makes a post and the adapter's
// end exclusive: a post made under it reaches a live object, and Qt drops posts whose
// receiver is gone.
std::mutex instanceLock;
// Read and written only under instanceLock. The constructor sets it and the destructor clears it;
// null means that events are dropped.
PJSIPManager* instance = nullptr;

// Carries one event from whatever thread the bridge or the audio layer calls on to the adapter's
// own thread. The work must own all its data, because it runs after the callback has returned, and
// must be callable as const, because the posted lambda is not mutable.
template <class Work>
void postToInstance(Work work) {
    // Held until the event is queued, which keeps the destructor from finishing in between. The
    // work itself runs later from the event loop, without the lock, so it may take as long as it
    // needs.
    std::lock_guard guard(instanceLock);
    if (!instance) return;
    PJSIPManager* target = instance;
    // The target is also the context object of the call: Qt runs the lambda on that object's
    // thread and discards it if the object is destroyed first, so the raw pointer captured here is
    // not used after its end.
    QMetaObject::invokeMethod(target, [target, work = std::move(work)] { work(*target); }, Qt::QueuedConnection);
}

// A bridge text copied now (it lives only during the callback); empty when null.
QString copied(const char* text) { return text ? QString::fromUtf8(text) : QString(); }

// Returns the numeric IPv4 addresses of a host, or an empty list when the look-up fails. It blocks
// until the resolver answers.
std::vector<std::string> systemResolveIPv4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type and protocol keeps the resolver from listing the same address once
    // per type.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* answer = nullptr;
    std::vector<std::string> out;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &answer) != 0 || !answer) return out;
    for (addrinfo* a = answer; a; a = a->ai_next) {
        if (!a->ai_addr) continue;
        char text[NI_MAXHOST] = {};
        // NI_NUMERICHOST formats the address as dotted digits and avoids a reverse name look-up;
        // an entry that can't be formatted is left out.
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 && text[0])
            out.emplace_back(text);
    }
    // The result list belongs to this function once the look-up has succeeded; the texts were
    // copied out, so it can go.
    freeaddrinfo(answer);
    return out;
}

namespace pa = platform::audio;

constexpr std::uint32_t watchedAudioSelectors[] = {pa::kDevices, pa::kDefaultInputDevice, pa::kDefaultOutputDevice};

// Adding and removing a listener both build their address here, so that a removal names exactly
// what was registered.
pa::PropertyAddress watchedAddress(std::uint32_t selector) { return {selector, pa::kScopeGlobal, pa::kElementMain}; }

// Runs on the audio layer's notification thread, which may still call it after its removal:
// it reaches the adapter only through the instance lock, never through its client pointer.
pa::Status systemAudioDevicesChanged(pa::ObjectId, std::uint32_t, const pa::PropertyAddress*, void*) {
    postToInstance([](PJSIPManager& m) { m.handleAudioDeviceChange(); });
    return pa::kNoError;
}

// Log form of a device list: devices 0 "Mic" and 2 "Desk" become ["[0] Mic", "[2] Desk"].
QString deviceList(const QList<AudioDevice>& devices) {
    QStringList entries;
    for (const auto& d : devices) entries << u'"' + QStringLiteral("[%1] ").arg(d.id) + d.name + u'"';
    return u'[' + entries.join(QStringLiteral(", ")) + u']';
}

}  // namespace

PJSIPEnvironment PJSIPEnvironment::system() {
    PJSIPEnvironment env;
    env.scheduler = KelvorScheduler::system();
    env.now = [] { return QDateTime::currentDateTime(); };
    env.resolveHostIPv4 = &systemResolveIPv4;
    // Read once, here, and kept by the adapter, so the application has to set its version before
    // the adapter is built. When it is empty, initialize names 0.0.0 instead.
    env.version = QCoreApplication::applicationVersion();
    return env;
}

PJSIPManager::PJSIPManager(SettingsManager* store, PJSIPEnvironment env, QObject* parent)
    : SIPManager(parent), environment(std::move(env)) {
    settings = store;
    // A caller may fill in only part of the environment, as a test does with its own clock; each
    // empty member gets the system's version, so the rest of the class can use all three without a
    // check.
    if (!environment.scheduler) environment.scheduler = KelvorScheduler::system();
    if (!environment.now) environment.now = [] { return QDateTime::currentDateTime(); };
    if (!environment.resolveHostIPv4) environment.resolveHostIPv4 = &systemResolveIPv4;
    {
        // Set before the callbacks are registered below, so that an event arriving at once already
        // finds its receiver.
        std::lock_guard guard(instanceLock);
        instance = this;
    }
    pjsip_bridge_set_registration_callback(&PJSIPManager::bridgeRegistration);
    pjsip_bridge_set_call_state_callback(&PJSIPManager::bridgeCallState);
    pjsip_bridge_set_incoming_call_callback(&PJSIPManager::bridgeIncomingCall);
    pjsip_bridge_set_blf_callback(&PJSIPManager::bridgeBLF);
}

PJSIPManager::~PJSIPManager() {
    {
        // Comes first in the teardown: it waits for a callback that is in the middle of posting,
        // and later ones find null and drop their event.
        std::lock_guard guard(instanceLock);
        // Another adapter built in the meantime has taken the pointer over and must keep receiving
        // events.
        if (instance == this) instance = nullptr;
    }
    removeAudioDeviceListeners();
    if (audioHotplugDebounceTask) audioHotplugDebounceTask->cancel();
    if (callTimer) callTimer->cancel();
    // The engine does not outlive its adapter: stopping it also wipes the passwords it holds.
    if (isInitialized()) pjsip_bridge_shutdown();
}

// ---- the bridge's callbacks (any thread)

void PJSIPManager::bridgeRegistration(int32_t accountId, int32_t code, const char* reason) {
    // The text is copied while the capture is built, still on the calling thread; inside the
    // posted work the bridge's pointer may already be invalid.
    postToInstance([accountId, code, text = copied(reason)](PJSIPManager& m) {
        m.handleRegistrationState(accountId, code, text);
    });
}

void PJSIPManager::bridgeCallState(int32_t callId, int32_t state, const char* stateText, int32_t lastStatus,
                               const char* lastReason) {
    postToInstance([callId, state, text = copied(stateText), lastStatus, reason = copied(lastReason)](PJSIPManager& m) {
        m.handleCallState(callId, state, text, lastStatus, reason);
    });
}

void PJSIPManager::bridgeIncomingCall(int32_t callId, int32_t accountId, const char* uri, const char* name,
                                  const char* paiUri, const char* paiName, const char* diversion) {
    postToInstance([callId, accountId, uri = copied(uri), name = copied(name), paiUri = copied(paiUri),
                    paiName = copied(paiName), diversion = copied(diversion)](PJSIPManager& m) {
        m.handleIncomingCall(callId, accountId, uri, name, paiUri, paiName, diversion);
    });
}

void PJSIPManager::bridgeBLF(const char* buddyUri, int32_t state) {
    // Without a URI there is nothing to match the state to, so the event is dropped rather than
    // posted with an empty name.
    if (!buddyUri) return;
    postToInstance([uri = copied(buddyUri), state](PJSIPManager& m) { m.handleBLFState(uri, state); });
}

// ---- engine start and stop

SIPResult<> PJSIPManager::initialize() {
    // A second call succeeds without doing anything, so changed network settings take effect only
    // after a shutdown and a new start.
    if (isInitialized()) return {};
    const NetworkSettings network = settings ? settings->networkSettings() : NetworkSettings{};

    // Value initialisation zeroes the structure, so the STUN server stays null and STUN off unless
    // both are set below.
    PJNetworkConfig config{};
    config.local_sip_port = network.localSipPort;
    config.rtp_port_min = network.rtpPortMin;
    config.rtp_port_max = network.rtpPortMax;
    config.keep_alive_interval = network.keepAliveInterval;
    config.ice_enabled = network.iceEnabled ? 1 : 0;
    config.enable_rport = network.enableRport ? 1 : 0;
    config.tls_verify = network.tlsVerifyCertificate ? 1 : 0;
    // A named local, because the config stores only a pointer into it: the bytes must live until
    // the bridge has read them.
    const QByteArray stun = network.stunServer.toUtf8();
    // The switch alone is not enough; with an empty server name STUN counts as off, both for the
    // engine and in the summary.
    const bool useStun = network.stunEnabled && !network.stunServer.isEmpty();
    if (useStun) {
        config.stun_server = stun.constData();
        config.stun_enabled = true;
    }
    pjsip_bridge_configure_network(&config);

    const auto flag = [](bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); };
    // Gives, for instance, "ICE=false STUN=off rport=true localPort=5060 rtpRange=10000-10100".
    // The arg calls bind to the last literal alone, so a percent sign in the server name can't be
    // taken for a placeholder.
    effectiveNatConfig = QStringLiteral("ICE=") + flag(network.iceEnabled) + QStringLiteral(" STUN=") +
                         (useStun ? network.stunServer : QStringLiteral("off")) + QStringLiteral(" rport=") +
                         flag(network.enableRport) + QStringLiteral(" localPort=%1 rtpRange=%2-%3")
                                                         .arg(network.localSipPort)
                                                         .arg(network.rtpPortMin)
                                                         .arg(network.rtpPortMax);
    tvplog::line(QStringLiteral("[Network] Effective NAT config: ") + effectiveNatConfig);

    const QByteArray agent =
        (QStringLiteral("TalvanePhone/") + (environment.version.isEmpty() ? QStringLiteral("0.0.0") : environment.version))
            .toUtf8();
    pjsip_bridge_set_user_agent(agent.constData());

    if (pjsip_bridge_init() != 0) {
        // Copied at once, since the bridge may overwrite its error text on the next failure. The
        // initialised flag is still unset here, so a later call can try again.
        const QString why = copied(pjsip_bridge_get_error());
        setCurrentError(QStringLiteral("PJSIP init failed: ") + why);
        tvplog::line(QStringLiteral("PJSIP init failed: ") + why);
        return std::unexpected(SIPError::notInitialized());
    }
    // Must come before the steps below: refreshAudioDevices and applyCodecPriorities return at
    // once while the flag is unset.
    setIsInitialized(true);
    refreshAudioDevices();
    installAudioDeviceListeners();
    // Codec priorities can be set only now that the engine can list its codecs. Without a settings
    // store they stay as the engine has them.
    if (settings) applyCodecPriorities(settings->audioSettings().preferredCodecs);
    pjsip_bridge_set_sip_trace(settings && settings->uiSettings().logLevel == LogLevel::trace ? 1 : 0);
    tvplog::line(QStringLiteral("PJSIP initialized successfully"));
    return {};
}

// The order matters: the device listeners and the waiting refresh go first, then the calls are
// hung up while the engine still runs, and only then does the engine stop. Without a running
// engine the call and account state is left as it is.
void PJSIPManager::shutdown() {
    tvplog::line(QStringLiteral("[SIPManager] Shutdown - hanging up all calls first"));
    removeAudioDeviceListeners();
    if (audioHotplugDebounceTask) audioHotplugDebounceTask->cancel();
    audioHotplugDebounceTask.reset();
    tvplog::line(QStringLiteral("[Audio] Audio device listeners removed"));
    (void)hangupAll();
    stopCallTimer();
    if (isInitialized()) {
        pjsip_bridge_shutdown();
        setIsInitialized(false);
        // The map holds engine indices, which mean nothing once the engine has stopped; accounts
        // must be registered anew after the next start.
        accounts.clear();
        setActiveCalls({});
        setCurrentCall(std::nullopt);
        setIncomingCall(std::nullopt);
    }
    tvplog::line(QStringLiteral("[SIPManager] Shutdown complete"));
}

void PJSIPManager::setSipTrace(bool on) { pjsip_bridge_set_sip_trace(on ? 1 : 0); }

// ---- audio devices and codecs

void PJSIPManager::refreshAudioDevices() {
    if (!isInitialized()) return;
    if (!activeCalls().isEmpty()) {
        tvplog::line(QStringLiteral(
            "[Audio] Skipping pjmedia_aud_dev_refresh — call in progress (would invalidate live snd_port)"));
        // Remembers that the engine's own list was not renewed. The code below still reads the
        // list as it stands, so the adapter has devices to show during the call.
        pendingAudioHotplugRefresh = true;
    } else {
        pjsip_bridge_refresh_audio_devices();
    }
    // Read after the refresh, because a refresh can change both the number of devices and their
    // indices.
    const int count = pjsip_bridge_get_audio_device_count();
    tvplog::line(QStringLiteral("[Audio] Enumerating %1 PJSIP audio devices:").arg(count));
    QList<AudioDevice> kept;
    QStringList dropped;
    for (int i = 0; i < count; ++i) {
        AudioDevice d;
        // The id is the engine's index, not the position in the kept list. If index 1 of three has
        // no channels, the kept devices have the ids 0 and 2, and setAudioDevices can pass them
        // back unchanged.
        d.id = i;
        d.name = copied(pjsip_bridge_get_audio_device_name(i));
        d.inputChannels = pjsip_bridge_get_audio_device_input_count(i);
        d.outputChannels = pjsip_bridge_get_audio_device_output_count(i);
        tvplog::line(QStringLiteral("   [%1] ").arg(i) + escapedForLog(d.name) +
                     QStringLiteral(" (in:%1 out:%2)").arg(d.inputChannels).arg(d.outputChannels));
        // A device with neither inputs nor outputs can't be chosen for anything; it is kept out of
        // the list and only logged.
        if (d.inputChannels > 0 || d.outputChannels > 0)
            kept << d;
        else
            dropped << QStringLiteral("[%1] ").arg(i) + escapedForLog(d.name);
    }
    if (!dropped.isEmpty())
        tvplog::line(QStringLiteral("[Audio] Filtered out %1 dead device(s) (0 in + 0 out): ").arg(dropped.size()) +
                     dropped.join(QStringLiteral(", ")));
    setAudioDeviceList(kept);
    tvplog::line(QStringLiteral("[Audio] Input devices: ") + escapedForLog(deviceList(inputDevices())));
    tvplog::line(QStringLiteral("[Audio] Output devices: ") + escapedForLog(deviceList(outputDevices())));
}

void PJSIPManager::installAudioDeviceListeners() {
    // Guards against a second registration, after which one change would be reported twice.
    if (audioDeviceListenerInstalled) return;
    for (const std::uint32_t selector : watchedAudioSelectors) {
        const pa::Status status =
            pa::add_property_listener(pa::kSystemObject, watchedAddress(selector), &systemAudioDevicesChanged, this);
        if (status != pa::kNoError) {
            tvplog::line(QStringLiteral(" [Audio] Failed to install CoreAudio listener for selector %1: %2")
                             .arg(selector)
                             .arg(status));
            // One refused selector does not stop the others; only those that were accepted are
            // recorded, and only those are removed later.
            continue;
        }
        audioListenerRegistrations.push_back(selector);
    }
    // If all were refused the flag stays unset, so the next start tries again.
    if (audioListenerRegistrations.empty()) return;
    audioDeviceListenerInstalled = true;
    tvplog::line(QStringLiteral("[Audio] CoreAudio device change listeners installed (devices + default in/out)"));
}

void PJSIPManager::removeAudioDeviceListeners() {
    for (const std::uint32_t selector : audioListenerRegistrations)
        (void)pa::remove_property_listener(pa::kSystemObject, watchedAddress(selector), &systemAudioDevicesChanged, this);
    // Makes a second removal do nothing, as when the destructor runs after shutdown.
    audioListenerRegistrations.clear();
    audioDeviceListenerInstalled = false;
}

// Each event cancels the waiting reaction and starts the 1.5 s anew: changes at 0, 0.4 and 1.0 s
// lead to a single refresh at 2.5 s.
void PJSIPManager::handleAudioDeviceChange() {
    if (audioHotplugDebounceTask) audioHotplugDebounceTask->cancel();
    // Turns null when the adapter is destroyed, so a task that still fires afterwards returns
    // without touching it.
    QPointer<PJSIPManager> self(this);
    audioHotplugDebounceTask = environment.scheduler->after(audioHotplugDebounce, [self] {
        if (!self) return;
        self->audioHotplugDebounceTask.reset();
        // Checked when the wait ends, not when the event came, because the engine may have stopped
        // in between.
        if (!self->isInitialized() || pjsip_bridge_is_running() != 1) {
            tvplog::line(QStringLiteral("[Audio] Device change ignored — PJSUA not running yet"));
            return;
        }
        const bool calls = !self->activeCalls().isEmpty();
        tvplog::line(QStringLiteral("[Audio] Device change detected (active call: ") +
                     (calls ? QStringLiteral("true") : QStringLiteral("false")) + u')');
        if (calls) {
            self->pendingAudioHotplugRefresh = true;
            tvplog::line(QStringLiteral(
                "[Audio] Active call — leaving the live audio binding alone (manual switch from Settings still works)"));
            return;
        }
        // The list is renewed before the saved choice is applied, since a hotplug can shift the
        // indices by which devices are set.
        self->refreshAudioDevices();
        if (self->applySavedAudioDevices) self->applySavedAudioDevices();
        tvplog::line(QStringLiteral("[Audio] Audio devices refreshed after hotplug event"));
    });
}

void PJSIPManager::setAudioDevices(int input, int output) {
    if (!isInitialized() || pjsip_bridge_is_running() != 1) {
        tvplog::line(QStringLiteral("[Audio] setAudioDevices skipped — PJSUA not running"));
        return;
    }
    tvplog::line(QStringLiteral("[Audio] Setting devices - input:%1, output:%2").arg(input).arg(output));
    // The engine decides first. If it refuses, the selected names stay as they were and go on
    // describing the devices in use before.
    if (pjsip_bridge_set_audio_devices(input, output) != 0) {
        tvplog::line(QStringLiteral("[Audio] Failed to set devices: ") + copied(pjsip_bridge_get_error()));
        return;
    }
    tvplog::line(QStringLiteral("[Audio] Devices set successfully"));
    // Turns the ids back into names for the selection. An id that is not in the list leaves its
    // name unchanged, and the two checks are separate because one device can serve both
    // directions.
    for (const auto& d : audioDevices()) {
        if (d.id == input) {
            setSelectedInputDevice(d.name);
            tvplog::line(QStringLiteral("   Input: ") + escapedForLog(d.name));
        }
        if (d.id == output) {
            setSelectedOutputDevice(d.name);
            tvplog::line(QStringLiteral("   Output: ") + escapedForLog(d.name));
        }
    }
}

// Values outside the range are pulled to its ends: 130 becomes 100 and -5 becomes 0.
void PJSIPManager::setInputVolume(int percent) { pjsip_bridge_set_input_volume(std::clamp(percent, 0, 100)); }
void PJSIPManager::setOutputVolume(int percent) { pjsip_bridge_set_output_volume(std::clamp(percent, 0, 100)); }

void PJSIPManager::setEchoCancellation(bool on) {
    // Kept here as well, because echoCancellationRuns answers from this field and does not ask the
    // bridge.
    echoCancellation = on;
    pjsip_bridge_set_echo_cancellation(on ? 1 : 0);
}

QStringList PJSIPManager::availableCodecs() const {
    QStringList out;
    if (!isInitialized()) return out;
    const int count = pjsip_bridge_get_codec_count();
    for (int i = 0; i < count; ++i)
        if (const QString id = copied(pjsip_bridge_get_codec_id(i)); !id.isEmpty()) out << id;
    return out;
}

// The first matching entry decides. For "PCMA/8000/1" and the list "opus", "PCMA" the match is at
// position 1, so the result is 253. An entry that is skipped still counts as a position.
int PJSIPManager::codecPriority(const QString& codecId, const QStringList& preferred) {
    const QString codec = codecId.toLower();
    for (qsizetype k = 0; k < preferred.size(); ++k) {
        const QString entry = preferred[k].trimmed().toLower();
        if (entry.isEmpty()) continue;  // an empty entry would be a prefix of every codec
        // Matching works both ways, so "pcmu" finds "PCMU/8000/1" and a longer entry finds a
        // shorter id. The floor of 1 matters from position 254 on, where the difference would
        // reach 0 and turn a listed codec off.
        if (codec.startsWith(entry) || entry.startsWith(codec)) return std::max<int>(1, 254 - static_cast<int>(k));
    }
    return 0;
}

void PJSIPManager::applyCodecPriorities(const QStringList& codecs) {
    if (!isInitialized()) return;
    const QStringList available = availableCodecs();
    if (available.isEmpty()) return;
    // Walks the engine's codecs rather than the preferences, so that those not listed are set to 0
    // too; an empty preference list therefore gives each of them 0.
    for (const auto& id : available) {
        // Holds the UTF-8 bytes for the length of the call, as the bridge gets only a pointer to
        // them.
        const QByteArray text = id.toUtf8();
        pjsip_bridge_set_codec_priority(text.constData(), codecPriority(id, codecs));
    }
    QStringList quoted;
    for (const auto& c : codecs) quoted << u'"' + c + u'"';
    tvplog::line(QStringLiteral("[Codecs] Applied priorities — enabled order: [") + quoted.join(QStringLiteral(", ")) +
                 u']');
}

#include "moc_pjsipmanager.cpp"
