#pragma once
// A test-only host for one Endpoint: one UDP socket on 127.0.0.1, the steady
// clock, and a loop that feeds the endpoint datagrams and deadlines and writes
// out what it queues. It plays a fixed part in one call, either answering
// (180, then 200 with a session description, then 200 to the BYE) or calling
// (INVITE with a session description, ACK for the 2xx, BYE a little later).
//
// The endpoint itself never touches a socket or a clock; this is the smallest
// host that lets a real peer talk to it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

#include "kelvor-core/endpoint/endpoint.hpp"

namespace kelvor::interop {

using Clock = std::chrono::steady_clock;

// One message as it crossed the socket: its direction and its first line.
struct WireLine {
    bool out = false;
    std::string first_line;
};

// How far the call has come; each flag is set once, never cleared.
struct Progress {
    // Answering side.
    bool invite_received = false;
    bool ringing_sent = false;
    bool answered = false;
    bool ack_received = false;
    bool bye_received = false;
    bool bye_answered = false;
    // Calling side.
    bool invite_sent = false;
    bool ringing_received = false;
    bool established = false;
    bool ack_sent = false;
    bool bye_sent = false;
    bool bye_confirmed = false;
};

class LoopbackDriver {
public:
    enum class Role { Answerer, Caller };

    // Binds the socket to 127.0.0.1 on a port the system picks, creates the
    // endpoint and tells it about the transport. The text says what failed.
    static std::unique_ptr<LoopbackDriver> open(Role role, std::string& error);
    ~LoopbackDriver();
    LoopbackDriver(const LoopbackDriver&) = delete;
    LoopbackDriver& operator=(const LoopbackDriver&) = delete;

    std::uint16_t port() const noexcept { return local_.port; }
    const SocketAddr& local() const noexcept { return local_; }

    // Caller only: sends the INVITE to `target` for the user part `user`.
    bool call(const SocketAddr& target, std::string_view user);

    // One turn of the loop: take every datagram waiting, run what is due, let the
    // fixed decisions act, write every transmit, then wait until a datagram comes,
    // the endpoint's next deadline, a planned step or `max_wait`, whichever is first.
    void pump(std::chrono::milliseconds max_wait);

    // The call is over: the BYE was answered (answerer) or confirmed with a 2xx (caller).
    bool done() const noexcept { return role_ == Role::Answerer ? progress_.bye_answered : progress_.bye_confirmed; }
    // Something the fixed part cannot go on from.
    bool failed() const noexcept { return !failure_.empty(); }
    const std::string& failure() const noexcept { return failure_; }

    const Progress& progress() const noexcept { return progress_; }
    const std::vector<WireLine>& wire() const noexcept { return wire_; }
    // Every event, decision, datagram and error, one per line, for a failure report.
    const std::string& journal() const noexcept { return journal_; }

    // How long the caller waits after its ACK before it hangs up.
    static constexpr std::chrono::milliseconds kHangUpAfter{300};

private:
    LoopbackDriver(Role role, int fd, SocketAddr local, Endpoint endpoint);

    Instant now() const;
    void note(std::string line);
    void fail(std::string why);
    void receive_waiting();
    void drain();
    void on_event(Event event);
    void answer_invite(InviteServerId invite);
    void hang_up();
    void send(const Transmit& t);
    std::string local_uri(std::string_view user) const;

    Role role_;
    int fd_ = -1;
    SocketAddr local_;
    Endpoint endpoint_;
    TransportId transport_{1};
    Progress progress_;
    std::vector<WireLine> wire_;
    std::string journal_;
    std::string failure_;
    // Caller: the confirmed dialog, the BYE's transaction and when to send it.
    std::optional<DialogId> dialog_;
    std::optional<NonInviteClientId> bye_;
    std::optional<Clock::time_point> hang_up_at_;
};

// The minimal session description both sides offer and answer with: one PCMU
// audio stream on `media_port`.
std::string minimal_sdp(std::string_view origin_user, std::uint16_t media_port);

// The name of an event variant, for journals and failure reports.
std::string_view event_name(const Event& event);

// Socket plumbing both test hosts share: IPv4 only, as they bind 127.0.0.1.
std::optional<sockaddr_in> to_sockaddr(const SocketAddr& a);
SocketAddr from_sockaddr(const sockaddr_in& s);
std::string text_of(const SocketAddr& a);
// `what`, then the text of the current errno.
std::string errno_text(std::string_view what);

// Writes one transmit of the endpoint on `fd`, the UDP socket of `transport`.
// `fault`: the transmit cannot go there at all (the test host is wrong);
// `error`: the system refused the send (worth a note, not fatal).
struct SendOutcome {
    std::string fault;
    std::string error;
};
SendOutcome send_datagram(int fd, TransportId transport, const Transmit& t);

// The first line of a message, without its line end.
std::string_view first_line(std::string_view bytes);

}  // namespace kelvor::interop
