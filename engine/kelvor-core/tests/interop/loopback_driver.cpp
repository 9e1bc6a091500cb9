/*
 * Runs one side of a SIP call over a real loopback UDP socket while the endpoint does the protocol
 * work and stays free of I/O. Datagrams read by receive_waiting go into the endpoint, whose queued
 * events reach on_event and whose queued transmits reach send, both through drain. Calls made on
 * the endpoint just queue work, so nothing leaves the socket until the next drain. open must
 * succeed first; a caller then uses call, and both roles repeat pump until done or failed. The
 * free functions at the top convert addresses, build text and send single datagrams without
 * touching driver state.
 */
#include "loopback_driver.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace kelvor::interop {
namespace {

// The names of the event variants, in their declaration order.
constexpr std::array<std::string_view, std::variant_size_v<Event::Variant>> kEventNames{
    "Provisional",      "ReliableProvisional", "Established",     "Failed",
    "ReinviteProgress", "ReinviteAnswered",    "ReinviteFailed",  "ReinviteGlare",
    "CancelSent",       "Cancelled",           "CancelLostRace",  "IncomingInvite",
    "IncomingReinvite", "IncomingCancel",      "IncomingAck",     "IncomingPrack",
    "IncomingBye",      "IncomingInDialog",    "Challenged",      "TokenChallenged",
    "DialogTerminated", "Response",            "RequestFailed",   "IncomingOutOfDialog",
    "TransactionTerminated", "ResolveNeeded",  "FlowFailed",      "Overloaded",
    "TransportWanted",
};

}  // namespace

// Gives nothing for an address that is not IPv4. The port is converted to network order, but the
// four address bytes are copied unchanged because they already stand in that order.
std::optional<sockaddr_in> to_sockaddr(const SocketAddr& a) {
    if (!a.ip.is_v4()) return std::nullopt;
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(a.port);
    std::memcpy(&s.sin_addr.s_addr, a.ip.bytes.data(), 4);
    return s;
}

SocketAddr from_sockaddr(const sockaddr_in& s) {
    SocketAddr a;
    const auto* b = reinterpret_cast<const std::uint8_t*>(&s.sin_addr.s_addr);
    a.ip = IpAddr::v4(b[0], b[1], b[2], b[3]);
    a.port = ntohs(s.sin_port);
    return a;
}

std::string text_of(const SocketAddr& a) { return a.ip.to_string() + ":" + std::to_string(a.port); }

// Reads errno at the moment of the call, so it has to run before anything that may change errno.
// The error paths here build their text before they close the descriptor for that reason.
std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Each line ends in CRLF, as SDP requires. The port is just written into the text, so 40000 gives
// "m=audio 40000 RTP/AVP 0"; no media socket is opened here.
std::string minimal_sdp(std::string_view origin_user, std::uint16_t media_port) {
    std::string s;
    s += "v=0\r\n";
    s += "o=" + std::string(origin_user) + " 1 1 IN IP4 127.0.0.1\r\n";
    s += "s=-\r\n";
    s += "c=IN IP4 127.0.0.1\r\n";
    s += "t=0 0\r\n";
    s += "m=audio " + std::to_string(media_port) + " RTP/AVP 0\r\n";
    s += "a=rtpmap:0 PCMU/8000\r\n";
    return s;
}

// The variant index selects the name, so the table has to follow the declaration order. Its size
// comes from the variant: a surplus name does not compile, while a forgotten one leaves an empty
// string at the end.
std::string_view event_name(const Event& event) { return kEventNames[event.index()]; }

// The result is a view into the caller's bytes and must be copied to outlive them. "BYE
// sip:a\r\nVia: ..." gives "BYE sip:a"; text without a line end comes back whole.
std::string_view first_line(std::string_view bytes) {
    const auto end = bytes.find_first_of("\r\n");
    return end == std::string_view::npos ? bytes : bytes.substr(0, end);
}

// Until the driver object exists, every failure after the socket call has to close fd by hand.
// From then on the destructor owns it, which is why the last failure path just returns.
std::unique_ptr<LoopbackDriver> LoopbackDriver::open(Role role, std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno_text("socket");
        return nullptr;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = 0;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        error = errno_text("bind 127.0.0.1");
        ::close(fd);
        return nullptr;
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // The bind asked for port 0, so the real port has to be read back. It ends up in local_, from
    // which the SIP URIs and the Contact are built.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        error = errno_text("getsockname");
        ::close(fd);
        return nullptr;
    }

    std::array<std::uint8_t, 32> entropy{};
    std::random_device rd;
    for (auto& b : entropy) b = static_cast<std::uint8_t>(rd());
    EndpointConfig config;
    config.keepalive_interval = std::nullopt;  // datagrams only: nothing to keep alive
    auto endpoint = Endpoint::create(config, std::span<const std::uint8_t, 32>(entropy));
    if (!endpoint) {
        error = "endpoint: " + endpoint.error().message();
        ::close(fd);
        return nullptr;
    }

    std::unique_ptr<LoopbackDriver> driver(
        new LoopbackDriver(role, fd, from_sockaddr(bound), std::move(*endpoint)));
    // The endpoint learns that transport_ is a UDP transport at the bound address before any
    // datagram or request names that id.
    TransportInput::Bound input{driver->transport_, TransportProtocol::Udp, driver->local_, std::nullopt};
    if (auto r = driver->endpoint_.receive(TransportInput(input), driver->now()); !r) {
        error = "binding the transport: " + r.error().message();
        return nullptr;
    }
    driver->note("bound UDP " + text_of(driver->local_));
    driver->drain();
    return driver;
}

LoopbackDriver::LoopbackDriver(Role role, int fd, SocketAddr local, Endpoint endpoint)
    : role_(role), fd_(fd), local_(local), endpoint_(std::move(endpoint)) {}

LoopbackDriver::~LoopbackDriver() {
    if (fd_ >= 0) ::close(fd_);
}

// Splits the steady clock into whole seconds and the remaining nanoseconds: 5,250,000,000 ns
// becomes 5 and 250,000,000. The same clock drives hang_up_at_, so endpoint deadlines and the
// planned BYE share one time base.
Instant LoopbackDriver::now() const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    const auto n = static_cast<std::uint64_t>(ns);
    return Instant{n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000)};
}

void LoopbackDriver::note(std::string line) {
    journal_ += line;
    journal_ += '\n';
}

// The first reason is kept as the failure and later ones go to the journal alone, so follow-on
// errors do not hide the cause.
void LoopbackDriver::fail(std::string why) {
    note("FAILED: " + why);
    if (failure_.empty()) failure_ = std::move(why);
}

std::string LoopbackDriver::local_uri(std::string_view user) const {
    return "sip:" + std::string(user) + "@" + text_of(local_);
}

// Returns false with the failure recorded when the role is wrong, the URI cannot be parsed or the
// endpoint refuses the INVITE. True means the INVITE was accepted and drained, not that anyone has
// answered.
bool LoopbackDriver::call(const SocketAddr& target, std::string_view user) {
    if (role_ != Role::Caller) {
        fail("only the caller places calls");
        return false;
    }
    const std::string target_uri = "sip:" + std::string(user) + "@" + text_of(target);
    auto uri = Uri::parse_str(target_uri);
    if (!uri) {
        fail("cannot read " + target_uri);
        return false;
    }
    OutgoingRequest request(Method(Method::Known::Invite), *uri, transport_, target);
    // The To header repeats the request URI. The Contact carries the port of this socket, so the
    // peer's later requests in the dialog are addressed back here.
    request.with_to("<" + target_uri + ">")
        .with_from("<" + local_uri("interop") + ">")
        .with_contact("<" + local_uri("interop") + ">")
        .with_body("application/sdp", SharedBytes(minimal_sdp("interop", 40000)));
    auto invite = endpoint_.invite(std::move(request), now());
    if (!invite) {
        fail("INVITE refused: " + invite.error().message());
        return false;
    }
    progress_.invite_sent = true;
    note("sent INVITE as " + invite->debug());
    drain();
    return true;
}

// Due work runs both before and after the wait: before, so that nothing ready is slept on, and
// after, so that the caller sees the effect of whatever ended the wait.
void LoopbackDriver::pump(std::chrono::milliseconds max_wait) {
    receive_waiting();
    if (auto due = endpoint_.poll_timeout(); due && *due <= now()) endpoint_.handle_timeout(now());
    if (hang_up_at_ && Clock::now() >= *hang_up_at_) {
        // Cleared before the attempt, so the BYE is tried once even if the endpoint refuses it.
        hang_up_at_.reset();
        hang_up();
    }
    // Has to come before the wait, or a BYE just queued by hang_up would sit unsent until poll
    // returns.
    drain();

    // Wait for a datagram, but no later than the first thing due.
    auto until = Clock::now() + max_wait;
    if (hang_up_at_) until = std::min(until, *hang_up_at_);
    if (auto due = endpoint_.poll_timeout()) {
        const Instant at = *due;
        const Instant n = now();
        const auto left = std::chrono::nanoseconds(whole_nanos(at.since(n)));
        // A deadline at or beyond max_wait cannot shorten the wait, so it is left out of the time
        // addition.
        if (left < max_wait) until = std::min(until, Clock::now() + left);
    }
    // Rounded up, because a remaining 0.4 ms cut down to 0 would make poll return at once and the
    // loop spin. The clamp then turns a moment already past into 0, since a negative timeout would
    // make poll wait without limit.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    const int ms = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, max_wait.count()));
    if (::poll(&p, 1, ms) < 0 && errno != EINTR) fail(errno_text("poll"));
    receive_waiting();
    if (auto due = endpoint_.poll_timeout(); due && *due <= now()) endpoint_.handle_timeout(now());
    drain();
}

void LoopbackDriver::receive_waiting() {
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
    std::array<char, 65536> buffer;
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR) continue;
            // A port-unreachable answer to an earlier datagram lands here; it is not fatal.
            note(errno_text("recvfrom"));
            return;
        }
        const std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
        const SocketAddr remote = from_sockaddr(from);
        wire_.push_back(WireLine{false, std::string(first_line(bytes))});
        note("<- " + text_of(remote) + " " + std::string(first_line(bytes)));
        TransportInput::Datagram d{remote, local_, bytes, transport_};
        if (auto r = endpoint_.receive(TransportInput(d), now()); !r)
            note("   not taken: " + r.error().message());
        // Draining after each datagram sends the replies to one message before the next is read,
        // and keeps the journal in cause and effect order.
        drain();
    }
}

void LoopbackDriver::drain() {
    // Decisions taken on an event queue more events and transmits: go round until
    // both queues are empty.
    for (;;) {
        bool any = false;
        while (auto e = endpoint_.poll_event()) {
            any = true;
            on_event(std::move(*e));
        }
        while (auto t = endpoint_.poll_transmit()) {
            any = true;
            send(*t);
        }
        if (!any) return;
    }
}

// A wrong transport, a protocol other than UDP or a non-IPv4 destination comes back as a fault
// before the socket is touched. A failed sendto comes back as an error; both texts empty means the
// system accepted the datagram.
SendOutcome send_datagram(int fd, TransportId transport, const Transmit& t) {
    if (t.transport != transport || t.protocol != TransportProtocol::Udp)
        return {"transmit for a transport this driver does not have: " + std::to_string(t.transport.value) + " " +
                    std::string(t.protocol.token()),
                {}};
    const auto to = to_sockaddr(t.destination);
    if (!to) return {"transmit to a non-IPv4 address " + text_of(t.destination), {}};
    const std::string_view bytes = t.payload.bytes();
    if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) < 0)
        return {{}, errno_text("   sendto")};
    return {};
}

void LoopbackDriver::send(const Transmit& t) {
    const std::string_view bytes = t.payload.bytes();
    const SendOutcome sent = send_datagram(fd_, transport_, t);
    // A fault ends the call and leaves no trace in wire_. A send the system refused is still
    // listed there as outgoing, with the error noted after it.
    if (!sent.fault.empty()) return fail(sent.fault);
    wire_.push_back(WireLine{true, std::string(first_line(bytes))});
    note("-> " + text_of(t.destination) + " " + std::string(first_line(bytes)));
    if (!sent.error.empty()) note(sent.error);
}

void LoopbackDriver::on_event(Event event) {
    note("event " + std::string(event_name(event)));

    if (role_ == Role::Answerer) {
        if (const auto* e = event.get_if<Event::IncomingInvite>()) {
            progress_.invite_received = true;
            answer_invite(e->transaction);
        } else if (event.is<Event::IncomingAck>()) {
            progress_.ack_received = true;
        } else if (const auto* e = event.get_if<Event::IncomingBye>()) {
            progress_.bye_received = true;
            // This queues the 200, and the drain that delivered the event passes it to send before
            // pump returns. bye_answered, and with it done(), is set when the endpoint accepts the
            // response.
            auto r = endpoint_.respond(e->transaction, OutgoingResponse(StatusCode(200)), now());
            if (!r) {
                fail("200 to the BYE refused: " + r.error().message());
                return;
            }
            progress_.bye_answered = true;
        } else if (event.is<Event::IncomingCancel>()) {
            fail("the call was cancelled");
        }
        return;
    }

    if (const auto* e = event.get_if<Event::Provisional>()) {
        if (e->status.code == 180) progress_.ringing_received = true;
    } else if (const auto* e = event.get_if<Event::Established>()) {
        if (progress_.established) return;  // a second 2xx from another fork: not expected here
        progress_.established = true;
        // Kept for hang_up, which does nothing without a dialog.
        dialog_ = e->dialog;
        auto r = endpoint_.ack_2xx(e->dialog, std::nullopt, now());
        if (!r) {
            fail("ACK refused: " + r.error().message());
            return;
        }
        progress_.ack_sent = true;
        // Planned once the ACK is accepted: an ACK at 10.000 s lets the BYE go from 10.300 s on,
        // at the first pump that finds the time reached.
        hang_up_at_ = Clock::now() + kHangUpAfter;
    } else if (const auto* e = event.get_if<Event::Failed>()) {
        fail("the INVITE failed" + (e->status ? " with " + e->status->to_string() : std::string()));
    } else if (const auto* e = event.get_if<Event::Response>()) {
        // Responses to other transactions are ignored. For the BYE, a 200 confirms it, a 481 fails
        // the call, and a 1xx changes nothing because a final answer is still due.
        if (bye_ && e->transaction == *bye_) {
            if (e->status.code >= 200 && e->status.code < 300)
                progress_.bye_confirmed = true;
            else if (e->status.code >= 300)
                fail("the BYE was answered " + e->status.to_string());
        }
    } else if (const auto* e = event.get_if<Event::RequestFailed>()) {
        if (bye_ && e->transaction == *bye_) fail("the BYE got no answer");
    }
}

// Queues the 180 and then the 200 without a drain between them; a refused 180 stops before the
// 200. Runs inside the drain that delivered the INVITE, which then writes both.
void LoopbackDriver::answer_invite(InviteServerId invite) {
    const std::string contact = "<" + local_uri("interop") + ">";
    OutgoingResponse ringing(StatusCode(180));
    ringing.with_contact(contact);
    if (auto r = endpoint_.respond_invite(invite, std::move(ringing), now()); !r) {
        fail("180 refused: " + r.error().message());
        return;
    }
    progress_.ringing_sent = true;

    OutgoingResponse ok(StatusCode(200));
    ok.with_contact(contact).with_body("application/sdp", SharedBytes(minimal_sdp("interop", 40002)));
    auto r = endpoint_.respond_invite(invite, std::move(ok), now());
    if (!r) {
        fail("200 refused: " + r.error().message());
        return;
    }
    // The result has two layers: the outer one says whether the endpoint took the response, the
    // inner one whether a dialog came of it. A 200 needs both to count as answered.
    if (!*r) {
        fail("the 200 opened no dialog");
        return;
    }
    progress_.answered = true;
}

void LoopbackDriver::hang_up() {
    if (!dialog_) return;
    auto bye = endpoint_.bye_with(*dialog_, OutgoingInDialogRequest(Method(Method::Known::Bye)), now());
    if (!bye) {
        fail("BYE refused: " + bye.error().message());
        return;
    }
    // Stored before the next drain, because on_event recognises the answer to the BYE by this
    // transaction id.
    bye_ = *bye;
    progress_.bye_sent = true;
    note("sent BYE as " + bye->debug());
}

}  // namespace kelvor::interop
