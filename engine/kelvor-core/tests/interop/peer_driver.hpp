#pragma once
// A test-only host for one Endpoint that talks to real peers (Kamailio, baresip)
// on 127.0.0.1: one UDP socket for signalling, the steady clock, and a loop that
// feeds the endpoint datagrams and deadlines, hands every event to the test's
// handler and writes out what the endpoint queues. Unlike LoopbackDriver it plays
// no fixed part: the test decides, event by event, what the endpoint does next.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-core/endpoint/endpoint.hpp"
#include "loopback_driver.hpp"

namespace kelvor::interop {

// A non-blocking UDP socket bound on 127.0.0.1, closed with the object.
class UdpSocket {
public:
    // Binds `port` (0: a port the system picks). The text says what failed.
    static std::optional<UdpSocket> bind(std::uint16_t port, std::string& error);
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    int fd() const noexcept { return fd_; }
    const SocketAddr& local() const noexcept { return local_; }

    struct Datagram {
        SocketAddr from;
        std::vector<std::uint8_t> bytes;
    };
    // One waiting datagram, without blocking; none when nothing is waiting.
    std::optional<Datagram> receive();
    // Waits at most `wait` for one datagram.
    std::optional<Datagram> receive_within(std::chrono::milliseconds wait);
    // Sends one datagram to an IPv4 address; a refused send is dropped, as the network would.
    void send(const SocketAddr& to, std::span<const std::uint8_t> bytes) const;

private:
    UdpSocket(int fd, SocketAddr local) : fd_(fd), local_(local) {}
    int fd_ = -1;
    SocketAddr local_;
};

// An RTP and RTCP socket pair on adjacent ports, the RTP port even, so that a peer
// sending RTCP to the RTP port plus one reaches a socket of ours.
struct MediaPorts {
    UdpSocket rtp;
    UdpSocket rtcp;
    static std::optional<MediaPorts> bind(std::string& error);
};

class PeerDriver {
public:
    using Handler = std::function<void(const Event&)>;

    // Binds the signalling socket, creates the endpoint and tells it about the
    // transport. The text says what failed.
    static std::unique_ptr<PeerDriver> open(std::string& error);
    ~PeerDriver() = default;
    PeerDriver(const PeerDriver&) = delete;
    PeerDriver& operator=(const PeerDriver&) = delete;

    Endpoint& endpoint() noexcept { return endpoint_; }
    TransportId transport() const noexcept { return transport_; }
    const SocketAddr& local() const noexcept { return socket_.local(); }
    Instant now() const;
    // "sip:user@127.0.0.1:port" for this driver's socket.
    std::string local_uri(std::string_view user) const;

    // Who hears the events from now on; events raised while nobody listens are
    // only written to the journal.
    void on_event(Handler handler) { handler_ = std::move(handler); }

    // Hands queued events to the handler and writes queued transmits, until both
    // queues are empty. Call it after driving the endpoint directly.
    void drain();

    // Pumps until `done` holds, the driver failed, or `limit` passed; true when
    // `done` holds at the end.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

    // Something the test cannot go on from, noted by the test or the driver.
    void fail(std::string why);
    bool failed() const noexcept { return !failure_.empty(); }
    const std::string& failure() const noexcept { return failure_; }
    void note(std::string line);

    const std::vector<WireLine>& wire() const noexcept { return wire_; }
    // Every event, datagram and error, one per line, for a failure report; whole
    // messages are kept as well.
    const std::string& journal() const noexcept { return journal_; }

private:
    PeerDriver(UdpSocket socket, Endpoint endpoint);
    // One turn: take every datagram waiting, run what is due, drain, then wait for
    // a datagram, the endpoint's next deadline or `max_wait`, whichever is first.
    void pump(std::chrono::milliseconds max_wait);
    void receive_waiting();
    void run_due();
    void send(const Transmit& t);

    UdpSocket socket_;
    Endpoint endpoint_;
    TransportId transport_{1};
    Handler handler_;
    std::vector<WireLine> wire_;
    std::string journal_;
    std::string failure_;
};

// The address the peers' fixture gives Kamailio.
SocketAddr kamailio_address();

// Runs `argv` (no shell) with its output captured, for at most `limit`; the child
// is killed by its PID when it overstays. None when it could not start or did not
// end with status 0; the text then says why.
std::optional<std::string> run_and_capture(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                           std::string& error);

// The short private folder (under /tmp) where the fixture keeps what needs a short path:
// Kamailio's control socket (a socket's path is limited to about 100 bytes) and baresip's
// recordings (baresip names them in 256 bytes), as build directories can be deeper than
// that. Named in RUN/sockets; the run directory itself when there is none.
std::string short_folder(const std::string& run);
// Kamailio's control socket for kamcmd's -s, as "unix:<path>".
std::string kamailio_control(const std::string& run);

}  // namespace kelvor::interop
