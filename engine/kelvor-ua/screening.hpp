#pragma once
// The INVITE screen: a token bucket per source (at most 64 sources), then the
// application's screening policy. The accounts' own servers and trusted peers pass
// the buckets. A source whose answered call it acknowledged keeps its place in the
// table against newcomers, so a flood from more addresses than the table holds does
// not push an honest caller out between its calls.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvor-base/ip_addr.hpp"
#include "kelvor-base/time.hpp"
#include "kelvor-core/msg/message.hpp"

namespace kelvor::ua::screening {

struct RateError {
    enum class Kind : std::uint8_t { ZeroBurst, ZeroInterval };
    Kind kind = Kind::ZeroBurst;
    // "a burst of zero would refuse every call" / "an interval of zero is no limit; say Rate::unlimited".
    std::string message() const;
    friend bool operator==(const RateError&, const RateError&) = default;
};

struct Rate {
    std::optional<Duration> interval = Duration{2, 0};  // none: unlimited
    std::uint32_t burst = 10;

    static std::expected<Rate, RateError> create(Duration interval, std::uint32_t burst);
    static Rate unlimited(std::uint32_t burst = 10) { return Rate{std::nullopt, burst == 0 ? 1 : burst}; }
};

// The source of the request being screened.
struct Source {
    std::optional<std::uint32_t> flow;     // the stream flow it came on
    std::optional<SocketAddr> address;     // its transport address
    // An account's own server (its outbound proxy or registrar, or the account's stream) or
    // a peer the application trusts. Every caller of the account arrives from there, so a
    // bucket or a seat would let a flood from elsewhere lock them all out: only the policy
    // is asked.
    bool vouched = false;
};

// One tracked source.
struct Watched {
    Instant last;
    bool is_flow = false;
    bool is_v6 = false;
    std::array<std::uint8_t, 16> key{};  // flow id in the first four bytes, or the address bytes
    std::uint32_t tokens = 0;
    // Nonzero while the source holds its place as a caller whose call completed: the
    // order in which that was last seen, so the longest unseen gives way first.
    std::uint64_t kept_since = 0;
};

struct Verdict {
    bool refuse = false;
    std::uint16_t status = 0;
    static Verdict allow() { return {}; }
    static Verdict refused(std::uint16_t s) { return {true, s}; }
    // An application's answer: 200 allows, 400 to 699 refuse with it, anything else refuses with 500.
    static Verdict of_application(std::uint16_t status) {
        if (status == 200) return allow();
        return refused(status >= 400 && status <= 699 ? status : 500);
    }
    friend bool operator==(const Verdict&, const Verdict&) = default;
};

// The application's screening policy.
class Screen {
public:
    virtual ~Screen() = default;
    virtual Verdict on_invite(const std::optional<SocketAddr>& source, const RawMessage& request) = 0;
    // Default: allow when the INVITE came from the address of the call it would replace.
    virtual Verdict on_replaces(const std::optional<SocketAddr>& source, bool from_the_call_address) {
        (void)source;
        return from_the_call_address ? Verdict::allow() : Verdict::refused(403);
    }
};

class Guard {
public:
    static constexpr std::size_t kWatchedLimit = 64;
    // At most this many places are kept for callers whose calls completed; the rest
    // of the table is always there for newcomers.
    static constexpr std::size_t kKeptLimit = kWatchedLimit / 2;

    Verdict decide(const RawMessage& request, Instant now);

    void set_source(Source s) { source_ = s; }
    const Source& source() const noexcept { return source_; }
    void set_rate(Rate r) { rate_ = r; }
    const Rate& rate() const noexcept { return rate_; }
    void set_policy(std::unique_ptr<Screen> p) { policy_ = std::move(p); }
    void unscreen() { policy_.reset(); }
    // An INVITE with Replaces: the policy's word, else only from the replaced call's address.
    // Every 403 is counted, whoever chose it.
    Verdict ask_replaces(const std::optional<SocketAddr>& source, bool from_the_call_address);
    std::uint64_t replaces_refused() const noexcept { return replaces_refused_; }
    bool screened() const noexcept { return policy_ != nullptr; }
    // A call from this source completed (the caller acknowledged its answer): while it
    // is in the table it keeps its place there, and a newcomer takes a full bucket of
    // another source instead. Nothing for a source not in the table.
    void completed_call_from(const Source& s);
    // Forgets the records of a stream flow that closed.
    void forget_flow(std::uint32_t flow);

    const std::vector<Watched>& watched() const noexcept { return watched_; }
    std::uint64_t screened_refused_by_policy() const noexcept { return by_policy_; }
    std::uint64_t screened_refused_by_rate() const noexcept { return by_rate_; }
    std::uint64_t screened_refused_by_crowding() const noexcept { return by_crowding_; }

private:
    void refill(Watched& w, Instant now) const;
    Verdict ask_policy(const RawMessage& request);
    // The table's key for a source; none when it has neither address nor flow.
    static std::optional<Watched> key_of(const Source& s);

    std::vector<Watched> watched_;
    Source source_;
    Rate rate_;
    std::unique_ptr<Screen> policy_;
    std::uint64_t by_policy_ = 0;
    std::uint64_t by_rate_ = 0;
    std::uint64_t by_crowding_ = 0;
    std::uint64_t replaces_refused_ = 0;
    std::uint64_t completions_ = 0;
};

}  // namespace kelvor::ua::screening
