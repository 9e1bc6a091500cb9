#pragma once
// Finding a SIP server's socket addresses by RFC 3263: NAPTR (section 4.1),
// SRV with the RFC 2782 order and weights (section 4.2), then A or AAAA.
//
// The engine resolves no name itself. A `Locator` queues the DNS questions it
// needs; its owner takes them with `poll_query`, has the host look them up and
// hands each answer back with `answer`. After every call the owner reads the
// outcome: still pending, failed with a `LocateError`, or located with the
// targets in the order to try them and the smallest time to live of the
// records that led there.

#include "kelvor-base/time.hpp"
#include "kelvor-base/transport_id.hpp"
#include "kelvor-core/msg/uri.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvor {

enum class RecordType : std::uint8_t { Naptr, Srv, A, Aaaa };

// One DNS question for the host: a name and the record type to ask it for.
struct Query {
    std::shared_ptr<const std::string> name;
    RecordType record = RecordType::A;

    Query() : name(std::make_shared<const std::string>()) {}
    Query(std::string_view n, RecordType r) : name(std::make_shared<const std::string>(n)), record(r) {}

    std::string_view name_text() const noexcept { return *name; }

    // Same record type and the names equal byte for byte.
    friend bool operator==(const Query& a, const Query& b) noexcept {
        return a.record == b.record && *a.name == *b.name;
    }
};

// The answer records as the caller hands them in. Their texts are borrowed for
// the length of the `Locator::answer` call; what the locator keeps, it copies.
struct NaptrRecord {
    std::uint16_t order = 0;
    std::uint16_t preference = 0;
    std::string_view flags;
    std::string_view service;
    std::string_view replacement;
};

struct SrvRecord {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::string_view target;
};

// One DNS answer record with its time to live.
struct Record {
    Duration ttl;
    std::variant<NaptrRecord, SrvRecord, IpAddr> data;

    static Record naptr(Duration ttl, NaptrRecord r) { return Record{ttl, r}; }
    static Record srv(Duration ttl, SrvRecord r) { return Record{ttl, r}; }
    static Record address(Duration ttl, IpAddr a) { return Record{ttl, a}; }
};

// What came back for one query: records; no records (the name has none of the
// type asked); or no answer (the look-up failed or timed out). An empty list of
// records reads as no records.
struct LookupAnswer {
    enum Kind : std::uint8_t { Records, NoRecords, NoAnswer };
    Kind kind = NoRecords;
    std::span<const Record> records;  // `Records` only

    static LookupAnswer with_records(std::span<const Record> r) { return LookupAnswer{Records, r}; }
    static LookupAnswer no_records() { return LookupAnswer{NoRecords, {}}; }
    static LookupAnswer no_answer() { return LookupAnswer{NoAnswer, {}}; }
};

// Why a locator named no address.
struct LocateError {
    enum Kind : std::uint8_t { NotFound, Unanswered, Unsupported };
    Kind kind = NotFound;

    constexpr LocateError() = default;
    constexpr LocateError(Kind k) : kind(k) {}  // NOLINT: lets `LocateError::NotFound` stand as a value

    std::string_view sentence() const noexcept;
    std::string message() const { return std::string(sentence()); }
    // "NotFound", "Unanswered", "Unsupported".
    std::string_view debug_name() const noexcept;

    friend constexpr bool operator==(LocateError a, LocateError b) noexcept { return a.kind == b.kind; }
};

// A (host name, port) pair waiting for its A or AAAA answer.
struct HostLookup {
    enum State : std::uint8_t { Pending, Done, DoneEmpty };
    std::string name;
    std::uint16_t port = 0;
    State state = Pending;
    std::vector<IpAddr> addresses;  // `Done` only
    bool unanswered = false;        // `DoneEmpty`: its look-up got no answer
};

// A finished location: the targets, the first to use first, and the smallest
// time to live of the records used (none for an address written in the URI).
struct Located {
    std::vector<SocketAddr> targets;
    std::optional<Duration> ttl;
};

// The host a URI is to be located by (RFC 3261 section 8.1.2, RFC 3263
// section 4): its "maddr" parameter when it has one, read as an IPv4 address,
// else an IPv6 address, else a name; otherwise its host. Names keep their case.
Host target_host(const SipUriRef& uri);

class Locator {
public:
    // `want_ipv6`: the family of the local address the flow uses; only
    // addresses of that family are looked up and accepted. `naptr`: ask NAPTR
    // before SRV. `seed` drives the weighted choice among SRV records.
    Locator(const Uri& server, TransportProtocol protocol, bool want_ipv6, bool naptr, std::uint64_t seed);
    Locator(const SipUriRef& server, TransportProtocol protocol, bool want_ipv6, bool naptr, std::uint64_t seed);

    // The next question to ask, first in first out.
    std::optional<Query> poll_query();
    // Takes the answer to `query` when the locator waits for it (true);
    // otherwise changes nothing (false). Records are never kept.
    bool answer(const Query& query, const LookupAnswer& answer);

    bool is_pending() const noexcept { return std::holds_alternative<std::monostate>(outcome_); }
    bool is_finished() const noexcept { return !is_pending(); }
    // Set once the locator failed.
    std::optional<LocateError> error() const noexcept;
    // Set once the locator found addresses.
    const Located* located() const noexcept { return std::get_if<Located>(&outcome_); }
    // The located targets; empty while pending or after a failure.
    std::span<const SocketAddr> targets() const noexcept;
    // The located time to live; none while pending, after a failure, or for an
    // address written in the URI.
    std::optional<Duration> ttl() const noexcept;

    // The protocol the targets are for (TLS for a sips URI asked over UDP or TCP).
    TransportProtocol protocol() const noexcept { return protocol_; }
    // Questions queued and not yet taken.
    std::size_t queued() const noexcept { return queries_.size(); }

private:
    enum class Stage : std::uint8_t { None, Naptr, Srv, Hosts };
    struct Pair {
        std::string name;
        std::uint16_t port;
    };

    void start(const SipUriRef& uri, bool naptr);
    void ask_srv(std::vector<std::string> names);
    void ask_hosts(std::vector<Pair> pairs);
    void on_naptr(const LookupAnswer& answer);
    void on_srv(const LookupAnswer& answer);
    void on_address(std::string_view name, const LookupAnswer& answer);
    void finish_hosts();
    void fail(LocateError e);
    void take_ttl(Duration ttl);
    std::uint64_t next_random() noexcept;
    std::uint16_t default_port() const noexcept { return protocol_.default_port(); }

    std::deque<Query> queries_;
    std::variant<std::monostate, LocateError, Located> outcome_;
    Stage stage_ = Stage::None;
    std::vector<std::string> srv_names_;  // SRV stage: the first one is asked
    std::vector<HostLookup> hosts_;       // hosts stage
    std::optional<Duration> min_ttl_;
    std::string domain_;
    std::uint64_t rng_;
    bool want_ipv6_;
    LocateError failure_ = LocateError::NotFound;
    TransportProtocol protocol_;
};

}  // namespace kelvor
