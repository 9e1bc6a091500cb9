#pragma once
// A test-only host around one UserAgent that owns every socket the agent uses
// against the peers on loopback: UDP on 127.0.0.1 as transport 0, and the TCP,
// TLS, WS and WSS connections the agent asks for (StreamLinks, which other hosts
// use for their own agents). The clock is the steady clock plus the seconds
// skipped by jumps to the agent's next deadline.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvor-ua/agent.hpp"
#include "peer_driver.hpp"

namespace kelvor::ua::interop_host {

// One frame this end wrote on a WebSocket link, read back.
struct SentFrame {
    int opcode = -1;
    bool masked = false;
    std::string payload;  // unmasked
};

// What a host wrote and read on its links, for the tests to look at.
struct StreamJournal {
    // First lines of the SIP messages sent, with their CSeq and the transport's number:
    // "REGISTER sip:... SIP/2.0 | CSeq: 1 REGISTER | t10".
    std::vector<std::string> sent;
    // Every SIP message sent, whole.
    std::vector<std::string> messages;
    // Frames written on WebSocket links, and the first lines of HTTP the links read.
    std::vector<SentFrame> frames;
    std::vector<std::string> http_in;
    // Why connections could not be had, one line each.
    std::vector<std::string> refused;
    std::size_t connections_opened = 0;

    void log_sip(std::string_view bytes, TransportId id);
};

// The TCP, TLS, WS and WSS connections one agent asks for with TransportWanted: opened
// one per identity it wants, checked (a TLS certificate against the pin, or against
// the run's certificate with the server name or address), announced with
// stream_opening and a bound input, written and read. The agent and the journal
// outlive the links; `clock` gives the agent's current instant.
class StreamLinks {
public:
    StreamLinks(UserAgent& ua, std::string trust, std::function<Instant()> clock, StreamJournal& journal);
    ~StreamLinks();
    StreamLinks(const StreamLinks&) = delete;
    StreamLinks& operator=(const StreamLinks&) = delete;

    void open_for(const event::TransportWanted& wanted);
    // Writes a transmit on the connection it names.
    void write(const Transmit& t);
    // The open connections' descriptors, to wait on beside the host's own.
    std::vector<std::pair<int, TransportId>> descriptors() const;
    // Reads what the connection holds and hands it to the agent; `after` runs after
    // every input, so the host can send what the agent queued.
    void read(TransportId id, const std::function<void()>& after);
    bool empty() const { return connections_.empty(); }

private:
    struct Connection;
    std::optional<std::string> connect(Connection& c, const SocketAddr& to, const StreamIdentity& identity);
    void lost(TransportId id, bool closed);

    UserAgent& ua_;
    std::string trust_;
    std::function<Instant()> clock_;
    StreamJournal& journal_;
    std::uint32_t next_transport_ = 10;
    std::map<TransportId, std::unique_ptr<Connection>> connections_;
    void* tls_ = nullptr;  // SSL_CTX
};

class StreamHost : public StreamJournal {
public:
    static constexpr TransportId kUdp{0};

    // `trust`: the PEM certificate a TLS server without a pin must present.
    StreamHost(interop::UdpSocket udp, std::string trust);
    ~StreamHost();
    StreamHost(const StreamHost&) = delete;
    StreamHost& operator=(const StreamHost&) = delete;

    UserAgent& ua() { return ua_; }
    const SocketAddr& local() const { return udp_.local(); }
    int udp_fd() const { return udp_.fd(); }
    Instant now() const;

    // Moves the clock to the agent's next deadline at once and runs it.
    void jump();
    // Jumps from deadline to deadline until something is sent, at most `limit` times.
    void jump_until_sent(int limit = 10);
    // Pumps for at most `limit` of real time until `done`.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

    // Called with every UDP transmit after it was sent (a test may copy it elsewhere).
    std::function<void(const Transmit&)> on_udp_sent;

    std::vector<UaEvent> events;

    // The SHA-256 of the DER form of the PEM certificate in `path`; none when unreadable.
    static std::optional<std::array<std::uint8_t, 32>> fingerprint(const std::string& path);

private:
    void flush();
    void read_streams(std::chrono::milliseconds wait);

    interop::UdpSocket udp_;
    UserAgent ua_;
    std::uint64_t skipped_ = 0;
    StreamLinks links_;
};

}  // namespace kelvor::ua::interop_host
