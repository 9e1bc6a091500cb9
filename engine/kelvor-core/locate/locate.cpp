#include "kelvor-core/locate/locate.hpp"

#include "kelvor-base/text.hpp"

#include <algorithm>
#include <utility>

namespace kelvor {

namespace {

std::string_view strip_trailing_dots(std::string_view s) noexcept {
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

std::string_view strip_brackets(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
    return s;
}

std::optional<IpAddr> read_ipv4(std::string_view s) {
    if (s.find(':') != std::string_view::npos) return std::nullopt;
    auto hp = uri::parse_hostport(s);
    if (!hp || hp->port || hp->host.kind != UriHost::Ipv4) return std::nullopt;
    return IpAddr::v4(hp->host.addr[0], hp->host.addr[1], hp->host.addr[2], hp->host.addr[3]);
}

std::optional<IpAddr> read_ipv6(std::string_view s) {
    std::string bracketed;
    bracketed.reserve(s.size() + 2);
    bracketed += '[';
    bracketed += s;
    bracketed += ']';
    auto hp = uri::parse_hostport(bracketed);
    if (!hp || hp->port || hp->host.kind != UriHost::Ipv6) return std::nullopt;
    return IpAddr::v6(hp->host.addr);
}

bool is_websocket(TransportProtocol p) noexcept { return p == TransportProtocol::Ws || p == TransportProtocol::Wss; }

struct Srv {
    SrvRecord record;
    Duration ttl;
};

}  // namespace

// ---- LocateError ----

std::string_view LocateError::sentence() const noexcept {
    switch (kind) {
        case NotFound: return "no address found";
        case Unanswered: return "some look-up on the way got no answer";
        case Unsupported: return "the protocol cannot be located: WebSocket without an explicit port";
    }
    return "no address found";
}

std::string_view LocateError::debug_name() const noexcept {
    switch (kind) {
        case NotFound: return "NotFound";
        case Unanswered: return "Unanswered";
        case Unsupported: return "Unsupported";
    }
    return "NotFound";
}

// ---- target_host ----

Host target_host(const SipUriRef& uri) {
    if (auto maddr = uri.maddr()) {
        std::string_view v = strip_brackets(*maddr);
        // A bare or empty maddr names nothing to look up; the URI's own host stands.
        if (!v.empty()) {
            if (auto ip = read_ipv4(v)) return Host::ip(*ip);
            if (auto ip = read_ipv6(v)) return Host::ip(*ip);
            return Host::name(v);
        }
    }
    switch (uri.host.kind) {
        case UriHost::Ipv4: return Host::ip(IpAddr::v4(uri.host.addr[0], uri.host.addr[1], uri.host.addr[2], uri.host.addr[3]));
        case UriHost::Ipv6: return Host::ip(IpAddr::v6(uri.host.addr));
        case UriHost::Name: break;
    }
    return Host::name(uri.host.name);
}

// ---- Locator ----

Locator::Locator(const Uri& server, TransportProtocol protocol, bool want_ipv6, bool naptr, std::uint64_t seed)
    : rng_(seed | 1), want_ipv6_(want_ipv6), protocol_(protocol) {
    std::optional<SipUriRef> sip = server.sip();
    if (!sip) {
        fail(LocateError::NotFound);
        return;
    }
    start(*sip, naptr);
}

Locator::Locator(const SipUriRef& server, TransportProtocol protocol, bool want_ipv6, bool naptr, std::uint64_t seed)
    : rng_(seed | 1), want_ipv6_(want_ipv6), protocol_(protocol) {
    start(server, naptr);
}

void Locator::start(const SipUriRef& uri, bool naptr) {
    // A sips URI is reached over TLS only (RFC 3263 section 4.1): its server is
    // located with the TLS default port, NAPTR service and SRV prefix.
    if (uri.is_sips() && (protocol_ == TransportProtocol::Udp || protocol_ == TransportProtocol::Tcp)) {
        protocol_ = TransportProtocol::Tls;
    }
    const std::optional<std::uint16_t> explicit_port = uri.port;
    const bool unsupported = !explicit_port && is_websocket(protocol_);
    const std::uint16_t port = explicit_port.value_or(default_port());

    Host host = target_host(uri);
    if (std::optional<IpAddr> ip = host.as_ip()) {
        if ((ip->family == IpAddr::V6) != want_ipv6_) {
            fail(LocateError::NotFound);
        } else if (unsupported) {
            fail(LocateError::Unsupported);
        } else {
            SocketAddr target;
            target.ip = *ip;
            target.port = port;
            outcome_ = Located{{target}, std::nullopt};
        }
        return;
    }

    domain_ = std::string(*host.as_name());
    if (explicit_port) {
        // RFC 3263 section 4.2: a port in the URI skips NAPTR and SRV.
        ask_hosts({Pair{domain_, *explicit_port}});
    } else if (naptr && !is_websocket(protocol_)) {
        queries_.emplace_back(domain_, RecordType::Naptr);
        stage_ = Stage::Naptr;
    } else {
        ask_srv({});
    }
}

std::optional<Query> Locator::poll_query() {
    if (queries_.empty()) return std::nullopt;
    Query q = std::move(queries_.front());
    queries_.pop_front();
    return q;
}

bool Locator::answer(const Query& query, const LookupAnswer& answer) {
    if (!is_pending()) return false;
    const std::string_view name = query.name_text();
    switch (stage_) {
        case Stage::None: return false;
        case Stage::Naptr:
            if (query.record != RecordType::Naptr || name != domain_) return false;
            on_naptr(answer);
            return true;
        case Stage::Srv:
            if (query.record != RecordType::Srv || srv_names_.empty() || name != srv_names_.front()) return false;
            on_srv(answer);
            return true;
        case Stage::Hosts: {
            const RecordType wanted = want_ipv6_ ? RecordType::Aaaa : RecordType::A;
            if (query.record != wanted) return false;
            const bool waiting = std::any_of(hosts_.begin(), hosts_.end(), [&](const HostLookup& h) {
                return h.state == HostLookup::Pending && ascii_iequals(h.name, name);
            });
            if (!waiting) return false;
            on_address(name, answer);
            return true;
        }
    }
    return false;
}

std::optional<LocateError> Locator::error() const noexcept {
    if (const LocateError* e = std::get_if<LocateError>(&outcome_)) return *e;
    return std::nullopt;
}

std::span<const SocketAddr> Locator::targets() const noexcept {
    if (const Located* l = located()) return l->targets;
    return {};
}

std::optional<Duration> Locator::ttl() const noexcept {
    if (const Located* l = located()) return l->ttl;
    return std::nullopt;
}

void Locator::ask_srv(std::vector<std::string> names) {
    stage_ = Stage::None;
    if (names.empty()) {
        if (is_websocket(protocol_)) {
            fail(LocateError::Unsupported);
            return;
        }
        std::string_view prefix = protocol_ == TransportProtocol::Udp   ? "_sip._udp."
                                  : protocol_ == TransportProtocol::Tcp ? "_sip._tcp."
                                                                        : "_sips._tcp.";
        std::string name;
        name.reserve(prefix.size() + domain_.size());
        name += prefix;
        name += domain_;
        names.push_back(std::move(name));
    }
    queries_.emplace_back(names.front(), RecordType::Srv);
    srv_names_ = std::move(names);
    stage_ = Stage::Srv;
}

void Locator::on_naptr(const LookupAnswer& answer) {
    stage_ = Stage::None;
    if (is_websocket(protocol_)) {
        ask_srv({});
        return;
    }
    const std::string_view wanted = protocol_ == TransportProtocol::Udp   ? "SIP+D2U"
                                    : protocol_ == TransportProtocol::Tcp ? "SIP+D2T"
                                                                          : "SIPS+D2T";
    struct Kept {
        const NaptrRecord* record;
        Duration ttl;
    };
    std::vector<Kept> kept;
    if (answer.kind == LookupAnswer::Records) {
        for (const Record& r : answer.records) {
            const NaptrRecord* n = std::get_if<NaptrRecord>(&r.data);
            if (n == nullptr) continue;
            if (n->flags.size() != 1 || ascii_lower(n->flags[0]) != 's') continue;
            if (!ascii_iequals(n->service, wanted)) continue;
            kept.push_back(Kept{n, r.ttl});
        }
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
        if (a.record->order != b.record->order) return a.record->order < b.record->order;
        return a.record->preference < b.record->preference;
    });
    std::vector<std::string> names;
    names.reserve(kept.size());
    for (const Kept& k : kept) {
        take_ttl(k.ttl);
        names.emplace_back(k.record->replacement);
    }
    ask_srv(std::move(names));
}

void Locator::on_srv(const LookupAnswer& answer) {
    stage_ = Stage::None;
    srv_names_.erase(srv_names_.begin());
    if (answer.kind == LookupAnswer::NoAnswer) failure_ = LocateError::Unanswered;

    std::vector<Srv> records;
    if (answer.kind == LookupAnswer::Records) {
        for (const Record& r : answer.records) {
            if (const SrvRecord* s = std::get_if<SrvRecord>(&r.data)) records.push_back(Srv{*s, r.ttl});
        }
    }

    if (records.empty()) {
        if (!srv_names_.empty()) {
            ask_srv(std::move(srv_names_));
        } else if (is_websocket(protocol_)) {
            fail(LocateError::Unsupported);
        } else {
            // RFC 3263 section 4.2: no SRV records, so the domain itself on the default port.
            ask_hosts({Pair{domain_, default_port()}});
        }
        return;
    }

    // RFC 2782: a single record with the target "." says the service is not offered here.
    if (records.size() == 1 && strip_trailing_dots(records.front().record.target).empty()) {
        take_ttl(records.front().ttl);
        fail(LocateError::NotFound);
        return;
    }
    for (const Srv& s : records) take_ttl(s.ttl);

    // RFC 2782 order: priority groups lowest first; inside a group a weighted
    // draw, zero-weight records first so that they are picked only when r is 0.
    std::stable_sort(records.begin(), records.end(),
                     [](const Srv& a, const Srv& b) { return a.record.priority < b.record.priority; });
    std::vector<Pair> pairs;
    pairs.reserve(records.size());
    std::vector<Srv> group;
    for (std::size_t i = 0; i < records.size();) {
        std::size_t j = i;
        while (j < records.size() && records[j].record.priority == records[i].record.priority) ++j;
        group.assign(records.begin() + static_cast<std::ptrdiff_t>(i), records.begin() + static_cast<std::ptrdiff_t>(j));
        std::stable_partition(group.begin(), group.end(), [](const Srv& s) { return s.record.weight == 0; });
        while (!group.empty()) {
            std::uint64_t total = 0;
            for (const Srv& s : group) total += s.record.weight;
            const std::uint64_t r = next_random() % (total + 1);
            std::size_t pick = group.size() - 1;
            std::uint64_t running = 0;
            for (std::size_t k = 0; k < group.size(); ++k) {
                running += group[k].record.weight;
                if (running >= r) {
                    pick = k;
                    break;
                }
            }
            std::string_view target = strip_trailing_dots(group[pick].record.target);
            if (!target.empty()) pairs.push_back(Pair{std::string(target), group[pick].record.port});
            group.erase(group.begin() + static_cast<std::ptrdiff_t>(pick));
        }
        i = j;
    }
    srv_names_.clear();
    ask_hosts(std::move(pairs));
}

void Locator::ask_hosts(std::vector<Pair> pairs) {
    stage_ = Stage::None;
    hosts_.clear();
    const RecordType type = want_ipv6_ ? RecordType::Aaaa : RecordType::A;
    for (Pair& p : pairs) {
        bool name_seen = false;
        bool duplicate = false;
        for (const HostLookup& h : hosts_) {
            if (!ascii_iequals(h.name, p.name)) continue;
            name_seen = true;
            if (h.port == p.port) {
                duplicate = true;
                break;
            }
        }
        if (duplicate) continue;
        if (!name_seen) queries_.emplace_back(p.name, type);
        HostLookup lookup;
        lookup.name = std::move(p.name);
        lookup.port = p.port;
        hosts_.push_back(std::move(lookup));
    }
    if (hosts_.empty()) {
        fail(failure_);
        return;
    }
    stage_ = Stage::Hosts;
}

void Locator::on_address(std::string_view name, const LookupAnswer& answer) {
    const IpAddr::Family family = want_ipv6_ ? IpAddr::V6 : IpAddr::V4;
    std::vector<IpAddr> addresses;
    std::optional<Duration> smallest;
    if (answer.kind == LookupAnswer::Records) {
        for (const Record& r : answer.records) {
            const IpAddr* a = std::get_if<IpAddr>(&r.data);
            if (a == nullptr || a->family != family) continue;
            addresses.push_back(*a);
            if (!smallest || r.ttl < *smallest) smallest = r.ttl;
        }
    }
    if (smallest) take_ttl(*smallest);
    for (HostLookup& h : hosts_) {
        if (h.state != HostLookup::Pending || !ascii_iequals(h.name, name)) continue;
        if (!addresses.empty()) {
            h.state = HostLookup::Done;
            h.addresses = addresses;
        } else {
            h.state = HostLookup::DoneEmpty;
            h.unanswered = answer.kind == LookupAnswer::NoAnswer;
        }
    }
    const bool pending = std::any_of(hosts_.begin(), hosts_.end(),
                                     [](const HostLookup& h) { return h.state == HostLookup::Pending; });
    if (!pending) finish_hosts();
}

void Locator::finish_hosts() {
    stage_ = Stage::None;
    std::vector<SocketAddr> targets;
    for (const HostLookup& h : hosts_) {
        if (h.unanswered) failure_ = LocateError::Unanswered;
        for (const IpAddr& a : h.addresses) {
            SocketAddr s;
            s.ip = a;
            s.port = h.port;
            if (std::find(targets.begin(), targets.end(), s) == targets.end()) targets.push_back(s);
        }
    }
    hosts_.clear();
    if (targets.empty()) {
        fail(failure_);
        return;
    }
    outcome_ = Located{std::move(targets), min_ttl_};
}

void Locator::fail(LocateError e) {
    outcome_ = e;
    stage_ = Stage::None;
    srv_names_.clear();
    hosts_.clear();
}

void Locator::take_ttl(Duration ttl) {
    if (!min_ttl_ || ttl < *min_ttl_) min_ttl_ = ttl;
}

std::uint64_t Locator::next_random() noexcept {
    std::uint64_t x = rng_;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    rng_ = x;
    return x;
}

}  // namespace kelvor
