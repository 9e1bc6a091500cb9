#pragma once
// A bridge for tests, linked in place of the real one: it records every call it gets,
// answers from a script, and raises the four events from a thread of its own, with texts in
// buffers it overwrites as soon as the callback returns (as the real bridge's buffers live
// only during the call).
#include "pjsip_bridge.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fakebridge {

// An add-account record as the bridge saw it during the call.
struct AddedAccount {
    std::string username, authUsername, password, domain, transport, displayName, outboundProxy;
    int port = 0;
    int outboundProxyPort = 0;
    bool registerOnAdd = false;
    int srtpMode = -1;
};

struct Device {
    std::string name;
    int inputs = 0;
    int outputs = 0;
};

class FakeBridge {
public:
    static FakeBridge& get();
    // Forgets the record and the script; callbacks stay as the adapter set them.
    void reset();

    // ---- what the adapter did, in order: "name(arg, arg)"
    std::vector<std::string> calls() const;
    std::vector<std::string> callsNamed(const std::string& name) const;
    void record(std::string line);

    // ---- the script
    int initResult = 0;
    std::string initError = "pjproject is not available in this build";
    // Results of add_account in turn; when none is left, the lowest free id of 0 to 7, or
    // -1 with "No free account slots".
    std::deque<int> addAccountResults;
    std::deque<int> makeCallResults;  // none left: the next call id, counting from 0
    int recordResult = 0;
    int answerResult = 0, holdResult = 0, resumeResult = 0, transferResult = 0, setDevicesResult = 0;
    std::string failureText = "Refused by the script";
    std::vector<Device> devices{{"Built-in Microphone", 1, 0}, {"Built-in Speakers", 0, 2}};
    std::vector<std::string> codecs{"PCMU/8000/1", "PCMA/8000/1", "opus/48000/2", "G722/16000/1"};
    // What the statistics queries give: none fails the poll.
    std::optional<PJStreamStat> streamStat;
    std::string callCodecText;
    uint32_t txLevel = 0, rxLevel = 0;
    // Accounts is_account_valid denies although they were added.
    std::set<int> invalidAccounts;

    // ---- state the bridge keeps
    bool started = false;
    std::map<int, AddedAccount> accounts;
    std::vector<AddedAccount> added;
    std::string lastError;
    std::map<std::string, int> codecPriorities;
    std::string aclExtensions, aclServers;
    int nextCallId = 0;

    // ---- events, raised on the bridge's own thread; each returns once the callback has
    // returned and its buffers were overwritten
    void registration(int accountId, int code, const std::string& reason);
    void callState(int callId, int state, const std::string& stateText, int lastStatus, const std::string& lastReason);
    void incoming(int callId, int accountId, const std::string& uri, const std::string& name,
                  const std::string& paiUri = {}, const std::string& paiName = {}, const std::string& diversion = {});
    void blf(const std::string& uri, int state);
    // Runs `work` on the bridge's thread and waits for it.
    void onBridgeThread(const std::function<void()>& work);

    pjsip_bridge_reg_callback regCallback = nullptr;
    pjsip_bridge_call_state_callback callStateCallback = nullptr;
    pjsip_bridge_incoming_call_callback incomingCallback = nullptr;
    pjsip_bridge_blf_callback blfCallback = nullptr;

private:
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
};

}  // namespace fakebridge
