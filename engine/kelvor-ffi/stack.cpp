// Creating, reading back, destroying and polling stacks.
#include "kelvor-ffi/stack.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <span>

#include "kelvor-base/text.hpp"
#include "kelvor-core/endpoint/config.hpp"
#include "kelvor-ffi/audio.hpp"
#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/log.hpp"
#include "kelvor-ffi/nat.hpp"
#include "kelvor-ffi/nettest.hpp"
#include "kelvor-ffi/srtp.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ffi/versioned.hpp"
#include "kelvor-media/codec/codec.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor/engine/media_engine.hpp"
#include "kelvor/ua/agent_port.hpp"

namespace kelvor::ffi {

// Builds a stack from a host's configuration, reports the settings in force, destroys stacks and
// polls them. create judges the configuration and builds the agent and media engine before
// anything enters the table of stacks, so a refusal on the way leaves no stack behind; the handle
// tables and the table of stacks work from one shared tag lease. A poll runs the stack through
// on_entry, lets admit route the step's events past or through the outbox, and calls the host back
// once on_entry has returned. The `delivering` flag, guarded by the outbox lock, lets one thread
// deliver at a time. Settings and orders are worked out at creation and later just copied out.
StackState::StackState(std::shared_ptr<TagLease> lease)
    : accounts(lease, Kind::Account),
      calls(lease, Kind::Call),
      subscriptions(lease, Kind::Subscription),
      messages(lease, Kind::Message),
      announcements(lease, Kind::Announcement),
      dialogs(std::move(lease), Kind::Dialog) {}

// The port borrows the agent: it goes first.
StackState::~StackState() {
    // Resetting by hand fixes this order whatever order the members are declared in, which would
    // otherwise decide it.
    port.reset();
    media.reset();
    agent.reset();
}

// This refusal and the next carry the same status, so a host tells them apart by the sentence
// alone.
Refusal busy() { return Refusal{status::busy, "this stack is in use by a call on another thread"}; }

Refusal inside_frame() {
    return Refusal{status::busy,
                   "this thread is inside a frame of a call on this stack, and the stack's work may need that call's "
                   "media: call into the stack once the frame is done"};
}

// Called with the exception a host callback threw. The sentence is stored before the flag is
// raised, so a thread that reads `faulted` with acquire and finds it true can count on the
// sentence being there.
void note_panic(StackEntry& entry, std::exception_ptr fault) {
    std::lock_guard lock(entry.panic_mutex);
    // The first fault is the one kept; later ones leave its sentence alone.
    if (!entry.panicked) entry.panicked = panic_sentence(fault);
    entry.faulted.store(true, std::memory_order_release);
}

// The clock rule's refusals, formatted apart: the rule itself then needs no frame for the
// sentences, and stays in a line or two.
std::unexpected<Refusal> clock_behind(std::uint64_t now_ms, std::uint64_t latest) {
    return refuse(status::clock_behind,
                  "now_ms is " + std::to_string(now_ms) + ", more than 50 ms behind this stack's last reading of " +
                      std::to_string(latest) +
                      "; two threads reading one clock can disagree by a little, but not by that much");
}

std::unexpected<Refusal> clock_beyond(std::uint64_t now_ms) {
    return invalid("now_ms is " + std::to_string(now_ms) + ", which is further ahead than a clock reaches");
}

// The interface numbers protocols one above the enum, which leaves 0 free for "not told".
// read_protocol takes the one away again: 5 becomes kind 4, and kind 4 is reported as 5.
std::uint32_t protocol_number(TransportProtocol protocol) { return static_cast<std::uint32_t>(protocol.kind) + 1; }

// 0 has a sentence of its own because a zeroed record is a choice not made rather than a wrong
// number. Past the two checks the value is 1 to 5, so the subtraction cannot wrap and gives 0 to
// 4.
Checked<TransportProtocol> read_protocol(std::uint32_t value) {
    if (value == 0) return invalid("a stack has to be told which transport it is speaking");
    if (value > 5) return invalid(std::to_string(value) + " is not a transport this library speaks");
    return TransportProtocol(static_cast<TransportProtocol::Kind>(value - 1));
}

// True makes the calling thread the deliverer: the events are in `take`, and `delivering` stays
// set until that thread clears it, as kelvor_stack_poll does. False means there is nothing for it
// to deliver, either because nothing waits or because another thread is at it. The caller holds
// the stack lock. `deliveries` is empty again on return either way.
[[gnu::hot]] bool admit(StackEntry& entry, std::vector<Delivery>& deliveries, std::vector<Delivery>& take) {
    // Nothing to admit and nothing waiting: the outbox changes only in here, under the stack
    // lock this thread holds, so whether it is empty is read without the outbox lock.
    if (deliveries.empty() && entry.outbox.empty()) return false;
    bool taken = false;
    {
        std::lock_guard lock(entry.outbox_mutex);
        // The outbox has to be empty for this short way, or the new events would overtake older
        // ones still waiting.
        if (!entry.delivering && entry.outbox.empty() && deliveries.size() <= outbox_ceiling) [[likely]] {
            // Nothing waits and no other thread delivers: this step's events are the whole
            // outbox, under the ceiling, and go to this thread as they are. `deliveries`
            // takes the room `take` had, empty since its last delivery and within
            // `delivery_room`; `take` is let go down to it after this delivery.
            if (deliveries.empty()) return false;
            // Set while the lock is held, so a poll on another thread that gets here meanwhile
            // queues its events instead of calling the host at the same time.
            entry.delivering = true;
            take.swap(deliveries);
            return true;
        }
        for (Delivery& d : deliveries) {
            // Lifecycle events may use a reserve above the ceiling that others may not. Were the
            // ceiling 100 and the reserve 10, then with 100 waiting an ordinary event is dropped
            // and a lifecycle one still queued, until 110 wait.
            const std::size_t room = d.lifecycle() ? outbox_ceiling + lifecycle_reserve : outbox_ceiling;
            if (entry.outbox.size() < room) {
                entry.outbox.push_back(std::move(d));
            } else if (const std::uint64_t n = entry.events_dropped.load(std::memory_order_relaxed);
                       n != std::numeric_limits<std::uint64_t>::max()) {
                entry.events_dropped.store(n + 1, std::memory_order_relaxed);
            }
        }
        // While another thread delivers, the events stay queued. That thread looks at the outbox
        // when it is done and, finding it filled, asks its host to poll again at once.
        if (!entry.delivering && !entry.outbox.empty()) {
            entry.delivering = true;
            take.swap(entry.outbox);
            taken = true;
        }
    }
    // The dropped ones go here, outside the outbox lock.
    deliveries.clear();
    // clear() keeps the storage. Swapping with a fresh vector gives it back, so one burst of
    // events does not pin its memory for the stack's lifetime.
    if (deliveries.capacity() > delivery_room) std::vector<Delivery>().swap(deliveries);
    return taken;
}

namespace {

using codec::CodecCatalog;
using codec::CryptoSuite;

constexpr std::size_t config_smallest = 368;

// There is no default case, so a compiler can warn when an enumerator is added and not listed. A
// value outside the enum falls through to the unknown number.
std::uint32_t codec_number(codec::Codec c) {
    switch (c) {
        case codec::Codec::Pcmu: return KELVOR_CODEC_PCMU;
        case codec::Codec::Pcma: return KELVOR_CODEC_PCMA;
        case codec::Codec::G722: return KELVOR_CODEC_G722;
        case codec::Codec::G729: return KELVOR_CODEC_G729;
        case codec::Codec::Opus: return KELVOR_CODEC_OPUS;
        case codec::Codec::L16Narrowband: return KELVOR_CODEC_L16_NARROWBAND;
        case codec::Codec::L16Wideband: return KELVOR_CODEC_L16_WIDEBAND;
    }
    return KELVOR_CODEC_UNKNOWN;
}

std::uint32_t toggle(bool on) { return on ? KELVOR_TOGGLE_ON : KELVOR_TOGGLE_OFF; }
// Clamps where a plain cast would wrap: 4294967296 would otherwise read back as 0.
std::uint32_t count32(std::size_t n) { return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n); }

// Strips spaces and tabs, no other whitespace. The result is a view into the same text, and a
// blank text gives an empty view.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}
// Yields one more piece than there are commas, so an empty text gives a single empty piece and
// "a,,b" gives three with an empty middle. Empty pieces are kept for the callers to judge. The
// pieces are views into `text`, which has to outlive them.
std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        // After a trailing comma `start` equals the length of the text. substr accepts that and
        // gives an empty view; just a start beyond the end would throw.
        out.push_back(trimmed(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                 : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}
// Folds A to Z and nothing else, so the answer does not depend on the locale. The sizes are
// compared first, since this form of std::equal would read past the end of a shorter `b`.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Checks the shape of the list, not whether a name is a known codec; in create that is left to
// CodecCatalog::with_codecs. The names keep the host's order and spelling and still point into
// `text`.
Checked<std::vector<std::string_view>> read_codec_list(std::string_view text) {
    auto names = pieces(text);
    // Empty names are looked for in a pass of their own, so that two stray commas are not reported
    // as a name given twice. Positions count from 0: "PCMU,,PCMA" is refused at position 1.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].empty()) {
            return invalid("codecs names nothing at position " + std::to_string(i) + ", so the list has a stray comma");
        }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            // "PCMU,pcmu" counts as a repeat, and the message shows the later spelling.
            if (same_ignoring_case(names[i], names[j])) {
                return invalid("codecs names " + std::string(names[i]) + " twice, and an offer lists each format once");
            }
        }
    }
    return names;
}

// Stricter than the codec list: a suite in the wrong case is refused. The result holds suites
// rather than views, in the host's order of preference, and does not depend on `text` afterwards.
Checked<std::vector<CryptoSuite>> read_suite_list(std::string_view text) {
    std::vector<CryptoSuite> out;
    for (std::string_view piece : pieces(text)) {
        auto suite = CryptoSuite::from_name(piece);
        // The second test demands the exact spelling, whatever looser forms from_name may accept.
        if (!suite || suite->name() != piece) {
            return invalid("srtp_suites names " + quoted(piece) +
                           ", which is not one of the seven SRTP suites this library runs: AEAD_AES_256_GCM, "
                           "AEAD_AES_128_GCM, AES_256_CM_HMAC_SHA1_80, AES_256_CM_HMAC_SHA1_32, "
                           "AES_CM_128_HMAC_SHA1_80, AES_CM_128_HMAC_SHA1_32, F8_128_HMAC_SHA1_80");
        }
        if (std::find(out.begin(), out.end(), *suite) != out.end()) {
            return invalid("srtp_suites names " + std::string(piece) + " twice");
        }
        out.push_back(*suite);
    }
    return out;
}

// A seed copied into the call's own storage, wiped on every path out.
struct Seed {
    std::array<std::uint8_t, 32> bytes{};
    ~Seed() { crypto::secure_wipe(bytes); }
};

// Writes `out` on success alone. Length is all that is judged; the quality of the bytes is the
// host's concern.
Checked<> read_seed(std::string_view name, const std::uint8_t* data, std::size_t length, Seed& out) {
    auto bytes = read_bytes(name, data, length);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // A seed not given and one of the wrong length share this refusal, the former being reported
    // as 0 bytes. The optional is tested first, as its size can be read just when it holds
    // something.
    if (!*bytes || (*bytes)->size() != 32) {
        return invalid(std::string(name) + " is " + std::to_string(*bytes ? (*bytes)->size() : 0) +
                       " bytes and a stack needs exactly 32, from the platform's own generator");
    }
    std::memcpy(out.bytes.data(), (*bytes)->data(), 32);
    return {};
}

const char* protocol_name(TransportProtocol p) {
    switch (p.kind) {
        case TransportProtocol::Udp: return "UDP";
        case TransportProtocol::Tcp: return "TCP";
        case TransportProtocol::Tls: return "TLS";
        case TransportProtocol::Ws: return "WS";
        case TransportProtocol::Wss: return "WSS";
    }
    return "UDP";
}

// The steady clock does not jump when the system time is set, but its starting point means nothing
// by itself, so these instants are good for differences. 2,500,000,000 ns becomes 2 s and
// 500,000,000 ns.
Instant monotonic_now() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    return Instant{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// Returns at the first fault, and *out_stack is written as the last step, so a failure leaves it
// untouched. What has to outlast the call, such as the user agent and the TURN password, is copied
// into the state. A 0 in a numeric field mostly means "not given" and selects a default.
Checked<> create(const kelvor_stack_config_t* given, uint64_t* out_stack) {
    if (out_stack == nullptr) return invalid("out_stack is null");
    KELVOR_TRY(config, read_record("kelvor_stack_config", given, config_smallest));
    if (config.event_callback == nullptr) return invalid("a stack needs an event callback");
    KELVOR_TRY(protocol, read_protocol(config.transport));
    KELVOR_TRY(bind_address, read_address("bind_address", config.bind_address, config.bind_address_len));
    KELVOR_TRY(user_agent, read_text("user_agent", config.user_agent, config.user_agent_len));

    Seed entropy;
    Seed media_seed;
    KELVOR_CHECK(read_seed("entropy", config.entropy, config.entropy_len, entropy));
    KELVOR_CHECK(read_seed("media_seed", config.media_seed, config.media_seed_len, media_seed));
    if (crypto::constant_time_equal(entropy.bytes, media_seed.bytes)) {
        return invalid(
            "media_seed is the same as entropy; they must be two independent draws, because what is drawn from "
            "entropy goes on the wire in clear and must not permit deriving a key");
    }

    // Timers.
    const std::uint64_t t1 = config.timer_t1_ms ? config.timer_t1_ms : 500;
    // These defaults, 500, 4000 and 5000 ms, are the values RFC 3261 gives for T1, T2 and T4.
    const std::uint64_t t2 = config.timer_t2_ms ? config.timer_t2_ms : 4000;
    const std::uint64_t t4 = config.timer_t4_ms ? config.timer_t4_ms : 5000;
    // Looks at the fields as given, not at t2 and t4: those hold defaults by now and would get
    // every stream transport refused. T1 is not in the list because SIP also derives transaction
    // timeouts from it, which apply over streams too.
    if (protocol.kind != TransportProtocol::Udp) {
        for (auto [name, value] : {std::pair{"timer_t2_ms", config.timer_t2_ms}, {"timer_t4_ms", config.timer_t4_ms}}) {
            if (value != 0) {
                return invalid(std::string(name) + " is " + std::to_string(value) + " and this stack speaks " +
                               protocol_name(protocol) + ", which retransmits nothing, so the timer it paces is never armed");
            }
        }
    }
    // Compares the values in force, so setting T1 alone can fail: 5000 for T1 with T2 left at 0 is
    // refused, since T2 is then 4000. Equal values pass.
    if (t2 < t1) {
        return invalid("timer_t2_ms is " + std::to_string(t2) + " and timer_t1_ms is " + std::to_string(t1) +
                       ", and T2 caps the interval T1 doubles from, so a T2 below it is a T1 nothing would ever use");
    }

    // The media settings every call starts from.
    MediaConfig media_config;
    KELVOR_TRY(watchdog, read_toggle("media_stall_watchdog", config.media_stall_watchdog, true));
    if (!watchdog && config.media_stall_ms != 0) {
        return invalid("media_stall_ms is " + std::to_string(config.media_stall_ms) +
                       " and media_stall_watchdog is off, so the threshold it sets is one nothing reads");
    }
    // 0 here means the watchdog is off. That is how the settings report it, and a host cannot ask
    // for it by giving 0, which selects 10000.
    const std::uint64_t stall_ms = watchdog ? (config.media_stall_ms ? config.media_stall_ms : 10000) : 0;
    // The engine is told "off" by an empty optional rather than by an interval of zero.
    media_config.stall_interval =
        watchdog ? std::optional<Duration>(Duration::from_millis(stall_ms)) : std::optional<Duration>();
    KELVOR_TRY(silence, read_toggle("silence_suppression", config.silence_suppression, false));
    media_config.silence_suppression = silence;
    switch (config.dtmf_detection) {
        case 0: media_config.dtmf_detection = inband::DtmfDetection::WithoutTelephoneEvents; break;
        case 1: media_config.dtmf_detection = inband::DtmfDetection::Never; break;
        case 2: media_config.dtmf_detection = inband::DtmfDetection::Always; break;
        default:
            return invalid("dtmf_detection is " + std::to_string(config.dtmf_detection) +
                           "; it is 0 for auto, 1 for off or 2 for always");
    }
    if (config.held_audio > 2) {
        return invalid("held_audio is " + std::to_string(config.held_audio) +
                       ", and what a held party is sent is 0 or 1 for silence, or 2 for the application's frames");
    }
    // 0 and 1 both come out as false.
    media_config.held_party_audio = config.held_audio == 2;

    // The RTP port range.
    const std::uint32_t lo = config.rtp_port_min;
    const std::uint32_t hi = config.rtp_port_max;
    const std::string range = std::to_string(lo) + ".." + std::to_string(hi);
    // True when exactly one end is 0. Both at 0 means no range, and the checks below then let it
    // pass.
    if ((lo == 0) != (hi == 0)) {
        return invalid("rtp_port_min is " + std::to_string(lo) + " and rtp_port_max is " + std::to_string(hi) +
                       ": a range needs both ends, or neither for none");
    }
    // Later code narrows both ends to 16 bits, which these two limits make lossless.
    if (lo > 65535) return invalid("rtp_port_min is " + std::to_string(lo) + ", and a port is at most 65535");
    if (hi > 65535) return invalid("rtp_port_max is " + std::to_string(hi) + ", and a port is at most 65535");
    if (hi < lo) return invalid("the RTP port range " + range + " ends before it starts");
    // Adding one and clearing the low bit rounds `lo` up to an even port, and the port above it
    // must still be within the range. 10001..10002 gives 10002, which is not below 10002, and is
    // refused; 10001..10003 holds the pair 10002 and 10003. With `lo` at 65535 the sum is 65536,
    // which 32 bits hold, so it is refused too.
    if (lo != 0 && ((lo + 1) & ~1u) >= hi) {
        return invalid("the RTP port range " + range +
                       " holds no even port with the odd port above it for RTCP, so it holds no call");
    }

    // NAT traversal: STUN servers and the TURN server with its credential.
    KELVOR_TRY(turn_password, read_bytes("turn_password", config.turn_password, config.turn_password_len));
    // Just the presence of a password matters for judging the settings. Its bytes go to the Nat
    // further down, from the state's own copy.
    KELVOR_TRY(nat_setting, read_nat_setting(config, turn_password.has_value()));

    // Endpoint limits.
    EndpointConfig endpoint;
    endpoint.timers.t1 = Duration::from_millis(t1);
    endpoint.timers.t2 = Duration::from_millis(t2);
    endpoint.timers.t4 = Duration::from_millis(t4);
    endpoint.max_dialogs = config.max_dialogs ? config.max_dialogs : 128;
    endpoint.max_server_transactions = config.max_server_transactions ? config.max_server_transactions : 256;
    endpoint.diagnostic_decisions = config.diagnostic_decisions ? config.diagnostic_decisions : 64;
    endpoint.diagnostic_records = config.diagnostic_records ? config.diagnostic_records : 32;
    if (config.path_mtu != 0 && config.path_mtu < 576) {
        return invalid("path_mtu is " + std::to_string(config.path_mtu) +
                       ", and no IPv4 path carries less than 576 bytes (RFC 791)");
    }
    // 65507 is the 65535 bytes of an IPv4 packet less 20 for the IP header and 8 for the UDP
    // header.
    if (config.datagram_without_stream_bytes > 65507) {
        return invalid("datagram_without_stream_bytes is " + std::to_string(config.datagram_without_stream_bytes) +
                       ", and one UDP datagram carries at most 65507");
    }
    // With 0 the field is not touched, and the endpoint keeps the default it was constructed with.
    if (config.path_mtu) endpoint.path_mtu = config.path_mtu;
    if (config.datagram_without_stream_bytes) endpoint.datagram_without_stream_bytes = config.datagram_without_stream_bytes;

    KELVOR_TRY(salt, read_bytes("pseudonym_salt", config.pseudonym_salt, config.pseudonym_salt_len));
    KELVOR_TRY(trace, read_toggle("diagnostic_trace", config.diagnostic_trace, false));
    KELVOR_TRY(echo, read_toggle("system_echo_cancellation", config.system_echo_cancellation, true));

    // One reading serves as the starting instant for device audio, the media clock, the agent and
    // the Nat. Separate readings would set them slightly apart.
    const Instant origin = monotonic_now();

    KELVOR_TRY(device_audio, audio::configured(config, origin));

    // The media engine.
    KELVOR_TRY(codec_text, read_text("codecs", config.codecs, config.codecs_len));
    KELVOR_TRY(suite_text, read_text("srtp_suites", config.srtp_suites, config.srtp_suites_len));
    // Stays empty when the host names no suites, in which case the catalogue's own list is left as
    // it is.
    std::optional<std::vector<CryptoSuite>> suites;
    if (suite_text) {
        KELVOR_TRY(list, read_suite_list(*suite_text));
        suites = std::move(list);
    }
    KELVOR_TRY(offer_dtmf, read_toggle("offer_dtmf", config.offer_dtmf, true));
    KELVOR_TRY(offer_mux, read_toggle("offer_rtcp_mux", config.offer_rtcp_mux, false));
    if (config.srtp > 7) {
        return invalid("srtp is " + std::to_string(config.srtp) +
                       ", and srtp is 0 to leave it unspecified, 1 for not offered, 2 for offered, 3 for required, 4 "
                       "for DTLS-SRTP, 5 for DTLS-SRTP required, 6 for DTLS-SRTP falling back to SDES or 7 for SDES "
                       "offered on RTP/AVP");
    }
    if (config.ice > 4) {
        return invalid("ice is " + std::to_string(config.ice) +
                       ", and ice is 0 to leave it unspecified, 1 for off, 2 for offered, 3 for required or 4 for lite");
    }
    KELVOR_TRY(annex_b, read_toggle("g729_annex_b", config.g729_annex_b, true));

    // Starts from the default catalogue and is replaced step by step. Each with_ call gives back a
    // new catalogue or an error, and the result takes the place of the one before.
    CodecCatalog catalogue;
    if (codec_text) {
        KELVOR_TRY(names, read_codec_list(*codec_text));
        auto with = CodecCatalog::with_codecs(catalogue, names);
        if (!with) return std::unexpected(media_failed(with.error()));
        catalogue = std::move(*with);
    }
    if (config.frame_ms != 0) {
        auto with = CodecCatalog::with_frame_length(catalogue, config.frame_ms);
        if (!with) return std::unexpected(media_failed(with.error()));
        catalogue = std::move(*with);
    }
    // Indexed by the host's number, which was held to at most 7 above. Entry 0 is a filler that
    // keeps the other numbers in place.
    constexpr std::array<codec::SrtpPolicy, 8> policies{
        codec::SrtpPolicy::NotOffered,  codec::SrtpPolicy::NotOffered,   codec::SrtpPolicy::Offered,
        codec::SrtpPolicy::Required,    codec::SrtpPolicy::DtlsOffered,  codec::SrtpPolicy::DtlsRequired,
        codec::SrtpPolicy::DtlsOrSdes,  codec::SrtpPolicy::BestEffort};
    // 0 leaves the catalogue's own policy alone, so the first table entry is not read.
    if (config.srtp != 0) catalogue.srtp = policies[config.srtp];
    // The host's 1 to 4 become 0 to 3, which relies on IceMode having its values in the
    // interface's order: off, offered, required, lite. 0 is kept out, as subtracting from it would
    // wrap.
    if (config.ice != 0) catalogue.ice = static_cast<codec::IceMode>(config.ice - 1);
    catalogue.offer_dtmf = offer_dtmf;
    catalogue.offer_rtcp_mux = offer_mux;
    catalogue.g729_annex_b = annex_b;
    if (suites) {
        auto with = CodecCatalog::with_srtp_suites(catalogue, *suites);
        if (!with) return std::unexpected(media_failed(with.error()));
        catalogue = std::move(*with);
    }
    if (config.ice_trickle > 3) {
        return invalid("ice_trickle is " + std::to_string(config.ice_trickle) +
                       ", and ice_trickle is 0 to leave it unspecified, 1 for off, 2 for half or 3 for full");
    }
    // Works like the ICE mode above: 1 to 3 become 0 to 2, in the order off, half, full.
    if (config.ice_trickle != 0) catalogue.ice_trickle = static_cast<codec::TrickleMode>(config.ice_trickle - 1);

    // NTP seconds of the Unix epoch: 2,208,988,800.
    const std::uint64_t ntp = (config.media_clock_unix_seconds + 2208988800ull) << 32;
    // The catalogue is moved into the engine on the next line, while the codec order, suite order
    // and frame length are still to be read for the settings.
    const CodecCatalog kept = catalogue;
    // The media clock pairs an NTP time with `origin`: whole seconds in the upper 32 bits, a
    // fraction of zero below. Seconds beyond 32 bits drop off the top in the shift, just as NTP's
    // own count rolls over. A host that gives no time gets the start of 1970 here, and
    // media_clock_given records that.
    auto media = MediaEngine::create(std::move(catalogue), media_config, WallClock{ntp, origin}, media_seed.bytes);
    if (!media) return invalid(media.error().message());

    // Having no salt is fine, since the key is then derived from the media seed; a salt that is
    // present but short is refused.
    if (salt && salt->size() < 16) {
        return invalid("pseudonym_salt: a pseudonym salt of " + std::to_string(salt->size()) +
                       " bytes is under the 16 a salt needs");
    }

    auto agent = ua::UserAgent::create(endpoint, entropy.bytes);
    if (!agent) return invalid(agent.error().message());
    // Boxed so that its address stays put. Moving the box into the state moves a pointer and not
    // the agent, and the port made from it holds on to that agent.
    auto agent_box = std::make_unique<ua::UserAgent>(std::move(*agent));

    KELVOR_TRY(referrals, read_toggle("referrals", config.referrals, false));
    agent_box->set_referrals(referrals);
    // Half and full trickle both turn this on; unspecified and off leave it off.
    agent_box->set_trickle_ice(config.ice_trickle >= 2);
    KELVOR_TRY(keepalive, read_toggle("registrar_keepalive", config.registrar_keepalive, true));
    if (!keepalive && config.registrar_keepalive_ms != 0) {
        return invalid("registrar_keepalive_ms is " + std::to_string(config.registrar_keepalive_ms) +
                       " and registrar_keepalive is off, so the interval it sets is one nothing reads");
    }
    // Built like the stall interval: 25000 ms when on and not given, and 0, as the settings show
    // it, when off. The agent gets an empty optional for off.
    const std::uint64_t keepalive_ms = keepalive ? (config.registrar_keepalive_ms ? config.registrar_keepalive_ms : 25000) : 0;
    if (auto kept_alive = agent_box->keep_registrar_flows_alive(
            keepalive ? std::optional<Duration>(Duration::from_millis(keepalive_ms)) : std::nullopt, origin);
        !kept_alive) {
        return invalid("registrar_keepalive_ms: " + kept_alive.error().message());
    }

    // The agent learns of its main transport as an input like any other, before the stack has a
    // handle, so a host cannot reach a stack without one.
    if (!agent_box->receive(ua::NetworkInput::Bound{TransportId{KELVOR_TRANSPORT_MAIN}, bind_address, protocol,
                                                    std::nullopt},
                            origin)) {
        return invalid("the transport could not be bound");
    }

    // Taken after the configuration has been judged, so a refused configuration does not use up a
    // lease.
    KELVOR_TRY(lease, TagLease::lease());
    auto state = std::make_unique<StackState>(lease);
    state->agent = std::move(agent_box);
    // Has to follow the assignment of the agent, which it is built on.
    state->port = std::make_unique<AgentPort>(*state->agent);
    state->media = std::make_unique<MediaEngine>(std::move(*media));
    // With no range given the engine is not told of one. `lo` stands for both ends here, as they
    // are either both 0 or both set.
    if (lo != 0) state->media->set_rtp_port_range(static_cast<std::uint16_t>(lo), static_cast<std::uint16_t>(hi));
    state->origin = origin;
    state->media_clock_given = config.media_clock_unix_seconds != 0;
    state->transports[KELVOR_TRANSPORT_MAIN] = protocol;
    state->main_local = bind_address;
    if (user_agent) state->user_agent = std::string(*user_agent);
    // The host's bytes are good for this call, so the password gets a buffer of its own in the
    // state.
    if (turn_password) state->turn_password = crypto::SecureBuffer(*turn_password);
    // Without servers state->nat stays null. The password span points into the state's buffer, not
    // the host's memory, and so needs that buffer to have been filled first.
    if (!nat_setting.servers.empty()) {
        const auto password = state->turn_password.bytes();
        state->nat = std::make_unique<Nat>(nat_setting.servers, nat_setting.turn,
                                           std::span<const std::uint8_t>(password.data(), password.size()),
                                           state->media->key_source());
        state->nat->bound(KELVOR_TRANSPORT_MAIN, protocol, bind_address, origin);
        state->nat->before_first_reading();
    }

    // Both orders come from the finished catalogue, so they show the defaults too when the host
    // named no codecs or suites.
    for (codec::Codec c : kept.codecs) state->codec_order.push_back(codec_number(c));
    // Suite numbers are shown to the host one above the internal value.
    for (CryptoSuite s : kept.srtp_suites_in_force()) state->suite_order.push_back(static_cast<std::uint32_t>(s.value) + 1);

    // Holds what is in force rather than what was asked: a timer_t1_ms given as 0 reads back as
    // 500.
    kelvor_stack_settings_t& s = state->settings;
    s.transport = protocol_number(protocol);
    s.retransmits = protocol.kind == TransportProtocol::Udp ? 1 : 0;
    s.timer_t1_ms = t1;
    s.timer_t2_ms = t2;
    s.timer_t4_ms = t4;
    s.codec_count = state->codec_order.size();
    s.frame_ms = kept.frame_ms;
    s.offer_dtmf = toggle(offer_dtmf);
    s.offer_rtcp_mux = toggle(offer_mux);
    s.silence_suppression = toggle(silence);
    s.media_stall_ms = stall_ms;
    s.g729_annex_b = toggle(annex_b);
    s.referrals = toggle(referrals);
    s.registrar_keepalive_ms = keepalive_ms;
    s.max_dialogs = count32(endpoint.max_dialogs);
    s.max_server_transactions = count32(endpoint.max_server_transactions);
    s.diagnostic_decisions = count32(endpoint.diagnostic_decisions);
    s.diagnostic_records = count32(endpoint.diagnostic_records);
    s.rtp_port_min = lo;
    s.rtp_port_max = hi;
    // This and the next field read back as given, so a 0 says that the endpoint's own default
    // applies.
    s.path_mtu = config.path_mtu;
    s.datagram_without_stream_bytes = config.datagram_without_stream_bytes;
    s.srtp_suite_count = count32(state->suite_order.size());
    s.pseudonym_salted = toggle(salt.has_value());
    s.diagnostic_trace = toggle(trace);
    s.system_echo_cancellation = toggle(echo);

    // The pseudonym key: from the host's secret when it gave one, else from the media seed.
    crypto::SecureBuffer pseudonym = salt ? log::pseudonym_key(*salt) : log::derived_pseudonym_key(media_seed.bytes);

    // The entry is filled inside the insertion, so the handle given out names a complete stack.
    // The pseudonym key, the state and the device audio are moved in and must not be used after
    // this call.
    auto handle = stacks().insert(lease->tag(), [&](StackEntry& entry) {
        entry.log = std::make_shared<log::Log>(std::move(pseudonym), trace);
        // Has to come before the state is moved into the entry on the next line, which leaves
        // `state` null.
        state->media->set_log(entry.log);
        entry.state = std::move(state);
        entry.callback = config.event_callback;
        entry.user_data = config.event_user_data;
        entry.audio = std::move(device_audio);
    });
    if (!handle) return refuse(status::exhausted, "no room for another stack");
    *out_stack = *handle;
    return {};
}

// The count is written before the capacity is judged, so a host can ask with a capacity of 0,
// learn the size from the refusal and call again. The list is written whole or not at all: with 5
// codecs and room for 3, out_count is 5 and `out` is untouched.
Checked<> write_order(const std::vector<std::uint32_t>& order, std::uint32_t* out, std::size_t capacity,
                      std::size_t* out_count, const char* what) {
    if (out_count) *out_count = order.size();
    if (capacity < order.size()) {
        // The first letter of `what` picks the noun: "offers" goes with codecs, "runs" with
        // suites. A new caller's verb has to fit that.
        return refuse(status::buffer_too_small, std::string("this stack ") + what + " " + std::to_string(order.size()) +
                                                    (what[0] == 'o' ? " codecs" : " SRTP suites") +
                                                    " and there is room for " + std::to_string(capacity));
    }
    // An empty list may come with a null `out`, which must not be handed to memcpy even for zero
    // bytes. With anything to copy, the capacity is above 0 and the callers have refused null.
    if (!order.empty()) std::memcpy(out, order.data(), order.size() * sizeof(std::uint32_t));
    return {};
}

}  // namespace

// Has three outcomes: a refusal above 7, an empty optional for 0, so that the caller can tell
// "unspecified" from "not offered", and otherwise a policy. 1 gives NotOffered, 3 gives Required.
Checked<std::optional<codec::SrtpPolicy>> read_srtp_policy(std::uint32_t value) {
    if (value > 7) {
        return invalid("srtp is " + std::to_string(value) +
                       ", and srtp is 0 to leave it unspecified, 1 for not offered, 2 for offered, 3 for required, 4 "
                       "for DTLS-SRTP, 5 for DTLS-SRTP required, 6 for DTLS-SRTP falling back to SDES or 7 for SDES "
                       "offered on RTP/AVP");
    }
    constexpr std::array<codec::SrtpPolicy, 8> policies{
        codec::SrtpPolicy::NotOffered,  codec::SrtpPolicy::NotOffered,   codec::SrtpPolicy::Offered,
        codec::SrtpPolicy::Required,    codec::SrtpPolicy::DtlsOffered,  codec::SrtpPolicy::DtlsRequired,
        codec::SrtpPolicy::DtlsOrSdes,  codec::SrtpPolicy::BestEffort};
    if (value == 0) return std::optional<codec::SrtpPolicy>{};
    return std::optional<codec::SrtpPolicy>{policies[value]};
}

Checked<std::vector<codec::CryptoSuite>> read_srtp_suites(std::string_view text) { return read_suite_list(text); }
// The names returned are views into `text`, which the caller has to keep alive while using them.
Checked<std::vector<std::string_view>> codec_list(std::string_view text) { return read_codec_list(text); }

}  // namespace kelvor::ffi

using namespace kelvor::ffi;

extern "C" {

uint32_t kelvor_stack_create(const kelvor_stack_config_t* config, uint64_t* out_stack) {
    return boundary([&] { return create(config, out_stack); });
}

// Does not go through with_stack: the table gives up its entry, while a poll in progress keeps its
// own hold through a StackPin.
uint32_t kelvor_stack_destroy(uint64_t stack) {
    return boundary([&]() -> Checked<> {
        if (audio::inside_transmit_callback()) {
            return refuse(status::busy,
                          "this thread is the audio engine's, inside the audio transmit callback, and destroying a "
                          "stack from there would wait for this very thread to finish: destroy it from another thread");
        }
        // The stack goes now, or with the last call still running on it on another thread,
        // which finishes first with the stack intact.
        return stacks().remove(stack);
    });
}

uint32_t kelvor_stack_settings(uint64_t stack, kelvor_stack_settings_t* out) {
    return boundary([&]() -> Checked<> {
        // The size the host declared is judged before the stack is looked up, and is passed on so
        // that write_record knows how much of the record the host has.
        auto declared = declared_size("kelvor_stack_settings", out, 112);
        if (!declared) return std::unexpected(std::move(declared.error()));
        return with_stack(stack, std::nullopt, [&](StackEntry&, StackState& state, kelvor::Instant) -> Checked<> {
            write_record(out, *declared, state.settings);
            return {};
        });
    });
}

uint32_t kelvor_stack_codec_order(uint64_t stack, uint32_t* out_codecs, size_t capacity, size_t* out_count) {
    return boundary([&]() -> Checked<> {
        // Null is accepted with a capacity of 0, which is how a host asks for the count alone.
        if (out_codecs == nullptr && capacity != 0) return invalid("out_codecs is null");
        return with_stack(stack, std::nullopt, [&](StackEntry&, StackState& state, kelvor::Instant) {
            return write_order(state.codec_order, out_codecs, capacity, out_count, "offers");
        });
    });
}

uint32_t kelvor_stack_srtp_suite_order(uint64_t stack, uint32_t* out_suites, size_t capacity, size_t* out_count) {
    return boundary([&]() -> Checked<> {
        if (out_suites == nullptr && capacity != 0) return invalid("out_suites is null");
        return with_stack(stack, std::nullopt, [&](StackEntry&, StackState& state, kelvor::Instant) {
            return write_order(state.suite_order, out_suites, capacity, out_count, "runs");
        });
    });
}

uint32_t kelvor_stack_cold_start(uint64_t stack, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        return with_stack(stack, now_ms, [&](StackEntry&, StackState& state, kelvor::Instant now) -> Checked<> {
            state.agent->cold_start(now);
            return {};
        });
    });
}

// Runs one step of the stack, then delivers events outside on_entry if admit made this thread the
// deliverer. `result` may be null; the events are delivered all the same.
[[gnu::hot]] uint32_t kelvor_stack_poll(uint64_t stack, uint64_t now_ms, kelvor_poll_result_t* result) {
    return frame_boundary([&] [[gnu::hot, gnu::always_inline]] () -> Checked<> {
        // Checked before the stack runs, so a badly declared result record is refused while no
        // event has been taken or delivered.
        if (result) {
            auto size = declared_size("kelvor_poll_result", result, 48);
            if (!size) [[unlikely]] return std::unexpected(std::move(size.error()));
        }
        auto found = entry_of(stack);
        if (!found) [[unlikely]] return std::unexpected(std::move(found.error()));
        // Keeps the entry alive to the end of the poll, through the callbacks and the log flush,
        // even if the stack is destroyed in the meantime.
        const StackPin held = std::move(*found);
        StackEntry& entry = *held;

        kelvor_poll_result_t out{};
        bool deliverer = false;
        auto ran = on_entry(entry, now_ms,
                            [&] [[gnu::hot]] (StackEntry&, StackState& state, kelvor::Instant now) -> Checked<> {
            // Ties the host's clock to the monotonic one: the audio clock gets a reading of both
            // for the same moment.
            if (entry.audio) entry.audio->clock->set(now_ms, monotonic_now());
            // The vector lives in the state so that its storage is reused from poll to poll.
            // Anything left over by a step that failed is cleared first.
            std::vector<Delivery>& deliveries = state.deliveries;
            deliveries.clear();
            RunResult r = run(entry, state, stack, now, deliveries);
            if (!deliveries.empty()) keep_state_after_poll(entry, state, stack, now_ms);
            out.events_unclaimed = r.unclaimed;
            if (r.deadline) {
                out.has_deadline = 1;
                const kelvor::Duration d = r.deadline->since(now);
                // Rounds down to whole milliseconds: 1 s and 1,500,000 ns give 1001, so a host may
                // come back a fraction early and be given a new wait. The product is taken in 128
                // bits because seconds times 1000 can exceed 64, and the result is capped at the
                // largest value the field holds.
                const unsigned __int128 ms = static_cast<unsigned __int128>(d.seconds) * 1000 + d.nanos / 1'000'000;
                out.next_poll_in_ms = ms > std::numeric_limits<std::uint64_t>::max()
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : static_cast<std::uint64_t>(ms);
            }
            // One hold of the outbox lock admits this step's events and, when there are
            // any and no other thread is delivering, takes them all out for this one to
            // deliver. Only the deliverer touches `delivered`, and it is empty between
            // deliveries.
            deliverer = admit(entry, deliveries, entry.delivered);
            return {};
        });
        // Admitting events is the last thing the step does, so after a failure there are none to
        // deliver; the log lines written so far still go out.
        if (!ran) [[unlikely]] {
            flush_log(entry);
            return ran;
        }

        // The callbacks run with the outbox lock free, so other threads can go on polling. Their
        // events collect in the outbox while `delivering` is set.
        if (deliverer) {
            std::vector<Delivery>& taken = entry.delivered;
            try {
                for (Delivery& d : taken) {
                    entry.callback(&d.record, entry.user_data);
                    if (out.events_delivered != std::numeric_limits<std::size_t>::max()) ++out.events_delivered;
                }
                // What the records' pointers leaned on goes with them, all at once once the
                // last callback is done: no host reads a record after its callback.
                taken.clear();
                // Trimmed here because admit later swaps this storage into `deliveries` and counts
                // on it being within the limit.
                if (taken.capacity() > delivery_room) std::vector<Delivery>().swap(taken);
            } catch (...) {
                // A host callback that throws is a fault of this stack from now on.
                taken.clear();
                note_panic(entry, std::current_exception());
                // The flag has to be cleared on this path too. Left set, it would keep admit from
                // ever naming a deliverer again, and events would pile up in the outbox. The rest
                // of this batch is gone, and the exception travels on to the boundary.
                std::lock_guard lock(entry.outbox_mutex);
                entry.delivering = false;
                throw;
            }
            std::lock_guard lock(entry.outbox_mutex);
            entry.delivering = false;
            // Events that arrived during the callbacks are left for another poll. A wait of 0 asks
            // for it at once and replaces the deadline worked out earlier; without it the events
            // could sit until that deadline.
            if (!entry.outbox.empty()) {
                out.has_deadline = 1;
                out.next_poll_in_ms = 0;
            }
        }
        // The log's lines go after the events, outside the lock.
        flush_log(entry);
        if (result) {
            // The size is read again because host callbacks may have run since the first check,
            // and the write has to match what the record declares now.
            auto size = declared_size("kelvor_poll_result", result, 48);
            if (!size) [[unlikely]] return std::unexpected(std::move(size.error()));
            write_record(result, *size, out);
        }
        return {};
    });
}

}  // extern "C"
