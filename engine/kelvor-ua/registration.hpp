#pragma once
// The REGISTER cycle of an account: the request it sends, the record it keeps,
// the answers it reads and the back-off between attempts. The agent owns the
// records; the cycle works on them through a `Desk` of references.

#include <cstdint>
#include <deque>
#include <functional>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "kelvor-base/time.hpp"
#include "kelvor-core/endpoint/outgoing.hpp"
#include "kelvor-ua/account.hpp"
#include "kelvor-ua/event.hpp"
#include "kelvor-ua/flows.hpp"
#include "kelvor-ua/snapshot.hpp"

namespace kelvor {
class Endpoint;
struct Event;
}  // namespace kelvor

namespace kelvor::ua {

// An account's registration record.
struct Registration {
    std::vector<std::string> stale_contacts;  // at most four
    std::optional<RegistrarInfo> info;         // what the last 2xx taught
    Duration requested{3600, 0};
    std::optional<Instant> deadline;
    std::optional<Instant> expires_at;
    std::optional<Duration> time_to_ready;
    std::optional<PushEcho> push_echo;
    std::optional<OwnedMessage> last_challenge;
    std::string call_id;
    std::optional<std::string> removal_contact;
    std::optional<AnyTransactionId> in_flight;
    std::optional<AnyTransactionId> retry_waiting;
    std::uint32_t cseq = 0;
    std::uint32_t failures = 0;
    bool min_expires_tried = false;
    bool removing = false;  // the REGISTER in hand removes the binding
    bool cleanup = false;
    bool contactless_ok = false;
    bool refresh_owed = false;
    bool contact_owed = false;  // the Contact moved while a REGISTER was in flight: sent again once it completes
    bool answered = false;  // the REGISTER in flight already carried an answer to a challenge
    RegistrationState state = RegistrationState::Idle;
};

namespace registration {

inline constexpr std::uint32_t kMaxCseq = 4'294'967'295u;
inline constexpr std::uint64_t kRefreshLead = 30;

// The REGISTER for the account; changes nothing.
OutgoingRequest build_register(const Account& account, const Uri& registrar, const Registration& reg,
                               Duration expiry, bool cleanup);

// One GRUU parameter of a Contact: the URI, absent, or present but unusable.
struct Absent {};
struct Malformed {};
using Offered = std::variant<Uri, Absent, Malformed>;
Offered gruu_param(std::string_view params, std::string_view name);

// The Contact a dialog of the account advertises.
std::string dialog_contact(const Account& account, const RegistrarInfo* learned, bool private_);

// Whether a Privacy field among the application's fields asks for privacy.
bool anonymous(const std::vector<Extra>& fields);

// The first eight bytes of a token read as hexadecimal (non-digits count 0).
std::uint32_t spread(std::string_view token);

// The whole seconds of the response's first Retry-After.
std::optional<std::uint32_t> retry_after(const RawMessage& response);

// The wait after the n-th consecutive failure with the given spread, in seconds.
std::uint64_t backoff_seconds(std::uint32_t failures, std::uint32_t spread);

// When to refresh a grant of `granted` seconds with a lead of `lead` seconds.
std::uint64_t refresh_seconds(std::uint64_t granted, std::uint64_t lead = kRefreshLead);

// The lifetime the registrar granted the contact.
Duration granted_expiry(const RawMessage& response, const Uri& contact, Duration requested);

// Where an account that names its server by URI found it.
struct Location {
    std::vector<SocketAddr> targets;
    std::optional<Locator> locator;       // the look-up in progress
    std::optional<Instant> next_lookup;
    std::size_t current = 0;              // the target in use
    std::uint32_t failures = 0;
    std::optional<bool> held;             // a REGISTER waits: its removal flag
};

// An OPTIONS probe waiting for its answer.
struct Probe {
    ProbeHandle handle;
    AccountId account;
    Instant sent;
};

// The protocol and local address a look-up is for.
using LookupFlow = std::function<std::optional<std::pair<TransportProtocol, SocketAddr>>(const Account&)>;

// References into the agent's state for one operation.
struct Desk {
    Endpoint& endpoint;
    std::map<AccountId, Account>& accounts;
    std::map<AccountId, Registration>& registrations;
    std::unordered_map<AnyTransactionId, AccountId>& transactions;
    std::deque<UaEvent>& events;
    std::map<AccountId, Location>& locations;
    std::optional<SocketAddr> sender;       // where the input being handled came from
    std::optional<Instant> cold_start_at;
    LookupFlow lookup_flow;
    std::unordered_map<AnyTransactionId, Probe>* probes = nullptr;
    std::uint32_t* next_probe = nullptr;
    // Whether an account on a stream protocol has its flow, waits for it or gave up.
    std::function<FlowCheck(AccountId, Instant)> account_flow = {};
    // Told when a REGISTER was granted: a network recovery ends with it.
    std::function<void(Instant)> bound_again = {};
    // Challenges nothing answers: those of server probes.
    std::unordered_set<AnyTransactionId>* quiet_challenges = nullptr;
    // The look-ups a network recovery waits for, and whether one of them found an address.
    std::vector<AccountId>* recovery_lookups = nullptr;
    bool* recovery_address_arrived = nullptr;
};

std::expected<void, UaError> send(Desk& d, AccountId id, bool removal, Instant now);
void hold(Desk& d, AccountId id, bool removal);
void unsent(Desk& d, AccountId id, const UaError& error, Instant now);
void retry_later(Desk& d, AccountId id, std::optional<StatusCode> status, std::optional<OwnedMessage> response,
                 std::optional<std::uint32_t> retry_after, Instant now);
void give_up(Desk& d, AccountId id, RegistrationFailure reason, std::optional<StatusCode> status,
             std::optional<OwnedMessage> response);
// Takes the endpoint events of REGISTER transactions; true when taken.
bool on_event(Desk& d, Event& e, Instant now);
// Kept challenges that got no retry fail their registrations.
void settle(Desk& d);
// Registrations whose next send came.
void on_deadlines(Desk& d, Instant now);
// The credentials that may answer the challenge of the transaction, or none.
std::shared_ptr<const Credentials> credentials_for_challenge(Desk& d, std::optional<AccountId> owner,
                                                             AnyTransactionId transaction);
// What the registrar taught over the account's current flow, while the binding lasts.
std::optional<RegistrarInfo> learned_for(const Desk& d, AccountId id,
                                         std::optional<std::pair<TransportId, SocketAddr>> flow, Instant now);

// ---- location ----
void start_lookup(Desk& d, AccountId id, Instant now);
void pump_lookup(Desk& d, AccountId id, Instant now);
// False when the answer was not waited for.
bool looked_up(Desk& d, AccountId id, const Query& query, const LookupAnswer& answer, Instant now);
std::vector<SocketAddr> located_targets(const Desk& d, AccountId id);
bool fail_over(Desk& d, AccountId id, Instant now);
void follow_move(Desk& d, AccountId id, Instant now);
// An OPTIONS to the account's server; its outcome comes as ServerProbed.
std::expected<ProbeHandle, UaError> probe_server(Desk& d, AccountId id, Instant now);
bool on_probe_event(Desk& d, Event& e, Instant now);
// Look-ups whose time came, and trunks that locate their server without registering.
void lookups_due(Desk& d, Instant now);
std::optional<Instant> next_lookup(const Desk& d);

// The snapshot of a live binding; none unless registered, refreshing or restored.
std::optional<std::vector<std::uint8_t>> freeze(const Account& account, const Registration& reg, Instant now);
std::expected<void, SnapshotError> thaw(Desk& d, AccountId id, std::span<const std::uint8_t> bytes, Duration slept,
                                        Instant now);

}  // namespace registration
}  // namespace kelvor::ua
