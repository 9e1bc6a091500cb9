// The signalling hand-off: the host binds transports, hands in datagrams and stream
// bytes, and takes out the messages the stack wants sent.
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include "kelvor-core/pin/pin.hpp"
#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/nat.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ffi/versioned.hpp"
#include "kelvor-ua/agent.hpp"

namespace kelvor::ffi {
namespace {

// The table is indexed by the protocol's kind, so its order must match the numeric order of the
// kinds in TransportProtocol. A kind added there needs its word here at the same position, or the
// lookup reads the wrong word or runs past the end.
const char* protocol_word(TransportProtocol p) {
    static constexpr const char* names[] = {"UDP", "TCP", "TLS", "WS", "WSS"};
    return names[p.kind];
}

// Returns a bare Refusal, so callers wrap it in std::unexpected themselves, unlike the helpers
// below that hand back the unexpected value ready made.
[[gnu::cold]] Refusal unknown_transport(std::uint32_t transport) {
    return Refusal{status::invalid_argument,
                   "transport " + std::to_string(transport) +
                       " is not one this stack has; kelvor_stack_transport_bind is what adds one, and 0 is "
                       "KELVOR_TRANSPORT_MAIN, which every stack has from its creation"};
}

// The refusals of the crossings below, formatted apart from them: a crossing that
// succeeds then needs no frame for the sentences.
[[gnu::cold, gnu::noinline]] std::unexpected<Refusal> data_refused(const std::uint8_t* data, std::size_t length,
                                                                   const char* what) {
    // Null is tested first because a length means nothing without a pointer: null with length 0 is
    // reported as null, not as an empty datagram.
    if (data == nullptr) return invalid("data is null");
    return invalid("data says it is " + std::to_string(length) + " bytes, and a " + what + " is 1 to 65535");
}

[[gnu::cold, gnu::noinline]] std::unexpected<Refusal> address_unprintable(const char* what, std::size_t length) {
    return refuse(status::buffer_too_small, std::string(what) + " prints as " + std::to_string(length) + " bytes");
}

// Called once the record is known to break a rule: the first it breaks.
[[gnu::cold, gnu::noinline]] std::unexpected<Refusal> transmit_refused(const kelvor_transmit_t& t) {
    // Repeats the tests kelvor_stack_poll_transmit makes before calling this, in the same order.
    // What is neither a data nor a destination fault is reported as the source without being
    // tested again, so a rule added to the caller's condition needs its own branch here.
    if (t.data == nullptr && t.capacity > 0) {
        return invalid("data is null and says it has room for " + std::to_string(t.capacity));
    }
    const bool destination = t.destination != nullptr && t.destination_capacity < KELVOR_ADDRESS_BYTES;
    return refuse(status::buffer_too_small, std::string("an address buffer is at least 64 bytes and ") +
                                                (destination ? "destination" : "source") + " has room for " +
                                                std::to_string(destination ? t.destination_capacity : t.source_capacity));
}

[[gnu::cold, gnu::noinline]] std::unexpected<Refusal> message_too_big(std::size_t size, std::size_t capacity) {
    return refuse(status::buffer_too_small, "the message is " + std::to_string(size) + " bytes and there is room for " +
                                                std::to_string(capacity) +
                                                "; it is still here, and the next call with room for it takes it");
}

// The view returned borrows the host's memory and copies nothing, so it must not outlive the
// crossing that made it. Zero bytes are refused, which means an empty read cannot announce the end
// of a stream; kelvor_stack_stream_closed does that.
[[gnu::hot]] Checked<std::string_view> read_data(const std::uint8_t* data, std::size_t length, const char* what) {
    if (data == nullptr || length < 1 || length > 65535) [[unlikely]] return data_refused(data, length, what);
    return std::string_view(reinterpret_cast<const char*>(data), length);
}

// Narrows the host's error number to the failures the agent tells apart. Numbers without a case
// here become Other, while the number itself is still kept in the LostTransport that lose()
// records.
ua::TransportFailure failure_of(std::uint32_t error) {
    switch (error) {
        case KELVOR_TRANSPORT_ERROR_CONNECTION_REFUSED: return ua::TransportFailure::Refused;
        case KELVOR_TRANSPORT_ERROR_CONNECTION_RESET: return ua::TransportFailure::Reset;
        case KELVOR_TRANSPORT_ERROR_UNREACHABLE: return ua::TransportFailure::Unreachable;
        case KELVOR_TRANSPORT_ERROR_TIMED_OUT: return ua::TransportFailure::TimedOut;
        case KELVOR_TRANSPORT_ERROR_CLOSED: return ua::TransportFailure::Closed;
        default: return ua::TransportFailure::Other;
    }
}

// The loss of a transport the host reports, with what the stack waits for.
Checked<> lose(StackState& s, std::uint32_t transport, std::uint32_t error, std::uint32_t tls, std::string detail,
               Instant now) {
    ua::UserAgent& agent = *s.agent;
    // Both answers are taken before the agent hears of the loss, so they describe the state the
    // report found and not what handling it left behind.
    const bool waits = agent.waiting_for_a_stream();
    const bool parked = agent.wants_a_stream();
    auto known = s.transports.find(transport);
    if (known != s.transports.end()) {
        // A transport may be in the stack's map and still be unknown to the agent. That one
        // refusal is tolerated, and if the agent was waiting for a stream it is told that none is
        // coming; other refusals end the call with nothing recorded.
        auto told = agent.receive(ua::NetworkInput::Lost{TransportId{transport}, failure_of(error)}, now);
        if (!told && told.error().kind != ReceiveError::Kind::UnknownTransport) {
            return std::unexpected(receive_failed(told.error()));
        }
        if (!told && (waits || parked)) agent.stream_unavailable(now);
    } else {
        // A number that was never bound is accepted only while the agent waits for or wants a
        // stream, which covers a connection attempt that failed before it could be bound. For
        // example, transport 5 refused while the agent waits leads to stream_unavailable and a
        // record with protocol 0; with nothing waiting, the same call is refused as an unknown
        // transport.
        if (!waits && !parked) return std::unexpected(unknown_transport(transport));
        agent.stream_unavailable(now);
    }
    // Reached only once the report has been accepted, so a refused call leaves no loss behind. The
    // entry in s.transports is not erased, which is why a later bind of the same number is still
    // held to its old protocol.
    s.lost.push_back(LostTransport{std::move(detail), error, tls, transport,
                                   known != s.transports.end() ? protocol_number(known->second) : 0});
    return {};
}

// The source text of the last datagram this thread handed in, and its address: a host's
// signalling comes from a few peers, its proxy above all, so the same text is read once.
struct LastSource {
    std::size_t len = 0;
    std::array<char, KELVOR_ADDRESS_BYTES> text{};
    SocketAddr address;
};
// Being per thread, the memo needs no lock. It is shared by the stacks that a thread serves, which
// is harmless because it holds only how a text reads as an address and nothing about a stack.
thread_local LastSource last_source;

Checked<SocketAddr> read_source(const char* from, std::size_t from_len) {
    LastSource& last = last_source;
    // The test for a zero length matters: an unused memo has len 0, and without it an empty text
    // would match and return an address that was never read. The null test must come before
    // memcmp.
    if (from != nullptr && from_len != 0 && from_len == last.len && std::memcmp(from, last.text.data(), from_len) == 0)
        [[likely]] {
        return last.address;
    }
    auto read = read_address("from", from, from_len);
    // Only texts that were read successfully and fit the array are remembered. A longer one is
    // still answered, but read afresh each time, and a failed read leaves the previous memo as it
    // was.
    if (read && from_len <= last.text.size()) {
        std::memcpy(last.text.data(), from, from_len);
        last.len = from_len;
        last.address = *read;
    }
    return read;
}

// The last address this thread wrote for the host, and its text: most of what a stack
// sends goes to its proxy, whose address is then printed once.
struct LastWritten {
    std::optional<SocketAddr> address;
    std::size_t len = 0;
    std::array<char, KELVOR_ADDRESS_BYTES> text{};
};
thread_local LastWritten last_written;

// Writes an address for the host; none writes only the NUL.
[[gnu::hot]] Checked<std::size_t> put_address(const std::optional<SocketAddr>& address, char* buffer,
                                               const char* what) {
    // A null buffer means the host does not want this address, and it counts as success with
    // length 0. The buffer's size is not known here: the caller must already have checked that it
    // holds KELVOR_ADDRESS_BYTES.
    if (buffer == nullptr) return std::size_t{0};
    if (!address) {
        buffer[0] = '\0';
        return std::size_t{0};
    }
    LastWritten& last = last_written;
    // The memo starts as an empty optional, which differs from every address, so the first call on
    // a thread always prints.
    if (last.address != *address) {
        const std::string text = address_text(*address);
        // Equality is refused too, because the NUL needs the last byte. The check comes before the
        // memo is touched, so a refusal cannot leave a text paired with another address.
        if (text.size() >= KELVOR_ADDRESS_BYTES) [[unlikely]] return address_unprintable(what, text.size());
        std::memcpy(last.text.data(), text.data(), text.size());
        last.len = text.size();
        last.address = *address;
    }
    std::memcpy(buffer, last.text.data(), last.len);
    buffer[last.len] = '\0';
    return last.len;
}

}  // namespace
}  // namespace kelvor::ffi

using namespace kelvor;
using namespace kelvor::ffi;

extern "C" {

uint32_t kelvor_stack_transport_bind(uint64_t stack, uint32_t transport, uint32_t protocol, const char* local,
                                     size_t local_len, const char* remote, size_t remote_len, uint64_t now_ms,
                                     uint32_t* out_transport) {
    return boundary([&]() -> Checked<> {
        // The addresses are read before the stack is entered, so a malformed one is refused
        // without the stack being touched.
        auto local_address = read_address("local", local, local_len);
        if (!local_address) return std::unexpected(std::move(local_address.error()));
        auto remote_address = read_optional_address("remote", remote, remote_len);
        if (!remote_address) return std::unexpected(std::move(remote_address.error()));
        return with_stack(stack, now_ms, [&](StackEntry&, StackState& s, Instant now) -> Checked<> {
            TransportProtocol speaks;
            auto known = s.transports.find(transport);
            // Binding a known number again renews its addresses and keeps its protocol. The host
            // may pass 0 to mean the protocol already in use, or repeat it; naming another one is
            // refused. A new number has nothing to fall back on, so there 0 is refused.
            if (known != s.transports.end()) {
                speaks = known->second;
                if (protocol != 0) {
                    auto given = read_protocol(protocol);
                    if (!given) return std::unexpected(std::move(given.error()));
                    if (*given != speaks) {
                        return invalid("transport " + std::to_string(transport) + " already speaks " +
                                       protocol_word(speaks) + ", and this call named " + protocol_word(*given) +
                                       "; a transport does not change protocol underneath the timers it was "
                                       "opened with");
                    }
                }
            } else {
                if (protocol == 0) {
                    return invalid("transport " + std::to_string(transport) +
                                   " is not one this stack has yet, and opening one needs a protocol to speak");
                }
                auto given = read_protocol(protocol);
                if (!given) return std::unexpected(std::move(given.error()));
                speaks = *given;
            }
            // The test uses the protocol settled above, not the argument, so a rebind of a UDP
            // transport with protocol 0 and a remote is caught as well.
            if (speaks.kind == TransportProtocol::Udp && *remote_address) {
                return invalid(std::string("remote names one far end and ") + protocol_word(speaks) + " has many");
            }
            // The agent is asked first, and the map, the main address and the NAT side change only
            // if it accepts. A refused bind therefore leaves the stack's own record of its
            // transports as it was.
            auto bound = s.agent->receive(
                ua::NetworkInput::Bound{TransportId{transport}, *local_address, speaks, *remote_address}, now);
            if (!bound) return std::unexpected(receive_failed(bound.error()));
            // For a number already present emplace does nothing, which is right because the
            // protocol was shown above to be unchanged.
            s.transports.emplace(transport, speaks);
            // Kept as the local address for datagrams that arrive without a "to"; see
            // kelvor_stack_receive_datagram.
            if (transport == KELVOR_TRANSPORT_MAIN) s.main_local = *local_address;
            if (s.nat) s.nat->bound(transport, speaks, *local_address, now);
            if (out_transport) *out_transport = transport;
            return {};
        });
    });
}

// Hands out at most one message per call, so a host calls it until a success comes back with len
// 0. A message that does not fit is kept and offered again first, so order is preserved and a
// retry with a larger buffer gets the same message.
[[gnu::hot]] uint32_t kelvor_stack_poll_transmit(uint64_t stack, kelvor_transmit_t* transmit) {
    return frame_boundary([&] [[gnu::hot, gnu::always_inline]] () -> Checked<> {
        auto given = read_record("kelvor_transmit", transmit, sizeof(kelvor_transmit_t));
        if (!given) [[unlikely]] return std::unexpected(std::move(given.error()));
        kelvor_transmit_t t = *given;
        // The size the host declared is read from its own record before anything is written there,
        // and it goes to write_record on each path that fills the record.
        const std::size_t declared = transmit->size;
        t.len = 0;
        t.destination_len = 0;
        t.source_len = 0;
        // Null data with capacity 0 passes, so a host can ask for the size alone: a waiting
        // message is then refused as too big, with its length in len. A null address buffer also
        // passes, and that address is skipped.
        if ((t.data == nullptr && t.capacity > 0) ||
            (t.destination != nullptr && t.destination_capacity < KELVOR_ADDRESS_BYTES) ||
            (t.source != nullptr && t.source_capacity < KELVOR_ADDRESS_BYTES)) [[unlikely]] {
            return transmit_refused(t);
        }
        return with_stack(stack, std::nullopt, [&] [[gnu::hot]] (StackEntry&, StackState& s, Instant) -> Checked<> {
            // Made in place: a message held back for want of room first, then a STUN request
            // of a signalling socket (it leaves through that socket's own transport), then
            // the agent's next.
            std::optional<Transmit> next = [&]() -> std::optional<Transmit> {
                // The exchange empties the slot, so a path below that fails to deliver must put
                // the message back or it is lost.
                if (s.held) return std::exchange(s.held, std::nullopt);
                if (s.nat) {
                    if (auto stun = s.nat->next_signalling()) return stun;
                }
                return s.agent->poll_transmit();
            }();
            if (!next) {
                // Nothing to send is a success with the three lengths at 0. The other fields go
                // back as they were read, so transport and protocol say nothing in this case.
                write_record(transmit, declared, t);
                return {};
            }
            const std::string_view bytes = next->payload.bytes();
            // With a 900-byte message and room for 500, len becomes 900, the message moves to
            // s.held and the call is refused; a next call with room for 900 copies it. The record
            // is written despite the refusal, since that is how the host learns the size. After
            // the move only the view's size is used, never its bytes.
            if (bytes.size() > t.capacity) [[unlikely]] {
                t.len = bytes.size();
                s.held = std::move(next);
                write_record(transmit, declared, t);
                return message_too_big(bytes.size(), t.capacity);
            }
            auto destination = put_address(next->destination, t.destination, "the destination address");
            // The source is tried only after the destination succeeded; otherwise the
            // destination's error is carried along, so the refusal names the first address that
            // failed.
            auto source = destination ? put_address(next->source, t.source, "the source address") : destination;
            if (!destination || !source) [[unlikely]] {
                s.held = std::move(next);
                return std::unexpected(std::move(!destination ? destination.error() : source.error()));
            }
            // The guard keeps memcpy from being given a null data pointer, which is allowed when
            // the capacity is 0 and the message is empty.
            if (!bytes.empty()) std::memcpy(t.data, bytes.data(), bytes.size());
            t.len = bytes.size();
            t.destination_len = *destination;
            t.source_len = *source;
            t.transport = next->transport.value;
            // A transport that is not in the stack's map is reported with protocol 0 instead of
            // the one the message names.
            t.protocol = s.transports.count(next->transport.value) ? protocol_number(next->protocol) : 0;
            write_record(transmit, declared, t);
            return {};
        });
    });
}

[[gnu::hot]] uint32_t kelvor_stack_receive_datagram(uint64_t stack, uint32_t transport, const uint8_t* data,
                                                    size_t data_len, const char* from, size_t from_len, const char* to,
                                                    size_t to_len, uint64_t now_ms) {
    return frame_boundary([&] [[gnu::hot, gnu::always_inline]] () -> Checked<> {
        auto bytes = read_data(data, data_len, "datagram");
        if (!bytes) [[unlikely]] return std::unexpected(std::move(bytes.error()));
        auto remote = read_source(from, from_len);
        if (!remote) [[unlikely]] return std::unexpected(std::move(remote.error()));
        auto local = read_optional_address("to", to, to_len);
        if (!local) [[unlikely]] return std::unexpected(std::move(local.error()));
        return with_stack(stack, now_ms, [&] [[gnu::hot]] (StackEntry&, StackState& s, Instant now) -> Checked<> {
            if (!s.transports.count(transport)) [[unlikely]] return std::unexpected(unknown_transport(transport));
            // The local address is settled in rising order of authority: the main transport's
            // address, then the host's "to", then the address the NAT side keeps for this
            // transport's signalling socket. It must be final before intercept, which is given it
            // too.
            SocketAddr at = local->value_or(s.main_local);
            if (s.nat) {
                if (auto kept = s.nat->signalling_socket(transport)) at = *kept;
                const auto* raw = reinterpret_cast<const std::uint8_t*>(bytes->data());
                // A datagram the NAT side claims ends here as a success, and the agent never sees
                // it. Asking the agent first would hand it bytes that are not signalling.
                if (s.nat->intercept(at, *remote, nat::stun::Bytes(raw, bytes->size()), now)) return {};
            }
            auto taken = s.agent->receive(ua::NetworkInput::Datagram{*remote, at, TransportId{transport}, *bytes}, now);
            if (!taken) [[unlikely]] return std::unexpected(receive_failed(taken.error()));
            return {};
        });
    });
}

uint32_t kelvor_stack_receive_stream(uint64_t stack, uint32_t transport, const uint8_t* data, size_t data_len,
                                     uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        auto bytes = read_data(data, data_len, "read");
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return with_stack(stack, now_ms, [&](StackEntry&, StackState& s, Instant now) -> Checked<> {
            auto known = s.transports.find(transport);
            if (known == s.transports.end()) return std::unexpected(unknown_transport(transport));
            auto taken = s.agent->receive(ua::NetworkInput::Stream{TransportId{transport}, *bytes}, now);
            if (taken) return {};
            // Bytes that do not parse leave no way to find where the next message starts, so the
            // stream is recorded as lost as well as refused to the caller. Other errors only
            // refuse the call and add no loss.
            if (taken.error().kind == ReceiveError::Kind::Parse) {
                s.lost.push_back(LostTransport{"the stream carried something no message starts with: " +
                                                   taken.error().message(),
                                               KELVOR_TRANSPORT_ERROR_OTHER, KELVOR_TLS_FAILURE_NONE, transport,
                                               protocol_number(known->second)});
            }
            return std::unexpected(receive_failed(taken.error()));
        });
    });
}

uint32_t kelvor_stack_stream_opening(uint64_t stack, const kelvor_stream_opening_t* opening) {
    return boundary([&]() -> Checked<> {
        auto o = read_record("kelvor_stream_opening", opening, 64);
        if (!o) return std::unexpected(std::move(o.error()));
        auto protocol = read_protocol(o->protocol);
        if (!protocol) return std::unexpected(std::move(protocol.error()));
        if (protocol->kind == TransportProtocol::Udp) {
            return invalid(std::string(protocol_word(*protocol)) + " is a datagram transport, and an identity is a connection's");
        }
        auto destination = read_address("destination", o->destination, o->destination_len);
        if (!destination) return std::unexpected(std::move(destination.error()));
        auto server_name = read_text("server_name", o->server_name, o->server_name_len);
        if (!server_name) return std::unexpected(std::move(server_name.error()));
        auto pin_text = read_text("tls_pin_sha256", o->tls_pin_sha256, o->tls_pin_sha256_len);
        if (!pin_text) return std::unexpected(std::move(pin_text.error()));
        auto client_tag = read_text("tls_client_tag", o->tls_client_tag, o->tls_client_tag_len);
        if (!client_tag) return std::unexpected(std::move(client_tag.error()));
        // TLS and WSS may carry these fields; on a plain connection the first one given is named.
        // TCP with both a pin and a client tag is refused over tls_pin_sha256, because the loop
        // takes the fields in order.
        if (!protocol->is_secure()) {
            for (auto [given, field] : {std::pair{server_name->has_value(), "server_name"},
                                        std::pair{pin_text->has_value(), "tls_pin_sha256"},
                                        std::pair{client_tag->has_value(), "tls_client_tag"}}) {
                if (given) {
                    return invalid(std::string(field) + " is given for a connection that speaks " +
                                   protocol_word(*protocol) + ", and only one over TLS is checked against it");
                }
            }
        }
        std::optional<std::array<std::uint8_t, 32>> pin;
        // An absent pin stays empty, while one that does not parse refuses the call. It is parsed
        // before the stack is entered, so a connection is never announced to the agent without the
        // pin the host asked for.
        if (*pin_text) {
            auto parsed = CertificatePin::parse(**pin_text);
            if (!parsed) return invalid(parsed.error().message());
            pin = parsed->bytes();
        }
        return with_stack(stack, std::nullopt, [&](StackEntry&, StackState& s, Instant) -> Checked<> {
            ua::StreamIdentity identity =
                ua::StreamIdentity(*server_name, pin).with_client_tag(*client_tag);
            // The transport number is not looked up in s.transports, so this call accepts a stream
            // that has not been bound yet.
            s.agent->stream_opening(TransportId{o->transport}, *protocol, *destination, std::move(identity));
            return {};
        });
    });
}

uint32_t kelvor_stack_stream_closed(uint64_t stack, uint32_t transport, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        return with_stack(stack, now_ms, [&](StackEntry&, StackState& s, Instant now) -> Checked<> {
            auto known = s.transports.find(transport);
            if (known == s.transports.end()) return std::unexpected(unknown_transport(transport));
            auto told = s.agent->receive(ua::NetworkInput::Closed{TransportId{transport}}, now);
            if (!told) return std::unexpected(receive_failed(told.error()));
            // Recorded only after the agent took the close, with an empty detail. The map entry
            // stays, as it does in lose().
            s.lost.push_back(LostTransport{{}, KELVOR_TRANSPORT_ERROR_CLOSED, KELVOR_TLS_FAILURE_NONE, transport,
                                           protocol_number(known->second)});
            return {};
        });
    });
}

uint32_t kelvor_stack_transport_failed(uint64_t stack, uint32_t transport, uint32_t error, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        auto kind = read_transport_error(error);
        if (!kind) return std::unexpected(std::move(kind.error()));
        return with_stack(stack, now_ms, [&](StackEntry&, StackState& s, Instant now) {
            return lose(s, transport, *kind, KELVOR_TLS_FAILURE_NONE, {}, now);
        });
    });
}

uint32_t kelvor_stack_transport_failed_with(uint64_t stack, const kelvor_transport_failure_t* failure,
                                            uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        auto f = read_record("kelvor_transport_failure", failure, sizeof(kelvor_transport_failure_t));
        if (!f) return std::unexpected(std::move(f.error()));
        auto kind = read_transport_error(f->error);
        if (!kind) return std::unexpected(std::move(kind.error()));
        if (f->tls > 8) return invalid(std::to_string(f->tls) + " is not a TLS failure this library names");
        // The length is bounded before the text is read, so an oversized detail is refused without
        // being scanned or copied.
        if (f->detail_len > KELVOR_TRANSPORT_DETAIL_BYTES) {
            return invalid("detail is " + std::to_string(f->detail_len) + " bytes, and a transport failure's is at most 1024");
        }
        auto detail = read_text("detail", f->detail, f->detail_len);
        if (!detail) return std::unexpected(std::move(detail.error()));
        // An owned copy, because the loss record outlives the call and the host's buffer need not.
        // An absent detail becomes an empty string.
        std::string kept(detail->value_or(std::string_view{}));
        return with_stack(stack, now_ms, [&](StackEntry&, StackState& s, Instant now) -> Checked<> {
            auto known = s.transports.find(f->transport);
            // An unknown transport passes this test on purpose of the rule it checks: with no
            // protocol on record there is nothing to contradict the TLS reason. lose() then
            // decides whether the number is acceptable.
            if (f->tls != KELVOR_TLS_FAILURE_NONE && known != s.transports.end() && !known->second.is_secure()) {
                return invalid("transport " + std::to_string(f->transport) + " speaks " +
                               protocol_word(known->second) + ", and a TLS reason is for one that speaks TLS");
            }
            return lose(s, f->transport, *kind, f->tls, std::move(kept), now);
        });
    });
}

// Works without a stack. A bound address that names an interface is used as it is; an unspecified
// one is replaced by the source address the system would pick toward the peer, and the bound port
// is kept in both cases.
uint32_t kelvor_advertised_address(const char* bound, size_t bound_len, const char* peer, size_t peer_len,
                                   char* buffer, size_t capacity, size_t* out_len) {
    return boundary([&]() -> Checked<> {
        auto b = read_address("bound", bound, bound_len);
        if (!b) return std::unexpected(std::move(b.error()));
        auto p = read_address("peer", peer, peer_len);
        if (!p) return std::unexpected(std::move(p.error()));
        SocketAddr chosen = *b;
        if (b->ip.is_unspecified()) {
            // The source the system routes toward the peer: a connected UDP socket sends nothing.
            const int family = p->ip.is_v4() ? AF_INET : AF_INET6;
            const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return refuse(status::transport_down, std::string("no route to the peer: ") + std::strerror(errno));
            sockaddr_storage to{};
            socklen_t to_len = 0;
            if (p->ip.is_v4()) {
                auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
                v4->sin_family = AF_INET;
                // A peer without a port gets 9 so that connect has a nonzero one. No datagram is
                // sent, so nothing arrives there. The port is converted to network order, while
                // the address bytes are copied as they stand.
                v4->sin_port = htons(p->port ? p->port : 9);
                std::memcpy(&v4->sin_addr, p->ip.bytes.data(), 4);
                to_len = sizeof(sockaddr_in);
            } else {
                auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
                v6->sin6_family = AF_INET6;
                v6->sin6_port = htons(p->port ? p->port : 9);
                std::memcpy(&v6->sin6_addr, p->ip.bytes.data(), 16);
                // A link-local peer is ambiguous without its scope, so dropping this could make
                // connect fail or choose the wrong interface.
                v6->sin6_scope_id = p->scope_id;
                to_len = sizeof(sockaddr_in6);
            }
            sockaddr_storage mine{};
            socklen_t mine_len = sizeof mine;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), to_len) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0) {
                // Saved before close, which may overwrite errno and so change the reason reported.
                const int err = errno;
                ::close(fd);
                return refuse(status::transport_down, std::string("no route to the peer: ") + std::strerror(err));
            }
            ::close(fd);
            if (mine.ss_family == AF_INET) {
                const auto* v4 = reinterpret_cast<const sockaddr_in*>(&mine);
                const auto* a = reinterpret_cast<const std::uint8_t*>(&v4->sin_addr);
                // Only the IP is replaced. The port getsockname reports belongs to the probe
                // socket: a stack bound to port 5060 must advertise 5060, not the temporary port.
                chosen.ip = IpAddr::v4(a[0], a[1], a[2], a[3]);
            } else {
                const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&mine);
                std::array<std::uint8_t, 16> a{};
                std::memcpy(a.data(), &v6->sin6_addr, 16);
                chosen.ip = IpAddr::v6(a);
            }
        }
        // For IPv4 the whole 127 block counts, not just one address. For IPv6 only the address
        // made of fifteen zero bytes and a final 1 does.
        auto loopback = [](const IpAddr& ip) {
            if (ip.is_v4()) return ip.bytes[0] == 127;
            for (int i = 0; i < 15; ++i) {
                if (ip.bytes[i] != 0) return false;
            }
            return ip.bytes[15] == 1;
        };
        // Applies to an address the host bound explicitly as well as to one found by the probe.
        // Loopback to a loopback peer is allowed, so two ends on one machine still work.
        if (loopback(chosen.ip) && !loopback(p->ip)) {
            return refuse(status::unreachable_address,
                          chosen.ip.to_string() + " is a loopback address " + address_text(*p) +
                              " cannot reach this end at: bind to the address of the interface that routes to it");
        }
        return write_text(address_text(chosen), buffer, capacity, out_len);
    });
}

}  // extern "C"
