#pragma once
// The media engine's seam over the real user agent: the engine's operations become the
// agent's calls, and the agent's events become the engine's, with the bodies and fields
// the media reads taken out of the messages they came in.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor/engine/ua_port.hpp"

namespace kelvor::ua {
class UserAgent;
struct UaEvent;
}  // namespace kelvor::ua

namespace kelvor {

// The engine's view of one event of the agent.
UaEvent engine_event_of(const ua::UaEvent& event);

class AgentPort final : public UserAgentPort {
public:
    // The agent outlives the port; the port only borrows it.
    explicit AgentPort(ua::UserAgent& agent);
    ~AgentPort() override;
    AgentPort(const AgentPort&) = delete;
    AgentPort& operator=(const AgentPort&) = delete;

    ua::UserAgent& agent() { return agent_; }
    // The agent's own form of the event `take_event` gave last, for the application,
    // which reads more of it than the engine does; none before the first.
    const ua::UaEvent* last_taken() const;

    std::optional<UaEvent> take_event() override;
    std::vector<AccountId> accounts() const override;
    using UserAgentPort::calls;
    void calls(std::vector<CallHandle>& out) const override;
    std::optional<std::string> address_of_record(AccountId account) const override;
    std::optional<RegistrationState> registration_state(AccountId account) const override;
    std::optional<CallState> call_state(CallHandle call) const override;
    std::vector<DiagnosticRecord> diagnostics() const override;

    std::expected<CallHandle, UaRefusal> place(AccountId account, const CallRequest& call, Instant now) override;
    std::expected<void, UaRefusal> ring(CallHandle call, const WipingText& sdp, Instant now) override;
    std::expected<void, UaRefusal> answer(CallHandle call, const std::optional<WipingText>& sdp,
                                          Instant now) override;
    void reject(CallHandle call, std::uint16_t status, Instant now) override;
    void hangup_for(CallHandle call, const EndReason& reason, Instant now) override;
    std::expected<void, UaRefusal> accept_reoffer(CallHandle call, const WipingText& sdp, Instant now) override;
    void reject_reoffer(CallHandle call, std::uint16_t status, Instant now) override;
    std::expected<void, UaRefusal> change_formats(CallHandle call, const WipingText& sdp, Instant now) override;
    std::optional<bool> placing_securely(AccountId account, const CallRequest& call) const override;
    std::optional<bool> call_signalling_secure(CallHandle call) const override;
    bool reliably(CallHandle call) const override;
    std::optional<AccountId> call_account(CallHandle call) const override;
    bool has_local_description(CallHandle call) const override;
    std::optional<CallParties> call_parties(CallHandle call) const override;
    std::optional<bool> signalling_on_loopback(CallHandle call) const override;
    std::expected<CallHandle, UaRefusal> accept_transfer(CallHandle call, const CallRequest& request,
                                                         Instant now) override;
    std::expected<CallHandle, UaRefusal> place_recording(AccountId account, const CallRequest& call,
                                                         const std::string& metadata,
                                                         const std::optional<std::string>& destination,
                                                         const std::optional<std::string>& transport,
                                                         Instant now) override;
    void hangup(CallHandle call, Instant now) override;
    std::expected<void, UaRefusal> update_recording_metadata(CallHandle call, const std::string& metadata,
                                                             Instant now) override;
    std::expected<void, UaRefusal> trickle_ice(CallHandle call, const std::string& fragment, Instant now) override;
    std::expected<bool, UaRefusal> send_quality_report(CallHandle call, const ua::quality_report::CallQuality& measured,
                                                       Instant now) override;

private:
    ua::UserAgent& agent_;
    // Boxed so this header needs none of the agent's event types.
    struct Last;
    std::unique_ptr<Last> last_;
};

}  // namespace kelvor
