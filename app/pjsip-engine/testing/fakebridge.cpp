/*
 * Replaces the engine behind the bridge's C functions with one shared object that notes calls as
 * text lines and answers from results scripted by a test. A test sets those results, runs the
 * manager, and reads the lines back with calls() or callsNamed(). Events go the other way:
 * registration(), callState(), incoming() and blf() run the stored callback on a second thread and
 * wait for it. init() must succeed before accounts can be added, and reset() restores the script
 * and the records but leaves the stored callbacks in place.
 */
#include "testing/fakebridge.hpp"

#include <cstring>
#include <thread>

namespace fakebridge {

namespace {

// A null pointer gets its own mark, so a recorded line tells it apart from an empty text; building
// a std::string from null would be undefined.
std::string text(const char* t) { return t ? std::string(t) : std::string("(null)"); }
std::string num(long long v) { return std::to_string(v); }

// Texts handed to callbacks live here, and are overwritten after every callback.
char regReason[160];
char stateText[64];
char lastReason[192];
char inUri[256], inName[128], inPai[256], inPaiName[128], inDiversion[256];
char blfUri[256];
// This buffer and the two below back the getters that return a pointer. They are not scribbled
// over; the next call of the same getter overwrites them.
char deviceName[128];
char codecId[64];
char callCodec[64];

// Fills with zeros and copies at most size - 1 bytes, so the last byte stays NUL. A longer value
// is cut: stateText with its 64 bytes keeps 63 characters.
void put(char* buffer, std::size_t size, const std::string& value) {
    std::memset(buffer, 0, size);
    std::strncpy(buffer, value.c_str(), size - 1);
}
// A receiver that kept the pointer instead of copying the text later reads a row of X, still
// terminated, so the mistake shows up as a wrong value in the test.
void scribble(char* buffer, std::size_t size) {
    std::memset(buffer, 'X', size - 1);
    buffer[size - 1] = '\0';
}

// Sets the text that pjsip_bridge_get_error returns and gives -1, so a bridge function can refuse
// in one return statement.
int32_t fail(const std::string& why) {
    FakeBridge::get().lastError = why;
    return -1;
}

}  // namespace

// The C functions carry no context argument, so they all reach the same object here. It is built
// on first use and lives until the program ends.
FakeBridge& FakeBridge::get() {
    static FakeBridge bridge;
    return bridge;
}

// Back to an engine that is not started, has no accounts and accepts what it is asked.
void FakeBridge::reset() {
    {
        // The inner braces keep the lock to the list of lines, the one member it guards.
        std::lock_guard guard(lock_);
        calls_.clear();
    }
    initResult = 0;
    initError = "pjproject is not available in this build";
    addAccountResults.clear();
    makeCallResults.clear();
    recordResult = 0;
    answerResult = holdResult = resumeResult = transferResult = setDevicesResult = 0;
    failureText = "Refused by the script";
    // Each device is a name, its input count and its output count: the microphone has one input
    // and no output, the speakers no input and two outputs.
    devices = {{"Built-in Microphone", 1, 0}, {"Built-in Speakers", 0, 2}};
    codecs = {"PCMU/8000/1", "PCMA/8000/1", "opus/48000/2", "G722/16000/1"};
    streamStat.reset();
    callCodecText.clear();
    txLevel = rxLevel = 0;
    invalidAccounts.clear();
    started = false;
    accounts.clear();
    added.clear();
    lastError.clear();
    codecPriorities.clear();
    aclExtensions.clear();
    aclServers.clear();
    nextCallId = 0;
}

// Returns a copy made under the lock, so the caller can walk it while another thread records.
std::vector<std::string> FakeBridge::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

// The opening bracket is part of the match, so "send_dtmf" does not also collect the lines of
// "send_dtmf_info". Searching backwards from position 0 tests just the start of the line.
std::vector<std::string> FakeBridge::callsNamed(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& c : calls())
        if (c.rfind(name + "(", 0) == 0) out.push_back(c);
    return out;
}

void FakeBridge::record(std::string line) {
    std::lock_guard guard(lock_);
    calls_.push_back(std::move(line));
}

// The callback runs on a foreign thread, but has returned when this does, which keeps tests in a
// fixed order. Work it queues to the calling thread has not run yet. A callback that waits for the
// calling thread would hang, since that thread sits in join().
void FakeBridge::onBridgeThread(const std::function<void()>& work) {
    std::thread worker(work);
    worker.join();
}

// Reports a registration result as the engine would. The reason is cut at 159 characters, and with
// no callback set nothing is delivered.
void FakeBridge::registration(int accountId, int code, const std::string& reason) {
    onBridgeThread([&] {
        put(regReason, sizeof regReason, reason);
        if (regCallback) regCallback(accountId, code, regReason);
        scribble(regReason, sizeof regReason);
    });
}

void FakeBridge::callState(int callId, int state, const std::string& text, int lastStatus, const std::string& reason) {
    onBridgeThread([&] {
        // The two texts have separate buffers, as both pointers must be good during the same
        // callback.
        put(stateText, sizeof stateText, text);
        put(lastReason, sizeof lastReason, reason);
        if (callStateCallback) callStateCallback(callId, state, stateText, lastStatus, lastReason);
        scribble(stateText, sizeof stateText);
        scribble(lastReason, sizeof lastReason);
    });
}

void FakeBridge::incoming(int callId, int accountId, const std::string& uri, const std::string& name,
                          const std::string& paiUri, const std::string& paiName, const std::string& diversion) {
    onBridgeThread([&] {
        put(inUri, sizeof inUri, uri);
        put(inName, sizeof inName, name);
        put(inPai, sizeof inPai, paiUri);
        put(inPaiName, sizeof inPaiName, paiName);
        put(inDiversion, sizeof inDiversion, diversion);
        if (incomingCallback) incomingCallback(callId, accountId, inUri, inName, inPai, inPaiName, inDiversion);
        // Each buffer is paired with its size, because as a plain pointer it no longer knows its
        // length. All five are spoiled after the callback returns.
        for (auto [b, n] : {std::pair{inUri, sizeof inUri}, std::pair{inName, sizeof inName}, std::pair{inPai, sizeof inPai},
                            std::pair{inPaiName, sizeof inPaiName}, std::pair{inDiversion, sizeof inDiversion}})
            scribble(b, n);
    });
}

// Delivers a lamp state for a URI. Nothing ties it to an earlier subscribe_blf, so a test can also
// report a URI that was not asked for.
void FakeBridge::blf(const std::string& uri, int state) {
    onBridgeThread([&] {
        put(blfUri, sizeof blfUri, uri);
        if (blfCallback) blfCallback(blfUri, state);
        scribble(blfUri, sizeof blfUri);
    });
}

}  // namespace fakebridge

using fakebridge::FakeBridge;
using fakebridge::fail;
using fakebridge::num;
using fakebridge::text;

extern "C" {

// Recorded before any check, so repeated and failing attempts show up too. Once started, a further
// init returns 0 without looking at initResult; a scripted failure leaves the engine stopped.
int32_t pjsip_bridge_init(void) {
    auto& b = FakeBridge::get();
    b.record("init()");
    if (b.started) return 0;
    if (b.initResult != 0) {
        b.lastError = b.initError;
        return b.initResult;
    }
    b.started = true;
    return 0;
}
void pjsip_bridge_shutdown(void) {
    auto& b = FakeBridge::get();
    b.record("shutdown()");
    b.started = false;
    // Slots are free again after a restart, so the next unscripted account gets id 0. The added
    // list is kept and still shows the accounts from before.
    b.accounts.clear();
}
void pjsip_bridge_set_user_agent(const char* agent) { FakeBridge::get().record("set_user_agent(" + text(agent) + ")"); }
int32_t pjsip_bridge_configure_network(const PJNetworkConfig* c) {
    if (!c) {
        FakeBridge::get().record("configure_network(null)");
        return -1;
    }
    // Puts the whole configuration on one line, so a test can compare it as a single text.
    FakeBridge::get().record("configure_network(stun=" + (c->stun_server ? std::string(c->stun_server) : "null") +
                             " stun_enabled=" + num(c->stun_enabled) + " port=" + num(c->local_sip_port) + " rtp=" +
                             num(c->rtp_port_min) + "-" + num(c->rtp_port_max) + " keepalive=" +
                             num(c->keep_alive_interval) + " ice=" + num(c->ice_enabled) + " rport=" +
                             num(c->enable_rport) + " tls_verify=" + num(c->tls_verify) + ")");
    return 0;
}
void pjsip_bridge_set_invite_acl(const char* extensions, const char* servers) {
    auto& b = FakeBridge::get();
    // The two lists are also kept on their own, so a test can read them without taking the
    // recorded line apart. Null is stored as empty here but recorded as (null).
    b.aclExtensions = extensions ? extensions : "";
    b.aclServers = servers ? servers : "";
    b.record("set_invite_acl(" + text(extensions) + ", " + text(servers) + ")");
}
// Just the call is noted; the log callback is not kept and never runs.
void pjsip_bridge_set_log_callback(pjsip_bridge_log_callback) { FakeBridge::get().record("set_log_callback()"); }
void pjsip_bridge_set_sip_trace(int32_t enabled) { FakeBridge::get().record("set_sip_trace(" + num(enabled) + ")"); }
// Kept for registration() to call. Setting this callback and the three below leaves no line in the
// record.
void pjsip_bridge_set_registration_callback(pjsip_bridge_reg_callback cb) { FakeBridge::get().regCallback = cb; }
void pjsip_bridge_set_call_state_callback(pjsip_bridge_call_state_callback cb) { FakeBridge::get().callStateCallback = cb; }
void pjsip_bridge_set_incoming_call_callback(pjsip_bridge_incoming_call_callback cb) {
    FakeBridge::get().incomingCallback = cb;
}
void pjsip_bridge_set_blf_callback(pjsip_bridge_blf_callback cb) { FakeBridge::get().blfCallback = cb; }
// Points into lastError itself, so the text holds until the next failure or reset; callers must
// copy it at once.
const char* pjsip_bridge_get_error(void) { return FakeBridge::get().lastError.c_str(); }
// Nothing to poll: events arrive when a test calls the event methods.
void pjsip_bridge_poll(void) {}
int32_t pjsip_bridge_is_running(void) { return FakeBridge::get().started ? 1 : 0; }
// An id listed in invalidAccounts counts as invalid even though the account is held, which leads
// the manager's reregisterAccounts to add it again. If that was account 0, the manager drops it
// without remove_account, slot 0 stays taken here, and the new one gets 1.
int32_t pjsip_bridge_is_account_valid(int32_t id) {
    auto& b = FakeBridge::get();
    return b.started && b.accounts.contains(id) && !b.invalidAccounts.contains(id) ? 1 : 0;
}

// Needs a started engine and a config. A refusal for either reason is recorded without details and
// does not reach the added list.
int32_t pjsip_bridge_add_account(const PJAccountConfig* c) {
    auto& b = FakeBridge::get();
    if (!c || !b.started) {
        b.record("add_account(refused)");
        return fail("Not initialized or invalid config");
    }
    fakebridge::AddedAccount a;
    // The texts are copied because the pointers are good just for this call; registerAccount
    // clears the password right after it.
    a.username = c->username ? c->username : "";
    a.authUsername = c->auth_username ? c->auth_username : "";
    a.password = c->password ? c->password : "";
    a.domain = c->domain ? c->domain : "";
    a.transport = c->transport ? c->transport : "";
    a.displayName = c->display_name ? c->display_name : "";
    a.outboundProxy = c->outbound_proxy ? c->outbound_proxy : "";
    a.port = c->port;
    a.outboundProxyPort = c->outbound_proxy_port;
    a.registerOnAdd = c->register_on_add;
    a.srtpMode = c->srtp_mode;
    // Noted before the result is decided, so an add that is about to fail by script is listed as
    // well.
    b.added.push_back(a);
    int id = -1;
    // Scripted results are used up first, one per call. With {-1, 5} the first add fails, the
    // second gets 5, and the third takes the lowest free slot, 0. A scripted id is not checked
    // against the range, so a test can hand out one the manager must reject.
    if (!b.addAccountResults.empty()) {
        id = b.addAccountResults.front();
        b.addAccountResults.pop_front();
        if (id < 0) b.lastError = b.failureText;
    } else {
        // Takes the lowest free id; the test on id ends the loop at the first hit. With 0 removed
        // and 1 still held, the next account gets 0 again.
        for (int i = 0; i < PJ_BRIDGE_MAX_ACCOUNTS && id < 0; ++i)
            if (!b.accounts.contains(i)) id = i;
        if (id < 0) b.lastError = "No free account slots";
    }
    b.record("add_account(" + a.username + "@" + a.domain + ") = " + num(id));
    if (id >= 0) b.accounts[id] = a;
    return id;
}
// An unknown id is accepted too: erase finds nothing and the result is still 0.
int32_t pjsip_bridge_remove_account(int32_t id) {
    auto& b = FakeBridge::get();
    b.record("remove_account(" + num(id) + ")");
    b.accounts.erase(id);
    return 0;
}
// Just noted. No result follows by itself; the test reports one through registration().
void pjsip_bridge_refresh_registration(int32_t id) { FakeBridge::get().record("refresh_registration(" + num(id) + ")"); }
int32_t pjsip_bridge_handle_ip_change(void) {
    FakeBridge::get().record("handle_ip_change()");
    return 0;
}
int32_t pjsip_bridge_get_account_status(int32_t id) {
    FakeBridge::get().record("get_account_status(" + num(id) + ")");
    return 0;
}
// A scripted id does not move the counter: with {7} the calls get 7, then 0, then 1. A negative
// one is returned as it is, with failureText as the error.
int32_t pjsip_bridge_make_call(int32_t account, const char* uri) {
    auto& b = FakeBridge::get();
    int id = b.nextCallId;
    if (!b.makeCallResults.empty()) {
        id = b.makeCallResults.front();
        b.makeCallResults.pop_front();
    } else {
        ++b.nextCallId;
    }
    if (id < 0) b.lastError = b.failureText;
    b.record("make_call(" + num(account) + ", " + text(uri) + ") = " + num(id));
    return id;
}
int32_t pjsip_bridge_answer_call(int32_t call, int32_t code) {
    auto& b = FakeBridge::get();
    b.record("answer_call(" + num(call) + ", " + num(code) + ")");
    // Any nonzero answerResult comes back as -1 with failureText, so the scripted number itself is
    // not seen by the caller.
    if (b.answerResult != 0) return fail(b.failureText);
    return 0;
}
// No state change follows; a test ends the call through callState().
int32_t pjsip_bridge_hangup_call(int32_t call) {
    FakeBridge::get().record("hangup_call(" + num(call) + ")");
    return 0;
}
int32_t pjsip_bridge_hold_call(int32_t call) {
    auto& b = FakeBridge::get();
    b.record("hold_call(" + num(call) + ")");
    return b.holdResult != 0 ? fail(b.failureText) : 0;
}
int32_t pjsip_bridge_resume_call(int32_t call) {
    auto& b = FakeBridge::get();
    b.record("resume_call(" + num(call) + ")");
    return b.resumeResult != 0 ? fail(b.failureText) : 0;
}
int32_t pjsip_bridge_send_dtmf(int32_t call, const char* digits) {
    FakeBridge::get().record("send_dtmf(" + num(call) + ", " + text(digits) + ")");
    return 0;
}
int32_t pjsip_bridge_send_dtmf_info(int32_t call, const char* digits) {
    FakeBridge::get().record("send_dtmf_info(" + num(call) + ", " + text(digits) + ")");
    return 0;
}
// Blind and attended transfers share transferResult, so a scripted refusal hits both.
int32_t pjsip_bridge_blind_transfer(int32_t call, const char* uri) {
    auto& b = FakeBridge::get();
    b.record("blind_transfer(" + num(call) + ", " + text(uri) + ")");
    return b.transferResult != 0 ? fail(b.failureText) : 0;
}
int32_t pjsip_bridge_attended_transfer(int32_t call, int32_t replaced) {
    auto& b = FakeBridge::get();
    b.record("attended_transfer(" + num(call) + ", " + num(replaced) + ")");
    return b.transferResult != 0 ? fail(b.failureText) : 0;
}
void pjsip_bridge_set_mute(int32_t muted) { FakeBridge::get().record("set_mute(" + num(muted) + ")"); }
// Answers 0 whatever set_mute was given; the mute setting can be checked in the recorded lines.
int32_t pjsip_bridge_is_muted(void) { return 0; }

// Succeeds without sending a lamp state; that comes when the test calls blf().
int32_t pjsip_bridge_subscribe_blf(int32_t account, const char* extension) {
    FakeBridge::get().record("subscribe_blf(" + num(account) + ", " + text(extension) + ")");
    return 0;
}
void pjsip_bridge_unsubscribe_blf(const char* extension) { FakeBridge::get().record("unsubscribe_blf(" + text(extension) + ")"); }
void pjsip_bridge_unsubscribe_all_blf(void) { FakeBridge::get().record("unsubscribe_all_blf()"); }
void pjsip_bridge_refresh_blf(void) { FakeBridge::get().record("refresh_blf()"); }
int32_t pjsip_bridge_get_blf_status(const char*) { return 0; }

// The scripted devices are visible just while the engine is started; before init the count is 0.
int32_t pjsip_bridge_get_audio_device_count(void) {
    auto& b = FakeBridge::get();
    return b.started ? static_cast<int32_t>(b.devices.size()) : 0;
}
// All indexes share one buffer, so a caller must copy the name before asking for the next. An
// index out of range gives an empty name.
const char* pjsip_bridge_get_audio_device_name(int32_t i) {
    auto& b = FakeBridge::get();
    fakebridge::put(fakebridge::deviceName, sizeof fakebridge::deviceName,
                    i >= 0 && static_cast<std::size_t>(i) < b.devices.size() ? b.devices[i].name : "");
    return fakebridge::deviceName;
}
int32_t pjsip_bridge_get_audio_device_input_count(int32_t i) {
    auto& b = FakeBridge::get();
    // The sign is tested before the cast to an unsigned type; an index out of range has no inputs.
    return i >= 0 && static_cast<std::size_t>(i) < b.devices.size() ? b.devices[i].inputs : 0;
}
int32_t pjsip_bridge_get_audio_device_output_count(int32_t i) {
    auto& b = FakeBridge::get();
    return i >= 0 && static_cast<std::size_t>(i) < b.devices.size() ? b.devices[i].outputs : 0;
}
void pjsip_bridge_list_audio_devices(void) {}
void pjsip_bridge_refresh_audio_devices(void) { FakeBridge::get().record("refresh_audio_devices()"); }
// A refusal by setDevicesResult is recorded like a success, with the devices that were asked for.
int32_t pjsip_bridge_set_audio_devices(int32_t in, int32_t out) {
    auto& b = FakeBridge::get();
    b.record("set_audio_devices(" + num(in) + ", " + num(out) + ")");
    return b.setDevicesResult != 0 ? fail(b.failureText) : 0;
}
int32_t pjsip_bridge_reapply_audio_devices(void) {
    FakeBridge::get().record("reapply_audio_devices()");
    return 0;
}
void pjsip_bridge_set_input_volume(int32_t level) { FakeBridge::get().record("set_input_volume(" + num(level) + ")"); }
void pjsip_bridge_set_output_volume(int32_t level) { FakeBridge::get().record("set_output_volume(" + num(level) + ")"); }
void pjsip_bridge_set_echo_cancellation(int32_t on) { FakeBridge::get().record("set_echo_cancellation(" + num(on) + ")"); }
int32_t pjsip_bridge_get_codec_count(void) {
    auto& b = FakeBridge::get();
    return b.started ? static_cast<int32_t>(b.codecs.size()) : 0;
}
// The count depends on the started flag but this does not: an index in range gives its codec at
// any time. The result is overwritten by the next call.
const char* pjsip_bridge_get_codec_id(int32_t i) {
    auto& b = FakeBridge::get();
    fakebridge::put(fakebridge::codecId, sizeof fakebridge::codecId,
                    i >= 0 && static_cast<std::size_t>(i) < b.codecs.size() ? b.codecs[i] : "");
    return fakebridge::codecId;
}
void pjsip_bridge_set_codec_priority(const char* id, int32_t priority) {
    auto& b = FakeBridge::get();
    // The map keeps the last priority given to each codec, while the recorded lines keep the order
    // and any repeats.
    b.codecPriorities[text(id)] = priority;
    b.record("set_codec_priority(" + text(id) + ", " + num(priority) + ")");
}

// Notes the path but writes no file. A nonzero recordResult drives the manager's startRecording
// into the branch that deletes the name it had reserved.
int32_t pjsip_bridge_start_recording(int32_t call, const char* path) {
    auto& b = FakeBridge::get();
    b.record("start_recording(" + num(call) + ", " + text(path) + ")");
    return b.recordResult != 0 ? fail(b.failureText) : 0;
}
int32_t pjsip_bridge_stop_recording(int32_t call) {
    FakeBridge::get().record("stop_recording(" + num(call) + ")");
    return 0;
}
// Without a started engine or with a null pointer it returns -1 and leaves both outputs untouched.
// These reads are not recorded.
int32_t pjsip_bridge_get_signal_level(int32_t, uint32_t* tx, uint32_t* rx) {
    auto& b = FakeBridge::get();
    if (!tx || !rx || !b.started) return -1;
    *tx = b.txLevel;
    *rx = b.rxLevel;
    return 0;
}
// Returns -1 until a test sets streamStat; the call index is ignored, so every call gets the same
// figures.
int32_t pjsip_bridge_get_stream_stat(int32_t, PJStreamStat* stat) {
    auto& b = FakeBridge::get();
    if (!stat || !b.streamStat) return -1;
    *stat = *b.streamStat;
    return 0;
}
// The same codec text goes to any call, cut at 63 characters, and holds until the next request
// overwrites it.
const char* pjsip_bridge_get_call_codec(int32_t) {
    fakebridge::put(fakebridge::callCodec, sizeof fakebridge::callCodec, FakeBridge::get().callCodecText);
    return fakebridge::callCodec;
}

}  // extern "C"
