/*
 * Runs the client side of a TURN session without touching a socket or a clock: the caller passes
 * in received bytes and the current time, then drains poll_transmit and poll_event. Each request
 * becomes a Transaction that begin builds, queues and arms, and that on_answer or handle_timeout
 * later resolves. Transaction IDs come from the caller and must be supplied before requests can go
 * out. The state moves from Fresh through Allocating to Active and ends in Finished, and schedule
 * works only while Active, renewing the allocation, permissions and channels as they fall due.
 * Application data bypasses transactions through send_to and classify_data.
 */
#include "kelvor-nat/turn/client.hpp"

#include <algorithm>
#include <cstdio>

#include "kelvor-nat/stun/address.hpp"

namespace kelvor::nat::turn {

namespace {

namespace attr = stun::attr;
namespace method = stun::method;

// The second field of Duration counts nanoseconds, so this helper gives whole seconds; set_refresh
// fills in both fields when it needs half a second.
constexpr Duration seconds(std::uint64_t s) { return Duration{s, 0}; }

std::uint16_t method_of(TurnRequest::Kind k) {
    switch (k) {
        case TurnRequest::Kind::Allocate: return method::Allocate;
        case TurnRequest::Kind::Refresh: return method::Refresh;
        case TurnRequest::Kind::CreatePermission: return method::CreatePermission;
        case TurnRequest::Kind::ChannelBind: return method::ChannelBind;
    }
    // Reached only for a value outside the enumeration, because each enumerator returns above.
    return 0;
}

// An absent lifetime does not compare equal to 0, so a plain refresh that leaves the duration to
// the server is not mistaken for a delete.
bool is_delete(const TurnRequest& r) { return r.kind == TurnRequest::Kind::Refresh && r.lifetime == 0u; }

TurnError error_of(TurnError::Kind kind, std::uint16_t code = 0) {
    TurnError e;
    e.kind = kind;
    e.code = code;
    return e;
}

// Codes without a name of their own keep their number in ErrorResponse. abandon relies on this for
// 400, which it must recognise on a failed channel bind. 401 and 438 are diverted to on_challenge
// before they could get here.
TurnError error_for_code(std::uint16_t code, const stun::Message& m) {
    using K = TurnError::Kind;
    switch (code) {
        case 300: {
            auto alt = m.alternate_server();
            // A redirect is of no use without a target, so a 300 that lacks an alternate server is
            // reported as a plain error response with its code.
            if (!alt) return error_of(K::ErrorResponse, 300);
            TurnError e = error_of(K::Redirected);
            e.address = *alt;
            return e;
        }
        case 403: return error_of(K::Forbidden);
        case 420: return error_of(K::UnknownAttribute);
        case 437: return error_of(K::NoAllocation);
        case 440: return error_of(K::FamilyNotSupported);
        case 441: return error_of(K::WrongCredentials);
        case 442: return error_of(K::TransportNotSupported);
        case 443: return error_of(K::PeerFamilyMismatch);
        case 486: return error_of(K::Quota);
        case 508: return error_of(K::Capacity);
        default: return error_of(K::ErrorResponse, code);
    }
}

// Reads four bytes, most significant first, with no length check; callers must have checked the
// size. The bytes 00 00 02 58 give 600.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool same_ip(const IpAddr& a, const IpAddr& b) { return a == b; }

}  // namespace

std::string TurnError::message() const {
    using K = Kind;
    switch (kind) {
        case K::Redirected: {
            std::string s = "redirected to ";
            // IPv6 addresses contain colons themselves, so they are bracketed to keep the port
            // apart from the address.
            if (address.ip.is_v4()) {
                s += address.ip.to_string();
            } else {
                s += '[';
                s += address.ip.to_string();
                s += ']';
            }
            s += ':';
            s += std::to_string(address.port);
            return s;
        }
        case K::NoResponse: return "no response";
        case K::Unauthentic: return "every response failed its integrity check";
        case K::CredentialsRefused: return "the server refused the credentials";
        case K::NoAllocation: return "the server has no allocation on this 5-tuple";
        case K::WrongCredentials: return "these credentials did not create this allocation";
        case K::Quota: return "this user is at the allocation quota";
        case K::Capacity: return "the server has nothing left to allocate";
        case K::FamilyNotSupported: return "the server does not relay that family";
        case K::TransportNotSupported: return "the server does not relay over that";
        case K::PeerFamilyMismatch: return "a peer of a family this allocation does not relay";
        case K::Forbidden: return "refused by the server's administrator";
        case K::UnknownAttribute: return "a comprehension-required attribute nobody here understands";
        case K::StaleNonce: return "the nonce keeps going stale";
        case K::MissingAlgorithms: return "the nonce promises password algorithms that are missing";
        case K::NoCommonAlgorithm: return "no password algorithm in common with the server";
        case K::EmptySuccess: return "a success response with nothing in it";
        case K::UnexpectedFamily: return "a relayed address of a family nobody asked for";
        case K::ChannelMismatch: return "the channel bindings disagree with the server";
        case K::TooLarge: return "the request does not fit a message";
        case K::ErrorResponse: return "error response " + std::to_string(code);
        case K::StreamClosed: return "the connection to the server closed";
    }
    return {};
}

// Maps an error back to the numeric code of the response behind it. Failures noticed on this side,
// such as a timeout or a closed stream, have no such code and give 0.
std::uint16_t TurnError::stun_code() const {
    using K = Kind;
    switch (kind) {
        case K::Redirected: return 300;
        case K::CredentialsRefused: return 401;
        case K::NoAllocation: return 437;
        case K::WrongCredentials: return 441;
        case K::Quota: return 486;
        case K::Capacity: return 508;
        case K::FamilyNotSupported: return 440;
        case K::TransportNotSupported: return 442;
        case K::PeerFamilyMismatch: return 443;
        case K::Forbidden: return 403;
        case K::UnknownAttribute: return 420;
        case K::StaleNonce: return 438;
        case K::ChannelMismatch: return 400;
        case K::ErrorResponse: return code;
        default: return 0;
    }
}

namespace attribute {
std::vector<SocketAddr> relayed_addresses(const stun::Message& m) {
    std::vector<SocketAddr> out;
    m.find_all(attr::XorRelayedAddress, [&](const stun::Attribute& a) {
        // An address that does not decode is skipped, so the result can be shorter than the number
        // of attributes, or empty. on_success treats empty as a failed allocation.
        if (auto addr = stun::address::decode_xor(a.value, m.transaction_id())) out.push_back(*addr);
    });
    return out;
}
std::optional<std::uint32_t> lifetime(const stun::Message& m) {
    auto a = m.locate(attr::Lifetime);
    // A value of the wrong size counts as absent, which also guarantees be32 its four bytes.
    // Callers then fall back to 600 seconds.
    if (!a || a->value.size() != 4) return std::nullopt;
    return be32(a->value.data());
}
}  // namespace attribute

TurnClient::TurnClient(TurnConfig config) : config_(std::move(config)) {
    // The reassembly buffer exists only in stream mode. push_stream and next_stream_frame test for
    // it instead of the config flag.
    if (config_.stream) framing_.emplace();
}

void TurnClient::supply_transaction_id(const TransactionId& id) {
    // IDs beyond the cap are dropped without notice, so topping up the pool too often does no
    // harm.
    if (ids_.size() < kMaxTransactionIds) ids_.push_back(id);
}

std::optional<TransactionId> TurnClient::take_id() {
    if (ids_.empty()) return std::nullopt;
    auto id = ids_.front();
    ids_.pop_front();
    return id;
}

// The queue is bounded by giving up its oldest entry, and the counter records the loss. In
// datagram mode a request lost this way is sent again when its transaction's timer fires, if it
// has sends left.
void TurnClient::queue_transmit(std::vector<std::uint8_t> bytes) {
    if (transmits_.size() >= kMaxTransmits) {
        transmits_.pop_front();
        ++dropped_transmits_;
    }
    transmits_.push_back(std::move(bytes));
}

// When the caller does not poll often enough, the oldest event goes first, so the latest one, such
// as Closed, is the one that stays.
void TurnClient::queue_event(Event e) {
    if (events_.size() >= kMaxEvents) {
        events_.pop_front();
        ++dropped_events_;
    }
    events_.push_back(std::move(e));
}

std::optional<std::vector<std::uint8_t>> TurnClient::poll_transmit() {
    if (transmits_.empty()) return std::nullopt;
    auto b = std::move(transmits_.front());
    transmits_.pop_front();
    return b;
}

std::optional<Event> TurnClient::poll_event() {
    if (events_.empty()) return std::nullopt;
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
}

// Builds from the current auth_, config_ and fallback flags, so those must be updated before a
// retry is built. The order of attributes matters: message integrity covers what precedes it, and
// the fingerprint has to be last. The inner lambda lets any failed add leave early with its error.
std::expected<std::vector<std::uint8_t>, stun::BuildError> TurnClient::build(const TurnRequest& r,
                                                                               const TransactionId& id) const {
    stun::MessageBuilder b(stun::Class::Request, method_of(r.kind), id);
    auto run = [&]() -> std::expected<void, stun::BuildError> {
        if (config_.software) {
            if (auto x = b.add(attr::Software, stun::Bytes(reinterpret_cast<const std::uint8_t*>(config_.software->data()),
                                                           config_.software->size()));
                !x)
                return x;
        }
        switch (r.kind) {
            case TurnRequest::Kind::Allocate: {
                // 0x11 is 17, the IP protocol number for UDP; the other three bytes are reserved
                // and zero.
                const std::uint8_t udp[4] = {0x11, 0, 0, 0};
                if (auto x = b.add(attr::RequestedTransport, udp); !x) return x;
                if (config_.lifetime) {
                    const std::uint64_t s = config_.lifetime->seconds;
                    // The configured duration is 64 bits wide but the attribute holds 32, so
                    // larger values are clamped to the maximum; a plain cast would wrap them to
                    // something short.
                    const std::uint32_t v = s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(s);
                    const std::uint8_t l[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
                    if (auto x = b.add(attr::Lifetime, l); !x) return x;
                }
                // Left out once the server has answered that it does not know the attribute;
                // on_error sets df_refused_ and allocates again.
                if (config_.dont_fragment && !df_refused_) {
                    if (auto x = b.add(attr::DontFragment, {}); !x) return x;
                }
                // A reservation token already fixes which relayed address is wanted, so port and
                // family attributes are not sent beside it. After the fallback both the token and
                // the even-port wish are gone, while a requested family is still sent.
                if (config_.reservation_token && !fallback_taken_) {
                    if (auto x = b.add(attr::ReservationToken, *config_.reservation_token); !x) return x;
                } else {
                    if (config_.even_port != EvenPort::None && !fallback_taken_) {
                        // The top bit asks the server to reserve the next higher port as well;
                        // with the bit clear, only an even port is requested.
                        const std::uint8_t e[1] = {config_.even_port == EvenPort::Reserve ? std::uint8_t{0x80}
                                                                                          : std::uint8_t{0}};
                        if (auto x = b.add(attr::EvenPort, e); !x) return x;
                    }
                    if (config_.family == Family::V4 || config_.family == Family::V6) {
                        const std::uint8_t f[4] = {config_.family == Family::V4 ? std::uint8_t{1} : std::uint8_t{2}, 0,
                                                   0, 0};
                        if (auto x = b.add(attr::RequestedAddressFamily, f); !x) return x;
                    } else if (config_.family == Family::Dual) {
                        // Family 2 is IPv6. Dual asks for it on top of the IPv4 address that a
                        // server allocates by default.
                        const std::uint8_t f[4] = {2, 0, 0, 0};
                        if (auto x = b.add(attr::AdditionalAddressFamily, f); !x) return x;
                    }
                }
                break;
            }
            case TurnRequest::Kind::Refresh:
                // Without a lifetime the attribute is omitted and the server picks the duration.
                // An explicit 0 is sent as such and deletes the allocation.
                if (r.lifetime) {
                    const std::uint32_t v = *r.lifetime;
                    const std::uint8_t l[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
                    if (auto x = b.add(attr::Lifetime, l); !x) return x;
                }
                break;
            case TurnRequest::Kind::CreatePermission:
                for (const IpAddr& ip : r.peers) {
                    SocketAddr peer;
                    // Permissions apply to an IP address as a whole, so only that part is filled
                    // in.
                    peer.ip = ip;
                    if (auto x = b.add_xor_address(attr::XorPeerAddress, peer); !x) return x;
                }
                break;
            case TurnRequest::Kind::ChannelBind: {
                // The channel number goes in the first two bytes, high byte first, followed by two
                // reserved zero bytes: 0x4001 becomes 40 01 00 00.
                const std::uint8_t n[4] = {static_cast<std::uint8_t>(r.channel >> 8), static_cast<std::uint8_t>(r.channel),
                                           0, 0};
                if (auto x = b.add(attr::ChannelNumber, n); !x) return x;
                if (auto x = b.add_xor_address(attr::XorPeerAddress, r.peer); !x) return x;
                break;
            }
        }
        // auth_ is empty until the first challenge has been answered, so the opening request goes
        // out unsigned. on_challenge refuses to set it without credentials.
        if (auth_) {
            const stun::Bytes user = config_.credentials ? stun::Bytes(config_.credentials->username) : stun::Bytes();
            if (auto x = b.add(attr::Username, user); !x) return x;
            if (auto x = b.add(attr::Realm, auth_->realm); !x) return x;
            if (auto x = b.add(attr::Nonce, auth_->nonce); !x) return x;
            if (!auth_->algorithms) {
                if (auto x = b.add_message_integrity(auth_->key.bytes()); !x) return x;
            } else {
                // The server's list is echoed byte for byte beside the chosen algorithm, 1 for MD5
                // or 2 for SHA-256, so the server can check that its offer arrived unchanged.
                if (auto x = b.add(attr::PasswordAlgorithms, *auth_->algorithms); !x) return x;
                const std::uint8_t a[4] = {0, auth_->chosen == stun::Algorithm::Md5 ? std::uint8_t{1} : std::uint8_t{2},
                                           0, 0};
                if (auto x = b.add(attr::PasswordAlgorithm, a); !x) return x;
                if (auto x = b.add_message_integrity_sha256(auth_->key.bytes()); !x) return x;
            }
        }
        if (config_.fingerprint) return b.add_fingerprint();
        return {};
    }();
    if (!run) return std::unexpected(run.error());
    return b.take();
}

// tx.sends must already count the transmission being timed, since the datagram wait is derived
// from it. A stream delivers reliably, so one longer deadline covers the whole exchange.
void TurnClient::arm(Transaction& tx, Instant now) {
    if (config_.stream) {
        tx.deadline = now.plus(config_.stream_timeout);
        return;
    }
    tx.deadline =
        now.plus(stun::binding::retransmit_wait(config_.rto, tx.sends, config_.max_sends, config_.last_wait).wait);
}

// Combinations of options that cannot be asked for together are refused before anything is sent.
// If begin fails the state stays Fresh, so the caller can supply an ID and call again.
std::expected<void, TurnRefusal> TurnClient::allocate(Instant now) {
    if (state_ != State::Fresh) return std::unexpected(TurnRefusal::AlreadyStarted);
    if (config_.reservation_token) {
        if (config_.even_port != EvenPort::None) return std::unexpected(TurnRefusal::TokenWithEvenPort);
        if (config_.family != Family::Unspecified) return std::unexpected(TurnRefusal::TokenWithFamily);
    }
    if (config_.family == Family::Dual && config_.even_port == EvenPort::Reserve)
        return std::unexpected(TurnRefusal::DualWithReserve);
    if (auto r = begin(TurnRequest::allocate(), now); !r) return r;
    state_ = State::Allocating;
    return {};
}

std::expected<void, TurnRefusal> TurnClient::begin(const TurnRequest& request, Instant now) {
    if (ids_.empty()) return std::unexpected(TurnRefusal::NoTransactionId);
    // The ID is only looked at here and removed after the build succeeds, so a request that does
    // not fit costs none.
    const TransactionId id = ids_.front();
    auto bytes = build(request, id);
    if (!bytes) return std::unexpected(TurnRefusal::TooLarge);
    ids_.pop_front();
    Transaction tx;
    tx.request = request;
    tx.bytes = std::move(*bytes);
    tx.id = id;
    tx.sends = 1;
    // Records whether this copy carried credentials. on_challenge needs it to tell a first 401
    // from a refusal, and on_answer to decide whether the response must be authenticated.
    tx.signed_ = auth_.has_value();
    arm(tx, now);
    queue_transmit(tx.bytes);
    // Appending may invalidate references and iterators into transactions_, so callers must not
    // hold any across begin.
    transactions_.push_back(std::move(tx));
    return {};
}

// Sends a refresh with lifetime 0. The allocation stays Active until the answer arrives; success,
// or a 437 saying it is already gone, then closes the client with Released.
std::expected<void, TurnRefusal> TurnClient::delete_allocation(Instant now) {
    if (state_ != State::Active) return std::unexpected(TurnRefusal::NotAllocated);
    refresh_at_.reset();
    return begin(TurnRequest::refresh(0), now);
}

void TurnClient::permit(const IpAddr& peer, Instant now) {
    std::erase_if(withdrawn_, [&](const IpAddr& w) { return same_ip(w, peer); });
    auto it = std::ranges::find_if(permissions_, [&](const Permission& p) { return same_ip(p.ip, peer); });
    // A new entry is due at once. While Active, schedule requests it immediately; before that it
    // waits until the allocation succeeds, and the peers gathered so far go out in one request. A
    // peer already listed keeps its timers.
    if (it == permissions_.end()) permissions_.push_back(Permission{peer, now, std::nullopt});
    schedule(now);
}

// Nothing is sent to the server, where the permission simply runs out. Remembering the peer in
// withdrawn_ keeps an answer still on its way from installing it again; permit and bind_channel
// lift that mark.
void TurnClient::withdraw(const IpAddr& peer, Instant now) {
    std::erase_if(permissions_, [&](const Permission& p) { return same_ip(p.ip, peer); });
    if (std::ranges::none_of(withdrawn_, [&](const IpAddr& w) { return same_ip(w, peer); }))
        withdrawn_.push_back(peer);
    for (auto it = channels_.begin(); it != channels_.end();) {
        if (same_ip(it->peer.ip, peer)) {
            // The number must not go to another peer until 300 seconds after the binding has
            // ended. A channel not yet confirmed is assumed to last the full 600, so its number is
            // held for 900 seconds from now.
            const Instant expiry = it->expiry.value_or(now.plus(seconds(600)));
            quarantines_.push_back(Quarantine{it->number, it->peer, expiry.plus(seconds(300))});
            it = channels_.erase(it);
        } else {
            ++it;
        }
    }
}

// Returns the number as soon as it is picked, before the server has confirmed it; channel()
// reports it only after that. A peer that is already bound or pending gets its existing number
// back.
std::optional<std::uint16_t> TurnClient::bind_channel(const SocketAddr& peer, Instant now) {
    for (const Channel& c : channels_)
        if (c.peer == peer) return c.number;
    std::optional<std::uint16_t> number;
    // A quarantined number is closed to other peers but may return to the peer it was bound to, so
    // that one is preferred over a fresh number.
    for (const Quarantine& q : quarantines_)
        if (q.peer == peer && q.until > now) number = q.number;
    if (!number) {
        for (std::uint32_t n = kFirstChannel; n <= kLastChannel && !number; ++n) {
            const bool used = std::ranges::any_of(channels_, [&](const Channel& c) { return c.number == n; }) ||
                              std::ranges::any_of(quarantines_, [&](const Quarantine& q) {
                                  return q.number == n && q.until > now;
                              });
            if (!used) number = static_cast<std::uint16_t>(n);
        }
    }
    if (!number) return std::nullopt;
    // This also removes an entry for the number whose time has passed but which schedule has not
    // swept out yet.
    std::erase_if(quarantines_, [&](const Quarantine& q) { return q.number == *number; });
    std::erase_if(withdrawn_, [&](const IpAddr& w) { return same_ip(w, peer.ip); });
    // The channel must be listed before permit runs, because permit calls schedule, which is what
    // sends the bind request.
    channels_.push_back(Channel{*number, peer, now, std::nullopt});
    permit(peer.ip, now);
    return number;
}

// An expiry is set when the server accepts the bind, so a channel still waiting for its answer is
// not reported and send_to uses an indication instead.
std::optional<std::uint16_t> TurnClient::channel(const SocketAddr& peer) const {
    for (const Channel& c : channels_)
        if (c.peer == peer && c.expiry) return c.number;
    return std::nullopt;
}

// Counts a permission once the server has granted it. No time is passed in: a lapsed permission
// stops counting when schedule clears its expiry, so handle_timeout has to be called when deadline
// falls due.
bool TurnClient::has_permission(const IpAddr& peer) const {
    return std::ranges::any_of(permissions_, [&](const Permission& p) { return same_ip(p.ip, peer) && p.expiry; });
}

bool TurnClient::permission_in_flight(const IpAddr& ip) const {
    return std::ranges::any_of(transactions_, [&](const Transaction& t) {
        return t.request.kind == TurnRequest::Kind::CreatePermission &&
               std::ranges::any_of(t.request.peers, [&](const IpAddr& p) { return same_ip(p, ip); });
    });
}

// Stops schedule from sending a second bind while one is unanswered; refresh_at stays in the past
// until the answer moves it.
bool TurnClient::channel_in_flight(std::uint16_t number) const {
    return std::ranges::any_of(transactions_, [&](const Transaction& t) {
        return t.request.kind == TurnRequest::Kind::ChannelBind && t.request.channel == number;
    });
}

// A delete is a refresh too, so no ordinary renewal is sent while one is waiting for its answer.
bool TurnClient::refresh_in_flight() const {
    return std::ranges::any_of(transactions_,
                               [](const Transaction& t) { return t.request.kind == TurnRequest::Kind::Refresh; });
}

// Long lifetimes are renewed a minute before they end, short ones at the halfway point: 600 gives
// 540 seconds, 120 gives 60, and 75 gives 37.5.
void TurnClient::set_refresh(std::uint32_t lifetime, Instant now) {
    refresh_at_ = lifetime > 120 ? now.plus(seconds(lifetime - 60))
                                 : now.plus(Duration{lifetime / 2, lifetime % 2 ? 500'000'000u : 0u});
}

// Reached from permission answers and from channel binds, since binding a channel also installs a
// permission for the peer's address. A renewal passes through here as well, so PermissionInstalled
// is queued again each time.
void TurnClient::install(const IpAddr& ip, Instant now) {
    if (std::ranges::any_of(withdrawn_, [&](const IpAddr& w) { return same_ip(w, ip); })) return;
    auto it = std::ranges::find_if(permissions_, [&](const Permission& p) { return same_ip(p.ip, ip); });
    if (it == permissions_.end()) {
        permissions_.push_back(Permission{ip, std::nullopt, std::nullopt});
        it = permissions_.end() - 1;
    }
    // Renewal starts after 240 of the 300 seconds, which leaves a minute for retransmissions
    // before the permission lapses.
    it->refresh_at = now.plus(seconds(240));
    it->expiry = now.plus(seconds(300));
    Event e;
    e.kind = Event::Kind::PermissionInstalled;
    e.peer_ip = ip;
    queue_event(e);
}

// Deals with what has expired first and sends what is due afterwards, so a permission that has
// just lapsed is requested again in the same pass. Calling it repeatedly is harmless: the
// in-flight checks hold back duplicates.
void TurnClient::schedule(Instant now) {
    if (state_ != State::Active) return;
    for (Permission& p : permissions_) {
        if (p.expiry && *p.expiry <= now) {
            p.expiry.reset();
            p.refresh_at = now;
        }
    }
    std::erase_if(quarantines_, [&](const Quarantine& q) { return q.until <= now; });
    for (std::size_t i = 0; i < channels_.size();) {
        if (channels_[i].expiry && *channels_[i].expiry <= now) {
            // An expired channel is dropped through the same path as a failed bind, which
            // quarantines the number and queues ChannelFailed. abandon erases the entry, so the
            // index must stay where it is.
            Transaction fake;
            fake.request.kind = TurnRequest::Kind::ChannelBind;
            fake.request.channel = channels_[i].number;
            fake.request.peer = channels_[i].peer;
            abandon(fake, error_of(TurnError::Kind::NoResponse), now);
            if (state_ != State::Active) return;
        } else {
            ++i;
        }
    }
    if (refresh_at_ && *refresh_at_ <= now && !refresh_in_flight()) {
        std::optional<std::uint32_t> lifetime;
        // A configured lifetime of 0 is left out here, because sending it would delete the
        // allocation instead of renewing it.
        if (config_.lifetime && (config_.lifetime->seconds > 0)) {
            lifetime = config_.lifetime->seconds > 0xFFFFFFFFu ? 0xFFFFFFFFu
                                                                : static_cast<std::uint32_t>(config_.lifetime->seconds);
        }
        // The timer is cleared only if the request went out. Without a transaction ID it stays
        // due, and the next pass tries again.
        if (begin(TurnRequest::refresh(lifetime), now)) refresh_at_.reset();
    }
    TurnRequest perm;
    perm.kind = TurnRequest::Kind::CreatePermission;
    // Due peers share a single request, so they also share its outcome: an error answer fails each
    // of them.
    for (const Permission& p : permissions_)
        if (p.refresh_at && *p.refresh_at <= now && !permission_in_flight(p.ip)) perm.peers.push_back(p.ip);
    if (!perm.peers.empty()) (void)begin(perm, now);
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        const Channel c = channels_[i];
        if (!c.refresh_at || *c.refresh_at > now || channel_in_flight(c.number)) continue;
        TurnRequest bind;
        bind.kind = TurnRequest::Kind::ChannelBind;
        bind.channel = c.number;
        bind.peer = c.peer;
        // If a bind cannot be started, the remaining channels keep their due times and are tried
        // on the next pass.
        if (!begin(bind, now)) break;
    }
}

// Gives the earliest moment at which handle_timeout has work to do, or nothing if there is none.
std::optional<Instant> TurnClient::deadline() const {
    std::optional<Instant> d;
    auto take = [&](std::optional<Instant> t) {
        if (t && (!d || *t < *d)) d = t;
    };
    for (const Transaction& t : transactions_) take(t.deadline);
    if (state_ == State::Active) {
        take(refresh_at_);
        for (const Permission& p : permissions_) {
            // The renewal time of an item in flight already lies in the past. Including it would
            // make the deadline immediate and have the caller spin until the answer came. Expiry
            // still counts, as it applies whether or not an answer arrives.
            if (!permission_in_flight(p.ip)) take(p.refresh_at);
            take(p.expiry);
        }
        for (const Channel& c : channels_) {
            if (!channel_in_flight(c.number)) take(c.refresh_at);
            take(c.expiry);
        }
    }
    return d;
}

void TurnClient::handle_timeout(Instant now) {
    if (state_ == State::Finished) return;
    // The IDs are collected first because rebuild and abandon change transactions_ during the
    // loop. Each one is looked up again, and one that has disappeared is skipped.
    std::vector<TransactionId> due;
    for (const Transaction& t : transactions_)
        if (t.deadline <= now) due.push_back(t.id);
    for (const TransactionId& id : due) {
        if (state_ == State::Finished) return;
        auto it = std::ranges::find_if(transactions_, [&](const Transaction& t) { return t.id == id; });
        if (it == transactions_.end()) continue;
        // This transaction was waiting for a transaction ID, not for an answer, so its old bytes
        // must not be sent again.
        if (it->rebuild_pending) {
            rebuild(*it, now);
            continue;
        }
        // On a stream a repeat would only duplicate a request that is delivered anyway, so the
        // first timeout is final.
        if (config_.stream || it->sends >= config_.max_sends) {
            Transaction tx = std::move(*it);
            transactions_.erase(it);
            // If answers did arrive but failed their integrity check, the caller is told so
            // instead of hearing that the server was silent.
            abandon(tx, error_of(tx.integrity_failed ? TurnError::Kind::Unauthentic : TurnError::Kind::NoResponse),
                    now);
            continue;
        }
        // Counted before arm, which derives the next wait from sends. The same bytes and ID go out
        // again, so an answer to any earlier copy still matches.
        ++it->sends;
        arm(*it, now);
        queue_transmit(it->bytes);
    }
    schedule(now);
}

// Gives a challenged request a new ID and signs it with the current auth_, which must be set by
// then. tx refers into transactions_ and must not be used once its entry has been erased.
void TurnClient::rebuild(Transaction& tx, Instant now) {
    auto id = take_id();
    if (!id) {
        // With no ID at hand, the deadline is set to now, so the next handle_timeout comes back
        // here instead of retransmitting.
        tx.rebuild_pending = true;
        tx.deadline = now;
        return;
    }
    auto bytes = build(tx.request, *id);
    if (!bytes) {
        Transaction copy = std::move(tx);
        std::erase_if(transactions_, [&](const Transaction& t) { return t.id == copy.id; });
        abandon(copy, error_of(TurnError::Kind::TooLarge), now);
        return;
    }
    tx.id = *id;
    tx.bytes = std::move(*bytes);
    tx.signed_ = true;
    // The signed request is a new message, so it gets the full count of sends and a clean
    // integrity record.
    tx.sends = 1;
    tx.integrity_failed = false;
    tx.rebuild_pending = false;
    arm(tx, now);
    queue_transmit(tx.bytes);
}

// Ends the session with a single final event: Closed with the error, or Released when the pointer
// is null. It does not check the state itself, so callers make sure it is not already Finished.
// Queued transmits are kept, which lets a last delete still go out.
void TurnClient::close(const TurnError* error) {
    state_ = State::Finished;
    transactions_.clear();
    permissions_.clear();
    channels_.clear();
    quarantines_.clear();
    refresh_at_.reset();
    Event e;
    if (error) {
        e.kind = Event::Kind::Closed;
        e.error = *error;
    } else {
        e.kind = Event::Kind::Released;
    }
    queue_event(e);
}

// Undoes what a failed request stood for. Losing an Allocate or Refresh ends the session, while a
// failed permission or bind affects only its own peers. tx must not live in transactions_, because
// close clears that list while tx may still be in use.
void TurnClient::abandon(const Transaction& tx, const TurnError& error, Instant now) {
    switch (tx.request.kind) {
        case TurnRequest::Kind::Allocate:
        case TurnRequest::Kind::Refresh:
            if (state_ != State::Finished) close(&error);
            return;
        case TurnRequest::Kind::CreatePermission:
            for (const IpAddr& ip : tx.request.peers) {
                std::erase_if(permissions_, [&](const Permission& p) { return same_ip(p.ip, ip); });
                Event e;
                e.kind = Event::Kind::PermissionFailed;
                e.peer_ip = ip;
                e.error = error;
                queue_event(e);
            }
            return;
        case TurnRequest::Kind::ChannelBind: {
            std::erase_if(channels_, [&](const Channel& c) {
                return c.number == tx.request.channel && c.peer == tx.request.peer;
            });
            // The number is withheld from other peers for 300 seconds, though bind_channel may
            // give it back to this same peer.
            quarantines_.push_back(Quarantine{tx.request.channel, tx.request.peer, now.plus(seconds(300))});
            Event e;
            e.kind = Event::Kind::ChannelFailed;
            e.channel = tx.request.channel;
            e.peer = tx.request.peer;
            e.error = error;
            queue_event(e);
            // A 400 here means that the two sides disagree about the bindings, so the allocation
            // is given up. The delete is queued before close, which drops its transaction but not
            // its bytes; it goes out once and no answer is awaited.
            if (error.kind == TurnError::Kind::ErrorResponse && error.code == 400) {
                (void)begin(TurnRequest::refresh(0), now);
                const TurnError mismatch = error_of(TurnError::Kind::ChannelMismatch);
                if (state_ != State::Finished) close(&mismatch);
            }
            return;
        }
    }
}

// Matches a response to its request by ID and method and ignores strays. Challenges are handled
// before the integrity check, since a server may send them unsigned.
void TurnClient::on_answer(const stun::Message& m, Instant now) {
    auto it = std::ranges::find_if(transactions_, [&](const Transaction& t) {
        return t.id == m.transaction_id() && method_of(t.request.kind) == m.method();
    });
    if (it == transactions_.end()) return;
    if (m.verify_fingerprint() == stun::Verification::Invalid) return;
    if (m.check_comprehension()) {
        Transaction tx = std::move(*it);
        transactions_.erase(it);
        abandon(tx, error_of(TurnError::Kind::UnknownAttribute), now);
        return;
    }
    const auto error = m.message_class() == stun::Class::Error ? m.error_code() : std::nullopt;
    if (error && (error->code == 401 || error->code == 438)) {
        on_challenge(static_cast<std::size_t>(it - transactions_.begin()), m, error->code, now);
        return;
    }
    if (config_.credentials && stun::binding::is_unsigned_bad_request(m)) return;
    if (it->signed_ && auth_ && !stun::binding::response_is_authentic(m, auth_->key)) {
        // The transaction stays open, because the genuine answer may still arrive. The flag only
        // changes the error reported if none does.
        it->integrity_failed = true;
        return;
    }
    // Moved out and erased before the handlers run, since they may start new requests or clear the
    // whole list.
    Transaction tx = std::move(*it);
    transactions_.erase(it);
    if (m.message_class() == stun::Class::Success)
        on_success(std::move(tx), m, now);
    else
        on_error(std::move(tx), m, now);
}

// Takes realm and nonce from a 401 or 438, stores them as the new auth_ and sends the request
// again signed. The limits below keep a server that goes on challenging from causing an endless
// exchange.
void TurnClient::on_challenge(std::size_t index, const stun::Message& m, std::uint16_t code, Instant now) {
    using K = TurnError::Kind;
    auto fail = [&](K kind) {
        Transaction tx = std::move(transactions_[index]);
        transactions_.erase(transactions_.begin() + static_cast<std::ptrdiff_t>(index));
        abandon(tx, error_of(kind), now);
    };
    auto realm = m.locate(attr::Realm);
    auto nonce = m.locate(attr::Nonce);
    if (!realm || !nonce || !config_.credentials) return fail(K::CredentialsRefused);
    auto offered = m.locate(attr::PasswordAlgorithms);
    std::optional<std::vector<std::uint8_t>> algorithms;
    stun::Algorithm chosen = stun::Algorithm::Md5;
    if ((stun::binding::security_features(nonce->value) & stun::binding::kPasswordAlgorithmsFeature) || offered) {
        // The nonce can announce that a list of algorithms comes with it. If the list is absent,
        // the request fails instead of falling back to MD5.
        if (!offered) return fail(K::MissingAlgorithms);
        bool md5 = false, sha256 = false;
        stun::OfferedAlgorithms list(offered->value);
        while (auto a = list.next()) {
            md5 = md5 || *a == stun::kAlgorithmMd5;
            sha256 = sha256 || *a == stun::kAlgorithmSha256;
        }
        if (!md5 && !sha256) return fail(K::NoCommonAlgorithm);
        // SHA-256 wins whenever it is offered, whatever its place in the list.
        chosen = sha256 ? stun::Algorithm::Sha256 : stun::Algorithm::Md5;
        algorithms.emplace(offered->value.begin(), offered->value.end());
    }
    Transaction& tx = transactions_[index];
    if (code == 438) {
        const bool repeated = std::ranges::any_of(tx.stale_nonces, [&](const std::vector<std::uint8_t>& n) {
            return std::ranges::equal(n, nonce->value);
        });
        // Up to three different stale nonces are accepted per transaction and the fourth 438
        // fails. A nonce seen before fails at once, as signing with it again would change nothing.
        if (repeated || tx.stale_nonces.size() >= 3) return fail(K::StaleNonce);
        tx.stale_nonces.emplace_back(nonce->value.begin(), nonce->value.end());
    } else {
        const bool same_realm = auth_ && std::ranges::equal(auth_->realm, realm->value);
        // A 401 to a request signed for this same realm means that the credentials themselves were
        // refused. A first 401 to an unsigned request, or one naming a different realm, earns one
        // more try.
        if ((tx.signed_ && same_realm) || tx.challenged) return fail(K::CredentialsRefused);
        tx.challenged = true;
    }
    Auth a;
    a.realm.assign(realm->value.begin(), realm->value.end());
    a.nonce.assign(nonce->value.begin(), nonce->value.end());
    a.algorithms = std::move(algorithms);
    a.chosen = chosen;
    // The nonce is not an input to the key. Answers to requests already in flight therefore still
    // verify after a mere nonce change, as long as realm and algorithm stay the same.
    a.key = stun::Key::derive(chosen, config_.credentials->username, a.realm, config_.credentials->password);
    auth_ = std::move(a);
    rebuild(tx, now);
}

void TurnClient::on_success(Transaction tx, const stun::Message& m, Instant now) {
    using K = TurnError::Kind;
    switch (tx.request.kind) {
        case TurnRequest::Kind::Allocate: {
            // A late success for a second Allocate must not overwrite the allocation in use.
            if (state_ == State::Finished || state_ == State::Active) return;
            auto relayed = attribute::relayed_addresses(m);
            if (relayed.empty()) {
                const auto e = error_of(K::EmptySuccess);
                return close(&e);
            }
            if (config_.family == Family::V4 || config_.family == Family::V6) {
                const bool want_v4 = config_.family == Family::V4;
                // One address of the wrong family is enough to reject the whole allocation when a
                // single family was asked for.
                if (std::ranges::any_of(relayed, [&](const SocketAddr& a) { return a.ip.is_v4() != want_v4; })) {
                    const auto e = error_of(K::UnexpectedFamily);
                    return close(&e);
                }
            }
            // A missing or malformed lifetime is taken as 600 seconds, while an explicit 0 means
            // that nothing usable was allocated.
            const std::uint32_t lifetime = attribute::lifetime(m).value_or(600);
            if (lifetime == 0) {
                const auto e = error_of(K::EmptySuccess);
                return close(&e);
            }
            state_ = State::Active;
            relayed_ = relayed;
            mapped_ = m.xor_mapped_address();
            if (auto t = m.locate(attr::ReservationToken); t && t->value.size() == 8) {
                token_.emplace();
                std::copy(t->value.begin(), t->value.end(), token_->begin());
            }
            // Success with the attribute present shows that the server accepted it, so send_to may
            // put it on each indication from here on.
            df_in_force_ = config_.dont_fragment && !df_refused_;
            set_refresh(lifetime, now);
            Event e;
            e.kind = Event::Kind::Allocated;
            e.mapped = mapped_;
            e.relayed = relayed.front();
            e.lifetime = lifetime;
            queue_event(e);
            for (std::size_t i = 1; i < relayed.size(); ++i) {
                Event x;
                x.kind = Event::Kind::AlsoRelayed;
                x.relayed = relayed[i];
                queue_event(x);
            }
            if (auto a = m.locate(attr::AddressErrorCode); a && a->value.size() >= 4) {
                const std::uint8_t family = a->value[0];
                const std::uint8_t cls = a->value[2] & 7;
                const std::uint8_t number = a->value[3];
                // Only well-formed codes from 300 to 699 are reported. A class of 4 and a number
                // of 40 give 440, meaning that one family was refused while the other was
                // allocated.
                if ((family == 1 || family == 2) && cls >= 3 && cls <= 6 && number < 100) {
                    Event x;
                    x.kind = Event::Kind::FamilyRefused;
                    x.family = family;
                    x.code = static_cast<std::uint16_t>(cls * 100 + number);
                    queue_event(x);
                }
            }
            // Sends the permissions and channel binds that were requested before the allocation
            // existed. It needs the Active state set above.
            schedule(now);
            return;
        }
        case TurnRequest::Kind::Refresh: {
            if (state_ == State::Finished) return;
            if (is_delete(tx.request)) return close(nullptr);
            const std::uint32_t lifetime = attribute::lifetime(m).value_or(600);
            // A server may answer a normal renewal with lifetime 0, in which case the allocation
            // is gone and the client closes as if it had been released.
            if (lifetime == 0) return close(nullptr);
            set_refresh(lifetime, now);
            Event e;
            e.kind = Event::Kind::Refreshed;
            e.lifetime = lifetime;
            queue_event(e);
            return;
        }
        case TurnRequest::Kind::CreatePermission:
            for (const IpAddr& ip : tx.request.peers) install(ip, now);
            return;
        case TurnRequest::Kind::ChannelBind: {
            for (Channel& c : channels_) {
                if (c.number == tx.request.channel && c.peer == tx.request.peer) {
                    c.expiry = now.plus(seconds(600));
                    // Renewal is due a minute before the binding's 600 seconds run out.
                    c.refresh_at = now.plus(seconds(540));
                }
            }
            install(tx.request.peer.ip, now);
            Event e;
            e.kind = Event::Kind::ChannelBound;
            e.channel = tx.request.channel;
            e.peer = tx.request.peer;
            queue_event(e);
            return;
        }
    }
}

void TurnClient::on_error(Transaction tx, const stun::Message& m, Instant now) {
    const auto ec = m.error_code();
    // An error response without a readable code counts as 0, which matches none of the special
    // cases and ends as a general ErrorResponse.
    const std::uint16_t code = ec ? ec->code : 0;
    if (tx.request.kind == TurnRequest::Kind::Refresh && code == 437) {
        // For a delete, a server that knows no allocation has already reached the wanted result,
        // so this counts as a release.
        if (is_delete(tx.request)) {
            if (state_ != State::Finished) close(nullptr);
            return;
        }
        return abandon(tx, error_of(TurnError::Kind::NoAllocation), now);
    }
    if (tx.request.kind == TurnRequest::Kind::Allocate && state_ != State::Finished) {
        const bool sent_extras =
            (config_.even_port != EvenPort::None || config_.reservation_token.has_value()) && !fallback_taken_;
        if (code == 508 && sent_extras) {
            // Set before begin because build reads it to leave out the token and even-port
            // attributes. It also allows this retry only once: a second 508 falls through and is
            // reported as Capacity.
            fallback_taken_ = true;
            if (!begin(TurnRequest::allocate(), now)) abandon(tx, error_of(TurnError::Kind::TooLarge), now);
            return;
        }
        if (code == 420 && config_.dont_fragment && !df_refused_) {
            bool listed = false;
            if (auto u = m.locate(attr::UnknownAttributes)) {
                // The value is a list of 16-bit attribute types, high byte first; a stray last
                // byte is ignored.
                for (std::size_t i = 0; i + 1 < u->value.size(); i += 2)
                    listed = listed || ((u->value[i] << 8) | u->value[i + 1]) == attr::DontFragment;
            }
            if (listed) {
                // The retry happens only if the server named this very attribute. With the 508
                // fallback, one allocation can thus go through at most two such reduced retries.
                df_refused_ = true;
                if (!begin(TurnRequest::allocate(), now)) abandon(tx, error_of(TurnError::Kind::TooLarge), now);
                return;
            }
        }
    }
    abandon(tx, error_for_code(code, m), now);
}

// --- data path ---

std::expected<void, SendRefusal> TurnClient::send_to(const SocketAddr& peer, stun::Bytes data,
                                                     std::vector<std::uint8_t>& out) {
    if (state_ != State::Active) return std::unexpected(SendRefusal::NotAllocated);
    // Refused here because the server would discard data for a peer without a permission.
    if (!has_permission(peer.ip)) return std::unexpected(SendRefusal::NoPermission);
    // A bound channel needs only a short header and no transaction ID, so it is preferred whenever
    // one is confirmed.
    if (auto number = channel(peer)) {
        if (!channel_data::encode(*number, data, config_.stream, out)) return std::unexpected(SendRefusal::TooLarge);
        return {};
    }
    if (ids_.empty()) return std::unexpected(SendRefusal::NoTransactionId);
    // Media goes this way until its channel is bound: the indication is built in the
    // storage the last one used.
    stun::MessageBuilder b(stun::Class::Indication, method::Send, ids_.front(), std::move(indication_));
    // The steps stop at the first one that does not fit. The ID is removed from the pool only when
    // all have succeeded.
    const bool built = b.add_xor_address(attr::XorPeerAddress, peer) &&
                       (!df_in_force_ || b.add(attr::DontFragment, {})) && b.add(attr::Data, data);
    if (built) {
        ids_.pop_front();
        const auto bytes = b.bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    // The builder took the storage over, so it is handed back on failure as well, before the
    // result is checked.
    indication_ = b.take();
    if (!built) return std::unexpected(SendRefusal::TooLarge);
    return {};
}

// ChannelData and indications: what a shared socket may look at without changing anything.
TurnInput TurnClient::classify_data(stun::Bytes bytes, const stun::Message* indication) const {
    TurnInput in;
    const std::uint8_t first = bytes[0];
    if (first >= 0x40 && first <= 0x4F) {
        if (state_ != State::Active || bytes.size() < 4) return in;
        const std::size_t length = (std::size_t{bytes[2]} << 8) | bytes[3];
        // The length field decides where the payload ends, so padding after it is ignored. A
        // header of 40 01 00 03 with three data bytes and one of padding gives start 4 and end 7.
        if (4 + length > bytes.size()) return in;
        const std::uint16_t number = static_cast<std::uint16_t>((first << 8) | bytes[1]);
        auto c = std::ranges::find_if(channels_, [&](const Channel& ch) { return ch.number == number && ch.expiry; });
        if (c == channels_.end() || !has_permission(c->peer.ip)) return in;
        in.kind = TurnInput::Kind::Data;
        in.peer = c->peer;
        in.start = 4;
        in.end = 4 + length;
        return in;
    }
    if (!indication) return in;
    const stun::Message& m = *indication;
    if (m.method() != method::Data || state_ != State::Active) return in;
    auto pa = m.locate(attr::XorPeerAddress);
    if (!pa) return in;
    auto peer = stun::address::decode_xor(pa->value, m.transaction_id());
    if (!peer || !has_permission(peer->ip)) return in;
    // An ICMP report takes precedence over a Data attribute in the same indication. The length
    // check covers the type, the code and the four bytes read after them.
    if (auto icmp = m.locate(attr::Icmp); icmp && icmp->value.size() >= 8) {
        in.kind = TurnInput::Kind::Icmp;
        in.peer = *peer;
        in.icmp_type = icmp->value[2];
        in.icmp_code = icmp->value[3];
        in.icmp_data = be32(icmp->value.data() + 4);
        return in;
    }
    if (auto d = m.locate(attr::Data)) {
        in.kind = TurnInput::Kind::Data;
        in.peer = *peer;
        // The offset is a difference of pointers, so the indication must have been parsed from
        // this same buffer.
        in.start = static_cast<std::size_t>(d->value.data() - bytes.data());
        in.end = in.start + d->value.size();
    }
    return in;
}

TurnInput TurnClient::handle_input(stun::Bytes bytes, Instant now) {
    TurnInput in;
    // The first byte tells the protocols apart: 0 to 3 starts a STUN message and 0x40 to 0x4F
    // channel data. Anything else gets a default result, which lets one socket be shared with
    // other traffic.
    if (bytes.empty() || (bytes[0] > 3 && (bytes[0] < 0x40 || bytes[0] > 0x4F))) return in;
    if (bytes[0] >= 0x40) return classify_data(bytes, nullptr);
    auto parsed = stun::Message::parse(bytes);
    if (!parsed) return in;
    switch (parsed->message_class()) {
        case stun::Class::Request: return in;
        case stun::Class::Indication: return classify_data(bytes, &*parsed);
        case stun::Class::Success:
        case stun::Class::Error:
            on_answer(*parsed, now);
            // Handled is returned even if the answer matched no transaction. The call may have
            // queued requests and events, so the caller should poll for both afterwards.
            in.kind = TurnInput::Kind::Handled;
            return in;
    }
    return in;
}

// Yields a result only for relayed application data. Answers and ICMP reports give nothing, and
// the caller passes those to handle_input, which may change state.
std::optional<TurnInput> TurnClient::peek(stun::Bytes bytes) const {
    if (bytes.empty() || (bytes[0] > 3 && (bytes[0] < 0x40 || bytes[0] > 0x4F))) return std::nullopt;
    TurnInput in;
    if (bytes[0] >= 0x40) {
        in = classify_data(bytes, nullptr);
    } else {
        auto parsed = stun::Message::parse(bytes);
        if (!parsed || parsed->message_class() != stun::Class::Indication) return std::nullopt;
        in = classify_data(bytes, &*parsed);
    }
    if (in.kind != TurnInput::Kind::Data) return std::nullopt;
    return in;
}

bool TurnClient::push_stream(stun::Bytes bytes) {
    if (!framing_ || state_ == State::Finished) return false;
    framing_->push(bytes);
    return true;
}

// Has three outcomes: true with a frame copied out, false when more bytes are needed, or an error.
// After broken framing the next message boundary cannot be found, so the connection is treated as
// lost.
std::expected<bool, FrameError> TurnClient::next_stream_frame(std::vector<std::uint8_t>& frame) {
    if (!framing_) return false;
    auto next = framing_->next_frame();
    if (!next) {
        lose_stream();
        return std::unexpected(next.error());
    }
    if (!*next) return false;
    frame.assign((*next)->begin(), (*next)->end());
    return true;
}

// Handles one frame per call, so the caller repeats it until NoFrame. The start and end in the
// result index into frame, which must be left unchanged until the payload has been read.
TurnInput TurnClient::poll_stream(std::vector<std::uint8_t>& frame, Instant now) {
    TurnInput in;
    auto next = next_stream_frame(frame);
    if (!next) {
        in.kind = TurnInput::Kind::FrameBroken;
        in.frame_error = next.error();
        return in;
    }
    if (!*next) {
        in.kind = TurnInput::Kind::NoFrame;
        return in;
    }
    return handle_input(frame, now);
}

void TurnClient::stream_closed() {
    if (config_.stream) lose_stream();
}

// Queued requests have no connection left to carry them and are discarded. If the session had
// already finished, no second closing event is queued.
void TurnClient::lose_stream() {
    transmits_.clear();
    if (state_ != State::Finished) {
        const auto e = error_of(TurnError::Kind::StreamClosed);
        close(&e);
    }
}

}  // namespace kelvor::nat::turn
