/*
 * Runs the DTLS 1.2 handshake for either end of a connection and hands the caller SRTP keys,
 * without touching a socket or a clock itself. Datagrams and the time go in through
 * handle_datagram and handle_timeout; what comes out waits in queues that poll_transmit,
 * poll_event and poll_timeout drain. An incoming record passes from handle_datagram to
 * on_handshake, is reassembled, and reaches client_on or server_on, which take one message type
 * per step. Their answers go out as a flight that is kept for resending until it is replaced or
 * the connection ends. The transcript ties it together: signatures, the master secret and both
 * Finished values depend on which messages were added before each hash is taken.
 */
#include "kelvor-dtls/connection.hpp"

#include <algorithm>
#include <deque>

#include "kelvor-core/crypto/crypto.hpp"
#include "kelvor-dtls/messages.hpp"
#include "kelvor-dtls/record.hpp"
#include "kelvor-dtls/source.hpp"

namespace kelvor::dtls {

// Gives the TLS alert description to send for a failure. Two kinds yield nothing: after
// AlertReceived the peer has already given up, and after TimedOut it isn't answering. fail_with
// then ends the connection without a word on the wire.
std::optional<std::uint8_t> alert_for(FailureKind kind) {
    switch (kind) {
        case FailureKind::CertificateMismatch: return 42;
        case FailureKind::CertificateUnusable: return 43;
        case FailureKind::CertificateMissing:
        case FailureKind::HandshakeFailure:
        case FailureKind::NoSrtpProfile:
        case FailureKind::NoCommonAlgorithm:
        case FailureKind::RenegotiationRefused: return 40;
        case FailureKind::ProtocolVersion: return 70;
        case FailureKind::IllegalParameter: return 47;
        case FailureKind::UnsupportedExtension: return 110;
        case FailureKind::BadSignature:
        case FailureKind::BadFinished: return 51;
        case FailureKind::UnexpectedMessage: return 10;
        case FailureKind::Decode: return 50;
        case FailureKind::AlertReceived:
        case FailureKind::TimedOut: return std::nullopt;
        case FailureKind::Internal: return 80;
    }
    return std::nullopt;
}

// Checks what the handshake later takes for granted. Without a fingerprint peer_key could match no
// certificate, and without a profile there would be nothing to negotiate.
Result<Settings> Settings::from_config(Config config) {
    if (config.fingerprints.empty()) return fail(DtlsError::BadValue);
    const auto& p = config.srtp_profiles;
    if (p.empty()) return fail(DtlsError::BadValue);
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] != 8 && p[i] != 7 && p[i] != 1 && p[i] != 2) return fail(DtlsError::BadValue);
        // Searches just the entries before i, so a repeat is found at its second place: with {7,
        // 1, 7} the search at i = 2 stops at index 0 and the list is refused.
        if (std::find(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(i), p[i]) != p.begin() + static_cast<std::ptrdiff_t>(i))
            return fail(DtlsError::BadValue);
    }
    const auto& r = config.retransmission;
    // A zero first timeout would make each flight due for resending the moment it is sent, and
    // doubling zero in handle_timeout would never get away from it.
    if (r.initial_timeout == Duration{} || r.initial_timeout > r.maximum_timeout) return fail(DtlsError::BadValue);
    // 50 is the least transmit_flight can work with: 13 bytes of record header, 24 of GCM nonce
    // and tag around Finished, and 13 for a 12-byte handshake header plus one byte of body.
    if (config.mtu < 50) return fail(DtlsError::MtuTooSmall);
    auto spki = SubjectPublicKeyInfo::from_certificate(config.certificate);
    if (!spki) return fail(spki.error());
    auto key = spki->p256_key();
    if (!key) return fail(key.error());
    // The certificate has to carry the public half of identity_key. The peer checks our signatures
    // with the key in the certificate, so a mismatched pair would fail each handshake at that
    // point.
    if (!ct::equal(key->point(), config.identity_key.public_key())) return fail(DtlsError::BadValue);
    // config is moved last because spki holds views into config.certificate.
    return Settings{std::move(config)};
}

namespace {

constexpr std::uint8_t kHelloRequest = 0, kClientHello = 1, kServerHello = 2, kHelloVerifyRequest = 3,
                       kCertificate = 11, kServerKeyExchange = 12, kCertificateRequest = 13, kServerHelloDone = 14,
                       kCertificateVerify = 15, kClientKeyExchange = 16, kFinished = 20;

using Step = std::expected<void, Failure>;
// detail carries a DtlsError or, for a received alert, its description; zero where there is
// nothing to add.
std::unexpected<Failure> failed(FailureKind k, std::uint8_t detail = 0) { return std::unexpected(Failure{k, detail}); }
std::unexpected<Failure> internal(DtlsError e) { return failed(FailureKind::Internal, static_cast<std::uint8_t>(e)); }

template <class T>
bool contains(const std::vector<T>& v, const T& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}
bool contains_byte(const Bytes& v, std::uint8_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

struct Connection::Impl {
    // The handshake's own pieces are Impl's, not file-local: Impl has linkage.
    struct FlightItem {
        // ChangeCipherSpec is a record type of its own and not a handshake message, so it takes no
        // message_seq and stays out of the transcript. Keeping it in the flight as a marker holds
        // its place just before Finished on each resend.
        bool cipher_change = false;  // the ChangeCipherSpec marker
        Bytes body;
        std::uint16_t message_seq = 0;
        std::uint8_t msg_type = 0;
    };

    // Remembers which of the last 64 epoch 1 record numbers were taken. Bit d of bitmap stands for
    // highest - d, so bit 0 is highest itself.
    struct ReplayWindow {
        bool any = false;
        std::uint64_t highest = 0;
        std::uint64_t bitmap = 0;

        bool seen(std::uint64_t seq) const {
            if (!any || seq > highest) return false;
            const std::uint64_t d = highest - seq;
            // Anything 64 or more behind counts as seen, since the window can no longer tell. That
            // test also has to come first: shifting a 64-bit value by 64 or more is undefined.
            return d >= 64 || (bitmap >> d & 1) != 0;
        }
        // Call only for a number that seen() has just refused to know; that keeps the shift in the
        // last branch below 64. Example: with highest 10 and bitmap 1, accepting 13 shifts by 3
        // and gives binary 1001, so 13 and 10 are known while 12 and 11 may still arrive.
        void accept(std::uint64_t seq) {
            if (!any) {
                any = true;
                highest = seq;
                bitmap = 1;
            } else if (seq > highest) {
                const std::uint64_t d = seq - highest;
                bitmap = d >= 64 ? 0 : bitmap << d;
                bitmap |= 1;
                highest = seq;
            } else {
                bitmap |= std::uint64_t{1} << (highest - seq);
            }
        }
    };

    // Names the message the client waits for next. Any other message fails the handshake, apart
    // from a HelloVerifyRequest in the first step, which leaves the step where it is.
    enum class ClientStep : std::uint8_t {
        AwaitServerHello,
        AwaitCertificate,
        AwaitServerKeyExchange,
        AwaitCertificateRequest,
        AwaitServerHelloDone,
        AwaitServerFinished,
    };
    enum class ServerStep : std::uint8_t {
        AwaitClientHello,
        AwaitClientCertificate,
        AwaitClientKeyExchange,
        AwaitCertificateVerify,
        AwaitClientFinished,
    };

    Config cfg;
    bool is_server;

    // Record layer.
    std::optional<GcmProtection> write_protection;
    std::uint64_t write_sequence = 0;
    // Record numbers for epoch 0 and epoch 1 are counted apart. A server's epoch 0 count starts
    // from the number of the ClientHello it accepts, not from zero.
    std::uint64_t epoch0_sequence = 0;
    std::uint16_t write_epoch = 0;
    // True once a ChangeCipherSpec was packed. Until then the peer hasn't been told of the new
    // keys, so alerts still go out in epoch 0 even though write_protection may exist.
    bool ccs_written = false;
    std::optional<GcmProtection> read_protection;
    ReplayWindow window;

    std::deque<Bytes> transmit;
    // The datagram being put together. Records gather here until the next one would exceed the MTU
    // or the flight ends.
    Bytes filling;
    std::deque<Event> events;
    std::uint64_t dropped_datagrams = 0, dropped_events = 0;

    // Flights and their timer.
    Duration timeout;
    std::optional<Instant> deadline;
    std::uint32_t retransmissions = 0;
    std::optional<Instant> last_transmitted;
    // The last flight sent, kept as messages and not as records, because a resend needs fresh
    // record numbers but the same message_seq and bodies.
    std::optional<std::vector<FlightItem>> flight;

    Reassembler reassembler;
    std::optional<Reassembler> hello_reassembler;
    // Epoch 1 records that arrived before the read keys existed, stored as header plus fragment
    // and replayed by handle_datagram once the keys are in place.
    std::vector<Bytes> early;
    Transcript transcript;
    // The peer's next message number at the time our last flight went out. A lower number seen
    // later belongs to a flight that ours already answered.
    std::uint16_t peer_seq_at_flight = 0;
    std::uint16_t next_message_seq = 0;
    ConnectionState state = ConnectionState::Handshaking;

    // Role parts.
    std::optional<EphemeralKey> ephemeral;
    // The client's hello, kept so that it can be sent again with a cookie. Its random also serves
    // as the client random in the client's key derivation; client_random is filled on the server
    // side.
    ClientHello hello_template;
    unsigned verify_requests = 0;
    ClientStep client_step = ClientStep::AwaitServerHello;
    std::unique_ptr<CookieSecret> cookie;
    ServerStep server_step = ServerStep::AwaitClientHello;
    std::array<std::uint8_t, 32> client_random{}, server_random{};
    std::uint16_t profile = 0;
    std::uint16_t suite = 0;
    std::optional<CertifiedKey> peer;
    Bytes server_point;
    std::optional<MasterSecret> master;
    // The server's Finished value as the client expects it, worked out when the client sends its
    // own Finished.
    std::array<std::uint8_t, 12> expected_verify{};

    Impl(Config c, bool server)
        : cfg(std::move(c)),
          is_server(server),
          timeout(cfg.retransmission.initial_timeout),
          reassembler(ReassemblyLimits{cfg.max_message, cfg.max_ranges, cfg.max_buffered, cfg.max_ahead}) {}
    ~Impl() { crypto::secure_wipe(expected_verify); }

    // ---- output queues ----
    void queue_datagram(Bytes d) {
        // When the caller doesn't drain the queue, the oldest datagram makes way and is counted.
        // DTLS copes with lost datagrams, so this looks like loss on the network.
        if (transmit.size() >= kMaxQueuedDatagrams) {
            transmit.pop_front();
            ++dropped_datagrams;
        }
        transmit.push_back(std::move(d));
    }
    void flush_filling() {
        if (!filling.empty()) queue_datagram(std::move(filling));
        // A moved-from vector holds no promised contents, so it is cleared before the next record
        // is appended.
        filling.clear();
    }
    void queue_event(Event e) {
        if (events.size() >= kMaxQueuedEvents) {
            events.pop_front();
            ++dropped_events;
        }
        events.push_back(std::move(e));
    }

    // ---- records ----
    Status write_record(std::uint16_t epoch, std::uint8_t type, View payload, Bytes& out) {
        if (epoch == 1) {
            if (!write_protection) return fail(DtlsError::NoWriteKeys);
            if (write_sequence > kMaxSequence) return fail(DtlsError::SequenceExhausted);
            if (auto s = write_protection->seal(type, 254, 253, 1, write_sequence, payload, out); !s) return s;
            ++write_sequence;
            return {};
        }
        if (epoch0_sequence > kMaxSequence) return fail(DtlsError::SequenceExhausted);
        if (auto s = encode_plaintext(type, 254, 253, 0, epoch0_sequence, payload, out); !s) return s;
        ++epoch0_sequence;
        return {};
    }

    Status pack_record(std::uint16_t epoch, std::uint8_t type, View payload) {
        Bytes rec;
        if (auto s = write_record(epoch, type, payload, rec); !s) return s;
        // A record that doesn't fit starts a new datagram: with an MTU of 1200 and 700 bytes
        // waiting, one of 600 would make 1300, so the 700 leave first. Records are never split
        // here; the caller has to size them.
        if (!filling.empty() && filling.size() + rec.size() > cfg.mtu) flush_filling();
        filling.insert(filling.end(), rec.begin(), rec.end());
        return {};
    }

    void send_alert(std::uint8_t level, std::uint8_t description) {
        // Handshake records already gathered go first, so that the alert doesn't overtake them in
        // the queue.
        flush_filling();
        const std::array<std::uint8_t, 2> body{level, description};
        Bytes d;
        const std::uint16_t epoch = (write_protection && ccs_written) ? 1 : 0;
        if (write_record(epoch, kAlert, body, d)) queue_datagram(std::move(d));
    }

    // ---- life ----
    void end(ConnectionState s) {
        state = s;
        deadline.reset();
        flight.reset();
        early.clear();
        ephemeral.reset();
        master.reset();
        crypto::secure_wipe(expected_verify);
        hello_reassembler.reset();
    }

    void fail_with(Failure f) {
        // The first failure wins. Later ones send no second alert and queue no second event.
        if (state == ConnectionState::Failed || state == ConnectionState::Closed) return;
        if (auto a = alert_for(f.kind)) send_alert(2, *a);
        end(ConnectionState::Failed);
        queue_event(event::Failed{f});
    }

    void on_alert(const Alert& a) {
        static constexpr std::array<std::uint8_t, 14> kAlwaysFatal = {10, 20, 22, 30, 40, 47, 48,
                                                                      49, 50, 51, 70, 71, 80, 110};
        // close_notify is answered with the same alert and ends the connection as closed, not
        // failed.
        if (a.description == 0) {
            send_alert(1, 0);
            end(ConnectionState::Closed);
            queue_event(event::Closed{});
            return;
        }
        // A listed description ends the connection even when it is marked as a warning; other
        // warnings are ignored. No alert is sent in return.
        if (a.level == 2 || std::find(kAlwaysFatal.begin(), kAlwaysFatal.end(), a.description) != kAlwaysFatal.end()) {
            end(ConnectionState::Failed);
            queue_event(event::Failed{Failure{FailureKind::AlertReceived, a.description}});
        }
    }

    // ---- flights ----
    Result<FlightItem> message(std::uint8_t type, Bytes body) {
        // Stopping here keeps the 16-bit counter from wrapping round to 0.
        if (next_message_seq == 65535) return fail(DtlsError::SequenceExhausted);
        if (auto s = transcript.add(type, next_message_seq, body); !s) return fail(s.error());
        FlightItem item{false, std::move(body), next_message_seq, type};
        ++next_message_seq;
        return item;
    }

    // Writes the kept flight into records, the first time and on each resend. Message numbers stay
    // as they were while record numbers are new, so the peer's replay check doesn't reject the
    // copy.
    Status transmit_flight(Instant now) {
        if (!flight) return {};
        for (const auto& item : *flight) {
            Status s;
            if (item.cipher_change) {
                static constexpr std::array<std::uint8_t, 1> kOne = {1};
                s = pack_record(0, kChangeCipherSpec, kOne);
                if (s) ccs_written = true;
            } else {
                const bool finished = item.msg_type == kFinished;
                // Finished is the one flight message sent encrypted and gives up 24 more bytes. An
                // MTU of 1200 leaves 1187 bytes for a plain fragment and 1163 for Finished,
                // fragment header included.
                std::size_t room = cfg.mtu - 13 - (finished ? 24 : 0);
                // Below the overhead the subtraction above turns into a huge unsigned value, so
                // room is set to zero and the check for 13 catches it.
                if (cfg.mtu < 13 + (finished ? 24u : 0u)) room = 0;
                room = std::min(room, kMaxPlaintext);
                if (room < 13) {
                    s = fail(DtlsError::MtuTooSmall);
                } else {
                    auto frags = fragment_message(item.msg_type, item.message_seq, item.body, room);
                    if (!frags) s = fail(frags.error());
                    else
                        for (const auto& f : *frags) {
                            s = pack_record(finished ? 1 : 0, kHandshake, f);
                            if (!s) break;
                        }
                }
            }
            if (!s) {
                // Drops the unfinished datagram so that its records don't leave with some later
                // one. Datagrams already queued stay queued.
                filling.clear();
                return s;
            }
        }
        flush_filling();
        last_transmitted = now;
        return {};
    }

    // Replaces the kept flight, sets the timer when arm is true, and sends. The next flight
    // doesn't go out through here until the peer's messages have been taken, so the old one is no
    // longer needed.
    Step send_flight(std::vector<FlightItem> items, bool arm, Instant now) {
        flight = std::move(items);
        peer_seq_at_flight = reassembler.next_expected();
        // The timeout returns to its initial value only if the flight before needed no resend.
        // After one resend at 1 s the next flight starts with 2 s, and if that one gets through at
        // the first try, the one after starts at 1 s again.
        if (retransmissions == 0) timeout = cfg.retransmission.initial_timeout;
        retransmissions = 0;
        if (arm) {
            const Instant d = now.plus(timeout);
            // A deadline at the end of the time range can't be reached, so it is stored as no
            // deadline.
            if (d == Instant::max()) deadline.reset();
            else deadline = d;
        } else {
            deadline.reset();
        }
        if (auto s = transmit_flight(now); !s) return internal(s.error());
        return {};
    }

    void on_peer_retransmission(Instant now) {
        if (!flight) return;
        const std::uint64_t half = whole_nanos(cfg.retransmission.initial_timeout) / 2;
        // The peer's flight may arrive as several old records, and each one leads here. Ignoring
        // those within half the initial timeout of our last send, 500 ms for a timeout of 1 s,
        // keeps them from setting off a resend each.
        if (last_transmitted && whole_nanos(now.since(*last_transmitted)) < half) return;
        if (auto s = transmit_flight(now); !s) fail_with(Failure{FailureKind::Internal, static_cast<std::uint8_t>(s.error())});
    }

    // Picks the key pairs by role, since what one end writes with the other reads with. Epoch 1
    // numbers its records from zero, so the write count and the replay window start afresh.
    void install_keys(const MasterSecret& m) {
        KeyBlock kb = m.key_block();
        if (is_server) {
            write_protection.emplace(kb.server_write_key, kb.server_write_iv);
            read_protection.emplace(kb.client_write_key, kb.client_write_iv);
        } else {
            write_protection.emplace(kb.client_write_key, kb.client_write_iv);
            read_protection.emplace(kb.server_write_key, kb.server_write_iv);
        }
        write_epoch = static_cast<std::uint16_t>(write_epoch + 1);
        write_sequence = 0;
        window = ReplayWindow{};
    }

    // The state changes only after the SRTP keys are derived, so Established goes with a Connected
    // event that holds them. is_server travels along to tell the application which side's keys are
    // its own.
    Step complete(const MasterSecret& m, std::uint16_t chosen) {
        auto keys = m.srtp_keys(chosen);
        if (!keys) return internal(keys.error());
        state = ConnectionState::Established;
        deadline.reset();
        early.clear();
        queue_event(event::Connected{SrtpKeying{std::move(*keys), chosen, is_server}});
        return {};
    }

    // Ties the peer's certificate to the configured fingerprints, then takes its key. Only the
    // first certificate in the list is looked at, and it isn't parsed until its digest has
    // matched.
    Step peer_key(const std::vector<Bytes>& list) {
        if (list.empty()) return failed(FailureKind::CertificateMissing);
        const Bytes& der = list.front();
        HashFunction strongest = HashFunction::Sha1;
        // HashFunction values rise with strength, so max finds the strongest hash configured. If
        // both SHA-1 and SHA-256 fingerprints are given, only the SHA-256 ones count; a match on
        // SHA-1 alone is refused. Several fingerprints with that hash are alternatives, and one
        // match is enough.
        for (const auto& f : cfg.fingerprints) strongest = std::max(strongest, f.hash);
        const Bytes d = digest(strongest, der);
        bool match = false;
        for (const auto& f : cfg.fingerprints)
            if (f.hash == strongest) match |= ct::equal(d, f.digest);
        if (!match) return failed(FailureKind::CertificateMismatch);
        auto spki = SubjectPublicKeyInfo::from_certificate(der);
        if (!spki) return failed(FailureKind::CertificateUnusable, static_cast<std::uint8_t>(spki.error()));
        auto key = spki->certified_key();
        if (!key) return failed(FailureKind::CertificateUnusable, static_cast<std::uint8_t>(key.error()));
        peer = std::move(*key);
        return {};
    }

    Step add_to_transcript(const ReassembledMessage& m) {
        if (auto s = transcript.add(m.msg_type, m.message_seq, m.body); !s) return internal(s.error());
        return {};
    }

    // ---- client ----
    Step send_hello(Instant now) {
        Bytes body;
        if (auto s = hello_template.encode(body); !s) return internal(s.error());
        // The handshake hash has to start at the last ClientHello: a first hello and the
        // HelloVerifyRequest that answers it aren't part of it. next_message_seq does run on, so a
        // hello sent as 0 is repeated with its cookie as 1.
        transcript.restart();
        auto item = message(kClientHello, std::move(body));
        if (!item) return internal(item.error());
        std::vector<FlightItem> items;
        items.push_back(std::move(*item));
        return send_flight(std::move(items), true, now);
    }

    Step client_on(const HandshakeMessage& msg, const ReassembledMessage& raw, Instant now) {
        switch (client_step) {
            case ClientStep::AwaitServerHello:
                if (const auto* hvr = std::get_if<HelloVerifyRequest>(&msg)) {
                    // Four requests are answered and the fifth ends the handshake, so a server
                    // can't keep the client asking without end.
                    if (++verify_requests >= 5) return failed(FailureKind::UnexpectedMessage);
                    hello_template.cookie = hvr->cookie;
                    return send_hello(now);
                }
                if (const auto* sh = std::get_if<ServerHello>(&msg)) return client_server_hello(*sh, raw);
                return failed(FailureKind::UnexpectedMessage);
            case ClientStep::AwaitCertificate: {
                const auto* c = std::get_if<messages::Certificate>(&msg);
                if (c == nullptr) return failed(FailureKind::UnexpectedMessage);
                if (auto s = peer_key(c->certificate_list); !s) return s;
                // The suite chosen in ServerHello names the kind of signature, so the
                // certificate's key must be of that kind: RSA with the RSA suite, otherwise the
                // ECDSA one.
                if (peer->is_rsa() ? suite != kEcdheRsaAes128Gcm : suite != kEcdheEcdsaAes128Gcm)
                    return failed(FailureKind::CertificateUnusable);
                if (auto s = add_to_transcript(raw); !s) return s;
                client_step = ClientStep::AwaitServerKeyExchange;
                return {};
            }
            case ClientStep::AwaitServerKeyExchange: {
                const auto* ske = std::get_if<ServerKeyExchange>(&msg);
                if (ske == nullptr) return failed(FailureKind::UnexpectedMessage);
                if (ske->named_curve != kSecp256r1) return failed(FailureKind::IllegalParameter);
                const auto& ds = ske->signed_params;
                // SHA-256 is hash 4; signature 1 is RSA and 3 is ECDSA. The pair has to fit the
                // key from the certificate, not just be one the client knows.
                if (ds.hash != 4 || ds.signature != (peer->is_rsa() ? 1 : 3))
                    return failed(FailureKind::IllegalParameter);
                Bytes params;
                if (auto s = ske->write_params(params); !s) return failed(FailureKind::IllegalParameter);
                // The signature covers both randoms as well as the curve and point, so parameters
                // signed for another handshake don't verify here.
                const Bytes content = ServerKeyExchange::signed_content(params, hello_template.random, server_random);
                if (auto s = peer->verify(ds.hash, ds.signature, content, ds.sig); !s)
                    return failed(FailureKind::BadSignature, static_cast<std::uint8_t>(s.error()));
                if (auto s = add_to_transcript(raw); !s) return s;
                // Kept until ServerHelloDone arrives, when client_final_flight does the key
                // agreement with it.
                server_point = ske->point;
                client_step = ClientStep::AwaitCertificateRequest;
                return {};
            }
            case ClientStep::AwaitCertificateRequest: {
                // This client insists on proving its own identity. A server that skips
                // CertificateRequest and goes straight to ServerHelloDone is refused.
                if (std::holds_alternative<ServerHelloDone>(msg)) return failed(FailureKind::CertificateMissing);
                const auto* cr = std::get_if<CertificateRequest>(&msg);
                if (cr == nullptr) return failed(FailureKind::UnexpectedMessage);
                // Type 64 is ecdsa_sign and {4, 3} is SHA-256 with ECDSA, which is what the P-256
                // identity key can produce.
                if (!contains_byte(cr->certificate_types, 64) ||
                    !contains(cr->supported_signature_algorithms, SignatureAndHash{4, 3}))
                    return failed(FailureKind::NoCommonAlgorithm);
                if (auto s = add_to_transcript(raw); !s) return s;
                client_step = ClientStep::AwaitServerHelloDone;
                return {};
            }
            case ClientStep::AwaitServerHelloDone:
                if (!std::holds_alternative<ServerHelloDone>(msg)) return failed(FailureKind::UnexpectedMessage);
                return client_final_flight(raw, now);
            case ClientStep::AwaitServerFinished: {
                const auto* f = std::get_if<Finished>(&msg);
                if (f == nullptr) return failed(FailureKind::UnexpectedMessage);
                std::uint8_t diff = 0;
                // Collects the differences over all 12 bytes before judging, so the time taken
                // doesn't show where the first wrong byte is.
                for (std::size_t i = 0; i < 12; ++i) diff |= f->verify_data[i] ^ expected_verify[i];
                crypto::secure_wipe(expected_verify);
                if (diff != 0) return failed(FailureKind::BadFinished);
                // The server's Finished shows that it has the client's last flight, so there is
                // nothing left to resend.
                flight.reset();
                auto m = std::move(*master);
                master.reset();
                return complete(m, profile);
            }
        }
        return failed(FailureKind::UnexpectedMessage);
    }

    // Checks the server's choices before storing any of them, so the fields change only for a
    // hello that passed.
    Step client_server_hello(const ServerHello& sh, const ReassembledMessage& raw) {
        if (sh.version_major != 254 || sh.version_minor != 253) return failed(FailureKind::ProtocolVersion);
        if (sh.cipher_suite != kEcdheEcdsaAes128Gcm && sh.cipher_suite != kEcdheRsaAes128Gcm)
            return failed(FailureKind::IllegalParameter);
        if (sh.compression_method != 0) return failed(FailureKind::IllegalParameter);
        static const Extensions kNone;
        // Without an extensions block an empty set stands in, and the missing extension 23 then
        // fails the handshake just below.
        const Extensions& ext = sh.extensions ? *sh.extensions : kNone;
        for (const auto& e : ext.list()) {
            const auto t = extension_type(e);
            // Point formats (11), use_srtp (14), extended master secret (23) and renegotiation
            // info (65281) may come back. Any other extension is refused.
            if (t != 11 && t != 14 && t != 23 && t != 65281) return failed(FailureKind::UnsupportedExtension);
        }
        // The master secret is derived only in its extended form, from the handshake hash, so a
        // server without this extension would end up with different keys.
        if (!ext.has(23)) return failed(FailureKind::HandshakeFailure);
        if (const auto* r = ext.renegotiation_info(); r != nullptr && !r->renegotiated_connection.empty())
            return failed(FailureKind::RenegotiationRefused);
        if (const auto* f = ext.ec_point_formats(); f != nullptr && !contains_byte(f->formats, 0))
            return failed(FailureKind::IllegalParameter);
        const auto* srtp = ext.use_srtp();
        if (srtp == nullptr) return failed(FailureKind::NoSrtpProfile);
        // The server has to pick exactly one profile, out of our own list, and leave the MKI
        // empty.
        if (srtp->profiles.size() != 1 || !contains(cfg.srtp_profiles, srtp->profiles[0]) || !srtp->mki.empty())
            return failed(FailureKind::IllegalParameter);
        if (auto s = add_to_transcript(raw); !s) return s;
        server_random = sh.random;
        profile = srtp->profiles[0];
        suite = sh.cipher_suite;
        client_step = ClientStep::AwaitCertificate;
        return {};
    }

    // Answers ServerHelloDone with Certificate, ClientKeyExchange, CertificateVerify,
    // ChangeCipherSpec and Finished. Each hash is taken at a set point between the add calls, so
    // moving one changes the keys or breaks a signature. If the hello was message 0, these are 1,
    // 2, 3 and 4, as ChangeCipherSpec has no number.
    Step client_final_flight(const ReassembledMessage& raw, Instant now) {
        if (auto s = add_to_transcript(raw); !s) return s;
        // The ephemeral key is moved out and used for a single agreement.
        auto eph = std::move(*ephemeral);
        ephemeral.reset();
        const Point own_point = eph.public_key();
        auto premaster = eph.agree(server_point);
        if (!premaster) return failed(FailureKind::IllegalParameter, static_cast<std::uint8_t>(premaster.error()));
        std::vector<FlightItem> items;
        auto add = [&](std::uint8_t type, Bytes body) -> Step {
            auto item = message(type, std::move(body));
            if (!item) return internal(item.error());
            items.push_back(std::move(*item));
            return {};
        };
        Bytes body;
        if (auto s = messages::Certificate{{cfg.certificate}}.encode(body); !s) return internal(s.error());
        if (auto s = add(kCertificate, std::move(body)); !s) return s;
        body.clear();
        if (auto s = ClientKeyExchange{Bytes(own_point.begin(), own_point.end())}.encode(body); !s)
            return internal(s.error());
        if (auto s = add(kClientKeyExchange, std::move(body)); !s) return s;
        // Taken right after ClientKeyExchange. The extended master secret and the
        // CertificateVerify signature both cover the handshake up to this message, so one hash
        // serves both.
        const auto session_hash = transcript.hash();
        master = MasterSecret::extended(*premaster, session_hash, hello_template.random, server_random);
        crypto::secure_wipe(*premaster);
        auto sig = cfg.identity_key.sign_digest(session_hash);
        if (!sig) return internal(sig.error());
        body.clear();
        if (auto s = CertificateVerify{DigitallySigned{4, 3, std::move(*sig)}}.encode(body); !s)
            return internal(s.error());
        if (auto s = add(kCertificateVerify, std::move(body)); !s) return s;
        items.push_back(FlightItem{true, {}, 0, 0});
        // The client's value covers everything up to CertificateVerify. The server's, taken below,
        // covers the client's Finished too and so has to wait until that was added.
        const auto vd = master->verify_data(true, transcript.hash());
        if (auto s = add(kFinished, Bytes(vd.begin(), vd.end())); !s) return s;
        expected_verify = master->verify_data(false, transcript.hash());
        // Has to come before send_flight, which seals Finished with these keys.
        install_keys(*master);
        client_step = ClientStep::AwaitServerFinished;
        return send_flight(std::move(items), true, now);
    }

    // ---- server ----
    Step take_hello(std::uint64_t record_seq, std::uint16_t message_seq, View body, View source, Instant now) {
        auto parsed = ClientHello::parse(body);
        if (!parsed) return {};
        const ClientHello& ch = *parsed;
        // The reply borrows the record and message number of the hello it answers and is written
        // directly, without touching our own counters or transcript. The client's next hello is
        // then judged afresh by its cookie.
        if (cfg.cookie_exchange && !cookie->verify(source, ch)) {
            const auto c = cookie->cookie(source, ch);
            Bytes hvr;
            (void)HelloVerifyRequest{254, 255, Bytes(c.begin(), c.end())}.encode(hvr);
            Bytes msg;
            (void)encode_message(kHelloVerifyRequest, message_seq, hvr, msg);
            flush_filling();
            Bytes d;
            if (encode_plaintext(kHandshake, 254, 253, 0, record_seq, msg, d)) queue_datagram(std::move(d));
            return {};
        }
        // The client's next message would be 65536, which wraps to 0 in 16 bits.
        if (message_seq == 65535) return {};
        // Numbering follows the hello that was accepted. If it came with its cookie as message 1,
        // our ServerHello is also 1 and the client's Certificate is expected as 2. This is set up
        // before the checks below, so that an alert from one of them continues the client's record
        // numbers.
        reassembler.reset(static_cast<std::uint16_t>(message_seq + 1));
        next_message_seq = message_seq;
        // Our epoch 0 records count on from the client's number. DTLS has 48 bits for it, so a
        // start of at most 2^47 leaves the upper half of the range for the handshake.
        if (record_seq > (std::uint64_t{1} << 47)) return failed(FailureKind::IllegalParameter);
        epoch0_sequence = record_seq;
        write_epoch = 0;
        transcript.restart();
        if (auto s = transcript.add(kClientHello, message_seq, body); !s) return internal(s.error());

        // DTLS minor versions count down: 253 is 1.2, and 254 or 255 would be older. A smaller
        // number is a newer client, which is answered with 1.2.
        if (ch.version_major != 254 || ch.version_minor > 253) return failed(FailureKind::ProtocolVersion);
        // The server's identity is a P-256 key, so only the ECDSA suite can be used, although the
        // client role accepts RSA as well.
        if (!contains(ch.cipher_suites, kEcdheEcdsaAes128Gcm)) return failed(FailureKind::NoCommonAlgorithm);
        if (!contains_byte(ch.compression_methods, 0)) return failed(FailureKind::IllegalParameter);
        if (!ch.extensions || !ch.extensions->has(23)) return failed(FailureKind::HandshakeFailure);
        const Extensions& ext = *ch.extensions;
        if (const auto* r = ext.renegotiation_info(); r != nullptr && !r->renegotiated_connection.empty())
            return failed(FailureKind::RenegotiationRefused);
        // A missing group list is accepted, but one without P-256 is refused.
        if (const auto* g = ext.supported_groups(); g != nullptr && !contains(g->groups, kSecp256r1))
            return failed(FailureKind::NoCommonAlgorithm);
        const auto* sa = ext.signature_algorithms();
        if (sa == nullptr || !contains(sa->algorithms, SignatureAndHash{4, 3}))
            return failed(FailureKind::NoCommonAlgorithm);
        const auto* pf = ext.ec_point_formats();
        if (pf != nullptr && !contains_byte(pf->formats, 0)) return failed(FailureKind::IllegalParameter);
        const auto* srtp = ext.use_srtp();
        std::optional<std::uint16_t> chosen;
        if (srtp != nullptr)
            for (auto p : cfg.srtp_profiles)
                if (contains(srtp->profiles, p)) {
                    chosen = p;
                    break;
                }
        if (!chosen) return failed(FailureKind::NoSrtpProfile);
        // A client may show its support with the extension or with the signalling suite 0x00FF.
        // Either one gets the extension back in ServerHello.
        const bool secure_renegotiation = ext.has(65281) || contains(ch.cipher_suites, std::uint16_t{0x00FF});
        client_random = ch.random;
        profile = *chosen;
        return hello_flight(secure_renegotiation, pf != nullptr, now);
    }

    // Builds the server's whole first answer, from ServerHello to ServerHelloDone, as one flight.
    // The random and the ephemeral key were made in Connection::server; the signature binds them
    // to this client's random.
    Step hello_flight(bool secure_renegotiation, bool echo_point_formats, Instant now) {
        std::vector<FlightItem> items;
        auto add = [&](std::uint8_t type, Bytes body) -> Step {
            auto item = message(type, std::move(body));
            if (!item) return internal(item.error());
            items.push_back(std::move(*item));
            return {};
        };
        ServerHello sh;
        sh.random = server_random;
        sh.cipher_suite = kEcdheEcdsaAes128Gcm;
        Extensions ext;
        if (secure_renegotiation) (void)ext.push(ext::RenegotiationInfo{});
        (void)ext.push(ext::ExtendedMasterSecret{});
        (void)ext.push(ext::UseSrtp{{profile}, {}});
        if (echo_point_formats) (void)ext.push(ext::EcPointFormats{{0}});
        sh.extensions = std::move(ext);
        Bytes body;
        if (auto s = sh.encode(body); !s) return internal(s.error());
        if (auto s = add(kServerHello, std::move(body)); !s) return s;
        body.clear();
        if (auto s = messages::Certificate{{cfg.certificate}}.encode(body); !s) return internal(s.error());
        if (auto s = add(kCertificate, std::move(body)); !s) return s;
        ServerKeyExchange ske;
        const Point& pub = ephemeral->public_key();
        ske.point.assign(pub.begin(), pub.end());
        Bytes params;
        if (auto s = ske.write_params(params); !s) return internal(s.error());
        auto sig = cfg.identity_key.sign(ServerKeyExchange::signed_content(params, client_random, server_random));
        if (!sig) return internal(sig.error());
        ske.signed_params = DigitallySigned{4, 3, std::move(*sig)};
        body.clear();
        if (auto s = ske.encode(body); !s) return internal(s.error());
        if (auto s = add(kServerKeyExchange, std::move(body)); !s) return s;
        body.clear();
        // Asks for a certificate of type ECDSA or RSA (64 and 1), each with SHA-256. These are the
        // two pairs that the CertificateVerify step accepts.
        if (auto s = CertificateRequest{{64, 1}, {{4, 3}, {4, 1}}, {}}.encode(body); !s) return internal(s.error());
        if (auto s = add(kCertificateRequest, std::move(body)); !s) return s;
        if (auto s = add(kServerHelloDone, {}); !s) return s;
        server_step = ServerStep::AwaitClientCertificate;
        return send_flight(std::move(items), true, now);
    }

    Step server_on(const HandshakeMessage& msg, const ReassembledMessage& raw, Instant now) {
        switch (server_step) {
            case ServerStep::AwaitClientHello: return failed(FailureKind::UnexpectedMessage);
            case ServerStep::AwaitClientCertificate: {
                // A client that goes on to its key exchange has left out its certificate, which
                // deserves a clearer failure than an unexpected message.
                if (std::holds_alternative<ClientKeyExchange>(msg)) return failed(FailureKind::CertificateMissing);
                const auto* c = std::get_if<messages::Certificate>(&msg);
                if (c == nullptr) return failed(FailureKind::UnexpectedMessage);
                if (auto s = peer_key(c->certificate_list); !s) return s;
                if (auto s = add_to_transcript(raw); !s) return s;
                server_step = ServerStep::AwaitClientKeyExchange;
                return {};
            }
            case ServerStep::AwaitClientKeyExchange: {
                const auto* cke = std::get_if<ClientKeyExchange>(&msg);
                if (cke == nullptr) return failed(FailureKind::UnexpectedMessage);
                auto eph = std::move(*ephemeral);
                ephemeral.reset();
                auto premaster = eph.agree(cke->point);
                if (!premaster)
                    return failed(FailureKind::IllegalParameter, static_cast<std::uint8_t>(premaster.error()));
                if (auto s = add_to_transcript(raw); !s) return s;
                // The hash must include ClientKeyExchange and nothing after it, the same span the
                // client hashes; CertificateVerify isn't in it yet.
                master = MasterSecret::extended(*premaster, transcript.hash(), client_random, server_random);
                crypto::secure_wipe(*premaster);
                // The read keys are needed now because the client's Finished, which is encrypted,
                // may already be waiting or be next in this datagram. Our own writing stays in
                // epoch 0 until ChangeCipherSpec is sent.
                install_keys(*master);
                server_step = ServerStep::AwaitCertificateVerify;
                return {};
            }
            case ServerStep::AwaitCertificateVerify: {
                const auto* cv = std::get_if<CertificateVerify>(&msg);
                if (cv == nullptr) return failed(FailureKind::UnexpectedMessage);
                const auto& ds = cv->signed_hash;
                if (ds.hash != 4 || ds.signature != (peer->is_rsa() ? 1 : 3))
                    return failed(FailureKind::IllegalParameter);
                // Taken before the message is added, since the client signed the handshake without
                // its CertificateVerify.
                const auto h = transcript.hash();
                if (auto s = peer->verify_digest(ds.hash, ds.signature, h, ds.sig); !s)
                    return failed(FailureKind::BadSignature, static_cast<std::uint8_t>(s.error()));
                if (auto s = add_to_transcript(raw); !s) return s;
                server_step = ServerStep::AwaitClientFinished;
                return {};
            }
            case ServerStep::AwaitClientFinished: {
                const auto* f = std::get_if<Finished>(&msg);
                if (f == nullptr) return failed(FailureKind::UnexpectedMessage);
                // The client's value is checked against the transcript without its Finished. Only
                // then is that message added, because the server's own value has to cover it.
                auto expected = master->verify_data(true, transcript.hash());
                std::uint8_t diff = 0;
                for (std::size_t i = 0; i < 12; ++i) diff |= f->verify_data[i] ^ expected[i];
                crypto::secure_wipe(expected);
                if (diff != 0) return failed(FailureKind::BadFinished);
                if (auto s = add_to_transcript(raw); !s) return s;
                const auto vd = master->verify_data(false, transcript.hash());
                std::vector<FlightItem> items;
                items.push_back(FlightItem{true, {}, 0, 0});
                auto item = message(kFinished, Bytes(vd.begin(), vd.end()));
                if (!item) return internal(item.error());
                items.push_back(std::move(*item));
                // Sent without a timer, as no answer is due. The flight is kept after the
                // connection is established and goes out again if the client repeats its Finished.
                if (auto s = send_flight(std::move(items), false, now); !s) return s;
                auto m = std::move(*master);
                master.reset();
                return complete(m, profile);
            }
        }
        return failed(FailureKind::UnexpectedMessage);
    }

    // ---- intake ----
    bool live() const { return state == ConnectionState::Handshaking || state == ConnectionState::Established; }
    bool awaiting_hello() const { return is_server && server_step == ServerStep::AwaitClientHello; }
    bool awaiting_finished() const {
        return is_server ? server_step == ServerStep::AwaitClientFinished
                         : client_step == ClientStep::AwaitServerFinished;
    }

    // Takes the fragments of one handshake record and sorts them by state: a server still waiting
    // for a hello, a handshake under way, or an established connection. A malformed fragment drops
    // the rest of the record without failing the connection.
    void on_handshake(std::uint16_t epoch, std::uint64_t record_seq, View payload, View source, Instant now) {
        Fragments frags(payload);
        while (auto next = frags.next()) {
            if (!*next) return;
            // Checked for each fragment, because handling the one before may have ended the
            // connection.
            if (!live()) return;
            const Fragment& f = **next;
            if (state == ConnectionState::Handshaking && awaiting_hello()) {
                if (epoch != 0 || f.msg_type != kClientHello) continue;
                Step s;
                if (f.whole()) {
                    hello_reassembler.reset();
                    s = take_hello(record_seq, f.message_seq, f.bytes, source, now);
                } else {
                    // A fragment with another message number starts a new collection, so only one
                    // partial hello is held at a time, within small fixed limits. A hello that
                    // arrives whole discards it.
                    if (!hello_reassembler || hello_reassembler->next_expected() != f.message_seq)
                        hello_reassembler.emplace(ReassemblyLimits{8192, 16, 8192, 1}, f.message_seq);
                    if (!hello_reassembler->offer(f)) continue;
                    auto m = hello_reassembler->next_message();
                    if (!m) continue;
                    hello_reassembler.reset();
                    s = take_hello(record_seq, m->message_seq, m->body, source, now);
                }
                if (!s) fail_with(s.error());
                continue;
            }
            if (state == ConnectionState::Handshaking) {
                if (f.msg_type == kHelloRequest) continue;
                // Finished must come in epoch 1 and every other handshake message in epoch 0. The
                // comparison drops both wrong pairings: a plaintext Finished and an encrypted
                // anything else.
                if ((f.msg_type == kFinished) != (epoch == 1)) continue;
                // When only Finished is still due, a new plaintext message has no place. Old ones
                // pass, since they may show that the peer missed our flight.
                if (epoch == 0 && f.message_seq >= reassembler.next_expected() && awaiting_finished()) continue;
                auto offered = reassembler.offer(f);
                if (!offered) continue;
                if (*offered != Reassembler::Offer::Old) {
                    // One fragment can release several messages: if 3 was held back and 2 is now
                    // complete, both are handled here in order. The loop ends as soon as a step
                    // establishes or fails the connection.
                    while (state == ConnectionState::Handshaking) {
                        auto m = reassembler.next_message();
                        if (!m) break;
                        auto parsed = parse_handshake(m->msg_type, m->body);
                        if (!parsed) {
                            fail_with(Failure{FailureKind::Decode, static_cast<std::uint8_t>(parsed.error())});
                            break;
                        }
                        Step s = is_server ? server_on(*parsed, *m, now) : client_on(*parsed, *m, now);
                        if (!s) fail_with(s.error());
                    }
                    continue;
                }
            } else {
                if (epoch == 0) continue;
                if (f.msg_type == kHelloRequest || f.msg_type == kClientHello) {
                    // Declines a new handshake with a no_renegotiation warning and keeps the
                    // present connection.
                    send_alert(1, 100);
                    continue;
                }
            }
            // Reached for old messages only during the handshake. Say a server accepted hello 1
            // and sent its flight expecting 2: a repeated 1 means the flight was lost and it is
            // sent again, while a repeated 2 belongs to the client's current flight and is
            // ignored.
            if (f.message_seq < peer_seq_at_flight) on_peer_retransmission(now);
        }
    }

    void on_protected(const Record& r, View source, Instant now) {
        if (r.header.version_major != 254 || r.header.version_minor != 253) return;
        if (!read_protection) {
            // Datagrams can overtake each other, so encrypted records may come before the messages
            // that make the keys. They are held up to a limit; outside a running handshake, or
            // before the hello, they are dropped.
            if (awaiting_hello() || state != ConnectionState::Handshaking || early.size() >= kMaxEarlyRecords) return;
            Bytes stored;
            RecordHeader h = r.header;
            if (!h.encode(stored)) return;
            stored.insert(stored.end(), r.fragment.begin(), r.fragment.end());
            early.push_back(std::move(stored));
            return;
        }
        // The window is asked before decryption and updated only after it succeeds. A record that
        // doesn't authenticate therefore can't push the window forward and shut out real ones.
        if (window.seen(r.header.sequence_number)) return;
        Bytes plain;
        if (!read_protection->open(r, plain)) return;
        window.accept(r.header.sequence_number);
        switch (r.header.content_type) {
            case kAlert:
                if (auto a = Alert::parse(plain)) on_alert(*a);
                break;
            case kHandshake: on_handshake(1, r.header.sequence_number, plain, source, now); break;
            case kApplicationData:
                if (state == ConnectionState::Established) queue_event(event::ApplicationData{std::move(plain)});
                break;
            default: break;
        }
        // Clears decrypted alerts and handshake messages, and data that came too early. Delivered
        // application data has been moved into its event by now.
        crypto::secure_wipe(plain.data(), plain.size());
    }

    void handle_datagram(View datagram, View source, Instant now) {
        Records records(datagram);
        while (auto next = records.next()) {
            // Leaves the loop but not the function, so that records held from before are still
            // replayed below.
            if (!*next) break;
            if (!live()) return;
            const Record& r = **next;
            if (r.header.epoch == 0) {
                // Epoch 0 also accepts minor version 255, because hellos and HelloVerifyRequest
                // may carry the DTLS 1.0 number before a version is agreed.
                if (r.header.version_major != 254 || (r.header.version_minor != 253 && r.header.version_minor != 255) ||
                    r.header.length > kMaxPlaintext)
                    continue;
                // Plaintext alerts count only during a handshake that has begun. An established
                // connection listens only to encrypted ones.
                if (r.header.content_type == kAlert) {
                    if (state == ConnectionState::Handshaking && !awaiting_hello())
                        if (auto a = Alert::parse(r.fragment)) on_alert(*a);
                } else if (r.header.content_type == kHandshake) {
                    on_handshake(0, r.header.sequence_number, r.fragment, source, now);
                }
            } else if (r.header.epoch == 1) {
                on_protected(r, source, now);
            }
        }
        if (read_protection && !early.empty()) {
            // Moved out first because replaying a record can complete the handshake, and
            // complete() clears early while this loop would still be walking it.
            auto held = std::move(early);
            early.clear();
            for (const auto& bytes : held) {
                if (!live()) break;
                if (auto r = Record::parse(bytes)) on_protected(r->first, source, now);
            }
        }
    }

    // Does nothing before the deadline, so calling it too soon is harmless. After the allowed
    // number of resends the next expiry fails the connection.
    void handle_timeout(Instant now) {
        if (state != ConnectionState::Handshaking || !deadline || now < *deadline) return;
        if (retransmissions >= cfg.retransmission.maximum_retransmissions) {
            deadline.reset();
            fail_with(Failure{FailureKind::TimedOut, 0});
            return;
        }
        ++retransmissions;
        const Duration doubled = times(timeout, 2);
        // The wait doubles up to the maximum: with 1 s at first and 3 s at most, the waits are 1,
        // 2, 3 and 3 s.
        timeout = min_duration(doubled, cfg.retransmission.maximum_timeout);
        const Instant d = now.plus(timeout);
        if (d == Instant::max()) deadline.reset();
        else deadline = d;
        if (auto s = transmit_flight(now); !s)
            fail_with(Failure{FailureKind::Internal, static_cast<std::uint8_t>(s.error())});
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
// Defaulted here, where Impl is a complete type, since unique_ptr needs that to destroy it. A
// moved-from Connection has no Impl, so its other methods must not be called.
Connection::~Connection() = default;

// Prepares the client but sends nothing; start() does that. The random and the ephemeral key are
// made once, so a hello repeated with a cookie differs only in the cookie.
Result<Connection> Connection::client(Settings settings, Source& source) {
    auto impl = std::make_unique<Impl>(std::move(settings.config), false);
    ClientHello& t = impl->hello_template;
    source.fill(t.random);
    auto eph = EphemeralKey::generate(source);
    if (!eph) return fail(eph.error());
    impl->ephemeral.emplace(std::move(*eph));
    t.cipher_suites = {kEcdheEcdsaAes128Gcm, kEcdheRsaAes128Gcm};
    t.compression_methods = {0};
    t.extensions = client::offered(impl->cfg.srtp_profiles);
    return Connection(std::move(impl));
}

// The server has nothing to send until a hello arrives. The secret is wiped once CookieSecret has
// been built from it.
Result<Connection> Connection::server(Settings settings, Source& source) {
    auto impl = std::make_unique<Impl>(std::move(settings.config), true);
    source.fill(impl->server_random);
    std::array<std::uint8_t, 32> secret{};
    source.fill(secret);
    impl->cookie = std::make_unique<CookieSecret>(secret);
    crypto::secure_wipe(secret);
    auto eph = EphemeralKey::generate(source);
    if (!eph) return fail(eph.error());
    impl->ephemeral.emplace(std::move(*eph));
    return Connection(std::move(impl));
}

void Connection::start(Instant now) {
    // Only a client's first call does anything; a kept flight shows that the hello has already
    // gone out.
    if (impl_->is_server || impl_->state != ConnectionState::Handshaking || impl_->flight) return;
    if (auto s = impl_->send_hello(now); !s) impl_->fail_with(s.error());
}

void Connection::handle_datagram(View datagram, View source, Instant now) {
    impl_->handle_datagram(datagram, source, now);
}
void Connection::handle_timeout(Instant now) { impl_->handle_timeout(now); }

// Queues a close_notify and ends the connection, so the caller should go on polling for that last
// datagram. No Closed event is queued, as the caller already knows.
void Connection::close() {
    if (!impl_->live()) return;
    impl_->send_alert(1, 0);
    impl_->end(ConnectionState::Closed);
}

std::optional<Bytes> Connection::poll_transmit() {
    if (impl_->transmit.empty()) return std::nullopt;
    Bytes d = std::move(impl_->transmit.front());
    impl_->transmit.pop_front();
    return d;
}

std::optional<Instant> Connection::poll_timeout() const {
    // A timer matters only during the handshake; afterwards resends are prompted by the peer's own
    // repeats.
    if (impl_->state != ConnectionState::Handshaking) return std::nullopt;
    return impl_->deadline;
}

std::optional<Event> Connection::poll_event() {
    if (impl_->events.empty()) return std::nullopt;
    Event e = std::move(impl_->events.front());
    impl_->events.pop_front();
    return e;
}

ConnectionState Connection::state() const { return impl_->state; }
std::uint64_t Connection::dropped_datagrams() const { return impl_->dropped_datagrams; }
std::uint64_t Connection::dropped_events() const { return impl_->dropped_events; }

}  // namespace kelvor::dtls
