// Accounts: adding one from its record, and the operations on its registration.
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>

#include "kelvor-base/text.hpp"
#include "kelvor-core/auth/credentials.hpp"
#include "kelvor-core/pin/pin.hpp"
#include "kelvor-ffi/error.hpp"
#include "kelvor-ffi/nat.hpp"
#include "kelvor-stir/passport.hpp"
#include "kelvor-stir/sign.hpp"
#include "kelvor-ffi/header.hpp"
#include "kelvor-ffi/pin.hpp"
#include "kelvor-ffi/srtp.hpp"
#include "kelvor-ffi/stack.hpp"
#include "kelvor-ffi/text.hpp"
#include "kelvor-ffi/versioned.hpp"
#include "kelvor-ua/agent.hpp"
#include "kelvor-ua/websocket.hpp"
#include "kelvor/engine/media_engine.hpp"

namespace kelvor::ffi {
namespace {

// Turns a host's account record into a ua::Account and lets the host work on that account through
// C functions. Each exported function runs inside boundary, which yields the status number, and
// reaches the stack's state under its lock; most go through with_account, which also maps the
// host's handle to the agent's own id. Adding reads and checks the whole record before it changes
// the stack, then fills the agent, the media engine, the handle table and the published pin in
// that order. Removal takes the account out of the same four places.
static_assert(sizeof(kelvor_header_t) == 32);

// The largest signing key an account takes.
constexpr std::size_t most_stir_key_bytes = 65536;
// Hosts pass this record by pointer with the layout they were built with, so a changed size or a
// moved field has to stop the build here.
static_assert(sizeof(kelvor_account_config_t) == 528);
static_assert(offsetof(kelvor_account_config_t, keepalive_ms) == 392);

// The least size read_record is told to accept. It equals the offset of keepalive_ms asserted
// above, so the shortest record ends just before that field.
constexpr std::size_t account_config_smallest = 392;

// A refusal carries the field's name, the text in quotes and the parser's reason. Since the text
// is repeated, this is not for fields that hold a secret.
Checked<Uri> read_uri(std::string_view field, std::string_view text) {
    auto uri = Uri::parse(text);
    if (!uri) return invalid(std::string(field) + " is " + quoted(text) + ", which is not a URI: " + uri.error().message());
    return std::move(*uri);
}

// No byte below 32 and no 127, and UTF-8: a password goes into a digest as one line.
bool usable_password(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        // Space (0x20) passes and tab (0x09) does not. Bytes from 0x80 up pass here too and are
        // judged by the UTF-8 check after the loop. An empty password passes both.
        if (b < 0x20 || b == 0x7F) return false;
    }
    return is_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Returns a view into the caller's text, not a copy, so it lives no longer than that text. A text
// of blanks alone gives an empty view.
std::string_view account_trimmed(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// An account may ask for more SRTP than its stack requires, never for less: a policy
// below the stack's floor would let the account's calls go out in the clear.
Checked<> within_stack_floor(codec::SrtpPolicy stack, std::optional<codec::SrtpPolicy> account) {
    using P = codec::SrtpPolicy;
    // An account that names no policy of its own has nothing that could fall below the floor.
    if (!account) return {};
    // Stands for every stack policy not named below: these set no floor, and an account may ask
    // for anything.
    bool allowed = true;
    // Either policy demands SRTP but leaves the keying open, so any of the three that demand SRTP
    // will do: an account with DtlsOrSdes passes on a stack with Required.
    if (stack == P::Required || stack == P::DtlsOrSdes) {
        allowed = *account == P::Required || *account == P::DtlsRequired || *account == P::DtlsOrSdes;
    } else if (stack == P::DtlsRequired) {
        // The strictest floor admits only itself. Required is refused here, since it does not
        // insist on DTLS.
        allowed = *account == P::DtlsRequired;
    }
    if (allowed) return {};
    return refuse(status::security_policy, "this account asked for " + std::string(codec::debug_name(*account)) +
                                               ", and its stack requires SRTP (" +
                                               std::string(codec::debug_name(stack)) +
                                               "): an account may ask for more than its stack and never for less");
}

Refusal no_room() { return Refusal{status::exhausted, "no room for another account on this stack"}; }

// Steps that need no stack, then the rest under the stack lock, in the order a host
// can rely on for which refusal it sees first.
Checked<> add(std::uint64_t stack, const kelvor_account_config_t* given, std::uint64_t* out_account) {
    // Checked before anything else because the handle is written through it at the very end, when
    // the account already exists. On every refusal the host's variable stays as it was.
    if (out_account == nullptr) return invalid("out_account is null");
    if (given == nullptr) return invalid("kelvor_account_config is null");
    // KELVOR_TRY names the value on success and returns the refusal otherwise. From here on the
    // fields are taken from config and no longer through the host's pointer.
    KELVOR_TRY(config, read_record("kelvor_account_config", given, account_config_smallest));

    keying::AccountSrtp srtp;
    KELVOR_TRY(policy, read_srtp_policy(config.srtp));
    // Held against the stack's floor only much later, since the stack's own policy can be read
    // only under its lock.
    srtp.policy = policy;
    KELVOR_TRY(suite_text, read_text("srtp_suites", config.srtp_suites, config.srtp_suites_len));
    // With no list given, the suites keep the default that AccountSrtp starts with.
    if (suite_text) {
        KELVOR_TRY(suites, read_srtp_suites(*suite_text));
        srtp.suites = std::move(suites);
    }
    // The field is wider than the 32 bits read_toggle takes. Without this check the cast would
    // drop the upper bits, and 4294967297 would arrive as 1 and turn the setting on.
    if (config.recording_in_clear > std::numeric_limits<std::uint32_t>::max()) {
        return invalid("recording_in_clear is " + std::to_string(config.recording_in_clear) +
                       ", and a setting is 0 for the default, 1 for on or 2 for off");
    }
    KELVOR_TRY(in_clear,
               read_toggle("recording_in_clear", static_cast<std::uint32_t>(config.recording_in_clear), false));
    srtp.recording_in_clear = in_clear;
    if (config.webrtc > 2) {
        return invalid("webrtc is " + std::to_string(config.webrtc) +
                       ", and a setting is 0 for the default, 1 for on or 2 for off");
    }
    // Three states: 0 leaves the field untouched, so the default holds, 1 stores true and 2 stores
    // false.
    if (config.webrtc != 0) srtp.webrtc = config.webrtc == 1;

    // No clock reading is passed, as adding an account sends nothing by itself. Everything inside
    // runs under the stack lock, and a refusal returned from it becomes the result of the whole
    // call.
    return with_stack(stack, std::nullopt, [&](StackEntry& entry, StackState& state, Instant) -> Checked<> {
        // Texts, each under its own name.
        KELVOR_TRY(aor_text, read_required_text("aor", config.aor, config.aor_len));
        // Leaving the registrar out is allowed and means that the account never registers. Several
        // checks below depend on it.
        KELVOR_TRY(registrar_text, read_text("registrar", config.registrar, config.registrar_len));
        KELVOR_TRY(contact_text, read_required_text("contact", config.contact, config.contact_len));
        KELVOR_TRY(address_text_given,
                   read_text("registrar_address", config.registrar_address, config.registrar_address_len));
        KELVOR_TRY(server_text, read_text("server_uri", config.server_uri, config.server_uri_len));

        // Where the requests go.
        if (address_text_given && server_text) {
            return invalid(
                "server_uri and registrar_address both name where this account's requests go: give the address, or "
                "the URI whose server is located, not both");
        }
        // At most one of the two is filled: the address when it was given, otherwise the URI. When
        // neither was given the call is refused here, with a sentence that depends on whether the
        // account has a registrar.
        std::optional<SocketAddr> destination;
        std::optional<Uri> server_uri;
        if (address_text_given) {
            destination = parse_address(*address_text_given);
            if (!destination) {
                return invalid("registrar_address is " + quoted(*address_text_given) +
                               ", which is not an address and a port");
            }
        } else if (server_text) {
            KELVOR_TRY(uri, read_uri("server_uri", *server_text));
            server_uri = std::move(uri);
        } else if (registrar_text) {
            return invalid("registrar_address or server_uri is required and neither was given");
        } else {
            return invalid(
                "registrar_address or server_uri is required and neither was given: with registrar_len zero the "
                "account never registers, and registrar_address is the outbound proxy every request it places is "
                "sent to");
        }

        KELVOR_TRY(display_name, read_text("display_name", config.display_name, config.display_name_len));
        KELVOR_TRY(auth_user, read_text("auth_user", config.auth_user, config.auth_user_len));
        // The password is never put in a sentence, whatever is wrong with it.
        KELVOR_TRY(password, read_bytes("auth_password", config.auth_password, config.auth_password_len));
        // An empty password is a password (an extension without a secret, which its PBX may
        // still challenge): a pointer with no bytes behind it gives one; only null gives none.
        if (!password && config.auth_password != nullptr) password = std::span<const std::uint8_t>{};
        if (password && !usable_password(*password)) {
            return invalid("auth_password is not usable text: it must be UTF-8 on one line");
        }
        KELVOR_TRY(instance_id, read_text("instance_id", config.instance_id, config.instance_id_len));
        KELVOR_TRY(report_text,
                   read_text("quality_report_uri", config.quality_report_uri, config.quality_report_uri_len));

        // The last argument tells whether the stack has a user agent text of its own, which goes
        // into the same header list near the end.
        KELVOR_TRY(headers, header::supplied(config.headers, config.headers_len, ua::HeadersFor::register_(),
                                             state.user_agent.has_value() && !state.user_agent->empty()));
        if (!headers.empty() && !registrar_text) {
            return invalid("headers go on the REGISTER, and with registrar_len zero the account never sends one");
        }

        // The URIs are parsed only after the texts above have been read, so a missing contact is
        // reported before a malformed aor.
        KELVOR_TRY(aor, read_uri("aor", aor_text));
        std::optional<Uri> registrar;
        if (registrar_text) {
            KELVOR_TRY(uri, read_uri("registrar", *registrar_text));
            registrar = std::move(uri);
        }
        KELVOR_TRY(contact, read_uri("contact", contact_text));

        if (!state.transports.contains(config.transport)) {
            return invalid("transport " + std::to_string(config.transport) +
                           " is not one this stack has; kelvor_stack_transport_bind is what adds one, and 0 is "
                           "KELVOR_TRANSPORT_MAIN, which every stack has from its creation");
        }

        // When a server URI was given there is no address yet, and an empty SocketAddr holds the
        // place until with_locate is called below.
        ua::Account account(std::move(aor), std::move(registrar), std::move(contact), destination.value_or(SocketAddr{}),
                            TransportId{config.transport});

        if (config.stream_protocol > 5) {
            return invalid("stream_protocol is " + std::to_string(config.stream_protocol) +
                           ", which is not a KELVOR_TRANSPORT");
        }
        // The record's numbers run one ahead of TransportProtocol::Kind, so 2 becomes kind 1 and 5
        // becomes kind 4. 0 and 1 leave the account's protocol as its constructor set it.
        if (config.stream_protocol >= 2) {
            account.stream_protocol = TransportProtocol(static_cast<TransportProtocol::Kind>(config.stream_protocol - 1));
        }

        KELVOR_TRY(ws_host, read_text("websocket_host", config.websocket_host, config.websocket_host_len));
        KELVOR_TRY(ws_resource,
                   read_text("websocket_resource", config.websocket_resource, config.websocket_resource_len));
        if (ws_host || ws_resource) {
            // The protocol is compared as the record's own number, before either text is checked,
            // so a host name on a TCP account is refused for its protocol and not for its
            // spelling.
            if (config.stream_protocol != KELVOR_TRANSPORT_WS && config.stream_protocol != KELVOR_TRANSPORT_WSS) {
                return invalid(
                    "websocket_host and websocket_resource are for an account whose stream_protocol is "
                    "KELVOR_TRANSPORT_WS or KELVOR_TRANSPORT_WSS");
            }
            auto debug = [](std::optional<std::string_view> v) {
                return v ? "Some(" + quoted(*v) + ")" : std::string("None");
            };
            // A trial run that finds out which of the two texts is wrong. Harmless values stand in
            // for an absent one, and only a refused host is acted on here; a refusal further down
            // is then put down to the resource.
            auto checked = ua::WebSocketTarget::create(ws_host.value_or("server"), ws_resource.value_or("/ws"));
            if (!checked && checked.error() == ua::WebSocketTarget::Refused::Host) {
                return invalid("websocket_host is " + debug(ws_host) + ", not a host a Host header can carry");
            }
            // The with_ methods consume the account and give back a changed one. Where one can
            // fail, the result is moved back only on success; on failure the call returns, so the
            // emptied account is not used again.
            auto targeted = std::move(account).with_websocket_target(ws_host, ws_resource);
            if (!targeted) {
                return invalid("websocket_resource is " + debug(ws_resource) +
                               ", not a resource name: a path from /, with no space or fragment");
            }
            account = std::move(*targeted);
        }

        KELVOR_TRY(naptr, read_toggle("server_naptr", config.server_naptr, false));
        if (server_uri) {
            account = std::move(account).with_locate(std::move(*server_uri));
            // Set on the account that with_locate returned. Asking for NAPTR without a server URI
            // is refused, as there would be nothing to locate.
            account.server_naptr = naptr;
        } else if (naptr) {
            return invalid("server_naptr asks how server_uri is located, and no server_uri was given");
        }
        // Zero leaves the keep-alive as the account has it. Any other value must lie from 1000 to
        // 120000, both included.
        if (config.keepalive_ms != 0) {
            if (config.keepalive_ms < 1000 || config.keepalive_ms > 120000) {
                return invalid("keepalive_ms: a registrar keep-alive every " + std::to_string(config.keepalive_ms) +
                               " ms is outside 1 000 to 120 000 ms");
            }
            // Splits milliseconds into whole seconds and nanoseconds: 1500 gives 1 and 500000000.
            auto kept = std::move(account).with_keepalive(config.keepalive_ms / 1000,
                                                         static_cast<std::uint32_t>(config.keepalive_ms % 1000) * 1'000'000);
            if (!kept) return std::unexpected(ua_failed(kept.error()));
            account = std::move(*kept);
        }
        KELVOR_TRY(pin_text, read_text("tls_pin_sha256", config.tls_pin_sha256, config.tls_pin_sha256_len));
        if (pin_text) {
            auto pin = CertificatePin::parse(*pin_text);
            if (!pin) return invalid("tls_pin_sha256 is " + quoted(*pin_text) + ": " + pin.error().message());
            account.tls_pin_sha256 = pin->bytes();
        }
        KELVOR_TRY(client_tag, read_text("tls_client_tag", config.tls_client_tag, config.tls_client_tag_len));
        if (client_tag) account = std::move(account).with_tls_client_tag(*client_tag);

        // Read as raw bytes, with UTF-8 and control bytes checked here, because a line feed
        // separates the names and so has to be let through.
        KELVOR_TRY(realm_bytes, read_bytes("realms", config.realms, config.realms_len));
        if (realm_bytes) {
            const std::string_view text(reinterpret_cast<const char*>(realm_bytes->data()), realm_bytes->size());
            if (!is_utf8(text)) return invalid("realms is not UTF-8");
            std::vector<std::string_view> realms;
            std::size_t start = 0;
            // Walks the lines by hand. A text that ends in a line feed leaves start equal to the
            // size, which substr allows and which yields one last empty line: "a\r\nb\n" gives
            // "a", "b" and an empty line that is skipped.
            while (start <= text.size()) {
                const auto end = text.find('\n', start);
                std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                                         : end - start);
                // One carriage return before the line feed is taken off ahead of the control
                // check, so CRLF endings pass while a carriage return elsewhere in a line is
                // refused.
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                for (char c : line) {
                    // Where char is signed, the bytes of a non-ASCII letter are negative and would
                    // count as below 0x20; the cast keeps them at 0x80 and above.
                    const auto u = static_cast<unsigned char>(c);
                    if (u < 0x20 || u == 0x7F) {
                        return invalid("realms carries a control byte other than the line feed between two realms");
                    }
                }
                if (!line.empty()) realms.push_back(line);
                if (end == std::string_view::npos) break;
                start = end + 1;
            }
            // Reached by a text made of line ends alone. It is refused and not taken as the
            // default, which is asked for with null.
            if (realms.empty()) return invalid("realms names no realm: null, for the default, is how to name none");
            account = std::move(account).with_realms(realms);
        }

        if (display_name) account = std::move(account).with_display_name(*display_name);
        // A user with an empty but non-null password gets credentials with an empty secret. A user
        // without a password, or a non-empty password without a user, is refused. An empty
        // password without a user is dropped without a word.
        if (auth_user && password) {
            // Straight from the caller's bytes into memory that is wiped when it goes.
            Secret secret{crypto::Bytes(*password)};
            account = std::move(account).with_credentials(Credentials(*auth_user, std::move(secret)));
        } else if (auth_user || (password && !password->empty())) {
            // An empty password without a user is no more than no password.
            return invalid("auth_user and auth_password go together, and only one was given");
        }

        if (instance_id) account = std::move(account).with_instance_id(*instance_id);
        if (report_text) {
            KELVOR_TRY(uri, read_uri("quality_report_uri", *report_text));
            account = std::move(account).with_quality_report_uri(std::move(uri));
        }

        KELVOR_TRY(push_provider, read_text("push_provider", config.push_provider, config.push_provider_len));
        KELVOR_TRY(push_prid, read_text("push_prid", config.push_prid, config.push_prid_len));
        KELVOR_TRY(push_param, read_text("push_param", config.push_param, config.push_param_len));
        // Provider and device id make up a binding together, while the parameter is optional. Any
        // of the three without that pair is refused, and so is push_wakes_itself on an account
        // that asks for no push.
        if (push_provider && push_prid) {
            ua::Push push(*push_provider, *push_prid);
            if (push_param) push = std::move(push).param_of(*push_param);
            push.wakes_itself = config.push_wakes_itself != 0;
            account = std::move(account).with_push(std::move(push));
        } else if (push_provider || push_prid || push_param) {
            return invalid(
                "push_provider and push_prid go together: a service with no device to wake, or a device with no "
                "service to wake it through, is a binding nothing ever rings");
        } else if (config.push_wakes_itself != 0) {
            return invalid(
                "push_wakes_itself says how an account already asking for push refreshes its binding, and this one "
                "asks for none");
        }

        switch (config.session_timer) {
            case KELVOR_SESSION_TIMER_DEFAULT: break;
            // Clearing the interval turns session timers off, whereas the default case leaves what
            // the account was built with.
            case KELVOR_SESSION_TIMER_OFF: account.session_interval.reset(); break;
            case KELVOR_SESSION_TIMER_INTERVAL:
                // Exactly 90 is accepted. The seconds are looked at only in this case, so a value
                // set beside another timer choice has no effect.
                if (config.session_interval_seconds < 90) {
                    return invalid("session_interval_seconds is " + std::to_string(config.session_interval_seconds) +
                                   ", under RFC 4028 section 5's floor of 90");
                }
                account.session_interval = Duration{config.session_interval_seconds, 0};
                break;
            default:
                return invalid("session_timer is " + std::to_string(config.session_timer) +
                               ", which is not a KELVOR_SESSION_TIMER");
        }
        // The five flags fill the lowest five bits, 31 in all. A larger value has a bit set that
        // no flag names, and 32 is the first to be refused.
        if (config.privacy > 31) {
            // Sixteen characters hold the longest result, 0x with eight digits and the closing
            // zero byte.
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%x", config.privacy);
            return invalid("privacy is " + std::string(hex) +
                           ", and only KELVOR_PRIVACY_HEADER, _SESSION, _USER, _ID and _CRITICAL are privacy an "
                           "account can ask for");
        }
        account.privacy.header = (config.privacy & KELVOR_PRIVACY_HEADER) != 0;
        account.privacy.session = (config.privacy & KELVOR_PRIVACY_SESSION) != 0;
        account.privacy.user = (config.privacy & KELVOR_PRIVACY_USER) != 0;
        account.privacy.id = (config.privacy & KELVOR_PRIVACY_ID) != 0;
        account.privacy.critical = (config.privacy & KELVOR_PRIVACY_CRITICAL) != 0;
        KELVOR_TRY(peers, read_text("trusted_peers", config.trusted_peers, config.trusted_peers_len));
        if (peers) {
            std::size_t start = 0;
            while (true) {
                const auto comma = peers->find(',', start);
                const std::string_view piece = account_trimmed(
                    peers->substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
                if (!piece.empty()) {
                    auto ip = IpAddr::parse(piece);
                    if (!ip) return invalid(quoted(piece) + " in trusted_peers is not an IP address");
                    account = std::move(account).with_trust(*ip);
                }
                if (comma == std::string_view::npos) break;
                start = comma + 1;
            }
        }

        // Caller verification and signing.
        switch (config.stir_verification) {
            // The default is to report, so 0 and 2 share one outcome.
            case 0:
            case 2: account.stir_verification = ua::StirVerification::Report; break;
            case 1: account.stir_verification = ua::StirVerification::Off; break;
            case 3: account.stir_verification = ua::StirVerification::Refuse; break;
            default:
                return invalid("stir_verification is " + std::to_string(config.stir_verification) +
                               ", and it is 0 for the default, 1 for off, 2 to report or 3 to refuse what does not "
                               "verify");
        }
        // Filled below when a key and its URL are given, and put on the account only once the wall
        // clock has been checked. A malformed signing field is therefore reported before a missing
        // clock.
        std::optional<ua::StirSigning> signs;
        // A key file is a few hundred bytes; the cap keeps a wrong pointer from being read far.
        if (config.stir_key_len > most_stir_key_bytes) {
            return invalid("stir_key is " + std::to_string(config.stir_key_len) +
                           " bytes, and this ABI takes at most " + std::to_string(most_stir_key_bytes));
        }
        KELVOR_TRY(stir_key, read_bytes("stir_key", config.stir_key, config.stir_key_len));
        KELVOR_TRY(stir_url,
                   read_text("stir_certificate_url", config.stir_certificate_url, config.stir_certificate_url_len));
        KELVOR_TRY(stir_orig, read_text("stir_orig", config.stir_orig, config.stir_orig_len));
        KELVOR_TRY(stir_origid, read_text("stir_origid", config.stir_origid, config.stir_origid_len));
        // Neither given means that the account does not sign, which is fine as long as the three
        // fields that say how to sign are empty too.
        if (!stir_key || !stir_url) {
            if (stir_key || stir_url) {
                return invalid(
                    "stir_key and stir_certificate_url go together: a key with nowhere to find its certificate, or a "
                    "certificate with no key, signs nothing");
            }
            if (stir_orig || stir_origid || config.stir_attestation != 0) {
                return invalid(
                    "stir_orig, stir_origid and stir_attestation say how an account signs, and this one has no "
                    "stir_key and stir_certificate_url to sign with");
            }
        } else {
            // Key and URL are judged together, so the refusal names both fields and adds the
            // signer's own reason, without quoting the key.
            auto signer = sign::Signer::from_key(*stir_key, *stir_url);
            if (!signer) return invalid("stir_key and stir_certificate_url: " + signer.error().message());
            std::optional<passport::Tn> number;
            if (stir_orig) {
                number = passport::Tn::canonical(*stir_orig);
                if (!number) return invalid("stir_orig is " + quoted(*stir_orig) + ", which is not a telephone number");
            } else {
                // With no number given, the user part of the aor serves. This needs a SIP URI with
                // a user in it; otherwise number stays empty and the account is refused.
                std::optional<std::string_view> user;
                if (auto sip = account.aor.sip()) user = sip->user;
                // Parameters after the first semicolon are cut off: "+12025550123;ext=5" is read
                // as "+12025550123". Without a semicolon find returns npos and substr keeps the
                // whole user.
                if (user) number = passport::Tn::canonical(user->substr(0, user->find(';')));
                if (!number) {
                    return invalid("the account's aor has no telephone number in it to sign as: name one in stir_orig");
                }
            }
            if (config.stir_attestation > 3) {
                return invalid("stir_attestation is " + std::to_string(config.stir_attestation) +
                               ", and it is 0 or 1 for A, 2 for B, 3 for C");
            }
            ua::StirSigning signing;
            signing.signer = std::make_shared<const sign::Signer>(std::move(*signer));
            signing.certificate_url = std::string(*stir_url);
            signing.number = std::string(number->as_str());
            // 0 and 1 both give A, 2 gives B and 3 gives C. The range check above leaves no other
            // value for the last branch.
            signing.attestation = config.stir_attestation <= 1 ? 'A' : config.stir_attestation == 2 ? 'B' : 'C';
            if (stir_origid) {
                auto origid = passport::OrigId::parse(*stir_origid);
                if (!origid) return invalid("stir_origid is " + quoted(*stir_origid) + ", which is not a UUID");
                signing.origid = origid->bytes;
            }
            signs = std::move(signing);
        }
        if (signs) {
            // A PASSporT carries the time it was issued, so an account that signs cannot be added
            // before the stack knows the wall clock. It is refused as a matter of state, since the
            // same record can succeed later.
            if (!state.wall_clock_set) {
                return refuse(status::wrong_state,
                              "an account that signs needs the wall clock a PASSporT carries: give kelvor_stack_stir "
                              "the time first");
            }
            account.stir_signing = std::move(*signs);
        }

        KELVOR_TRY(mwi, read_toggle("unsolicited_mwi", config.unsolicited_mwi, false));
        account.unsolicited_mwi = mwi;

        // The field is wider than the number an Expires can carry, so larger values are refused
        // and not cut short. Zero keeps the account's default.
        if (config.expires_seconds > std::numeric_limits<std::uint32_t>::max()) {
            return invalid("expires_seconds is " + std::to_string(config.expires_seconds) +
                           ", and an Expires is a number of seconds up to 4294967295");
        }
        if (config.expires_seconds != 0) account.expires = Duration{config.expires_seconds, 0};

        // The stack's own User-Agent goes in first and the host's headers follow in the order
        // given.
        if (state.user_agent && !state.user_agent->empty()) {
            account.headers.push_back(ua::Extra{"User-Agent", *state.user_agent});
        }
        for (auto& [name, value] : headers) account.headers.push_back(ua::Extra{std::move(name), std::move(value)});

        // The last check before the stack changes. Every refusal up to here leaves the agent, the
        // media engine and the handle table as they were; later failures have to undo what was
        // done.
        KELVOR_CHECK(within_stack_floor(state.media->catalog().srtp, srtp.policy));

        // Copied now because the next line moves the account away, while the pin is needed once
        // the handle exists.
        const std::optional<Pin> pin = account.tls_pin_sha256;
        const ua::AccountId id = state.agent->add_account(std::move(account));
        // The media engine knows the account by the same number as the agent, so one id serves to
        // undo both.
        const AccountId media_id{id.value};
        if (auto set = state.media->set_account_srtp(media_id, srtp); !set) {
            state.agent->remove_account(id);
            return std::unexpected(media_failed(set.error()));
        }
        // The host never sees the inner id, only this handle. Without one the account could not be
        // reached, so the agent's entry is removed and the SRTP settings go back to a default
        // record.
        auto handle = state.accounts.name_of(id.value);
        if (!handle) {
            state.agent->remove_account(id);
            (void)state.media->set_account_srtp(media_id, keying::AccountSrtp{});
            return std::unexpected(no_room());
        }
        *out_account = *handle;
        // The host's TLS verifier reads pins without the stack lock.
        publish_pin(entry, *handle, pin);
        // A public address its transport learned before it came is advertised by it too.
        if (state.nat) state.nat->contacts_changed(*state.agent, state.origin.plus(Duration::from_millis(state.latest_ms)));
        return {};
    });
}

// The account's inner identifier under the stack lock; `now_ms` is checked when given.
template <class Work>
Checked<> with_account(std::uint64_t stack, std::uint64_t account, std::optional<std::uint64_t> now_ms, Work&& work) {
    // The handle is looked up under the same lock that work then runs under, so the account cannot
    // be removed between the two. An unknown handle returns its refusal and work is not called.
    return with_stack(stack, now_ms, [&](StackEntry&, StackState& state, Instant now) -> Checked<> {
        auto id = state.accounts.get(account);
        if (!id) return std::unexpected(std::move(id.error()));
        return work(state, ua::AccountId{*id}, now);
    });
}

// Bridges the agent's results to this layer: success passes through and an error becomes a refusal
// by way of ua_failed.
Checked<> ua_outcome(const std::expected<void, ua::UaError>& done) {
    if (!done) return std::unexpected(ua_failed(done.error()));
    return {};
}

// The table is indexed by the position of the state in RegistrationState and holds the host's
// numbers, which do not follow that order: the fifth state is 8 and the sixth is 5. A state added
// to the enum needs its entry here, as the index is not checked. No state at all gives UNKNOWN.
std::uint32_t state_number(std::optional<ua::RegistrationState> inner) {
    if (!inner) return KELVOR_REGISTRATION_STATE_UNKNOWN;
    constexpr std::uint32_t numbers[] = {1, 2, 3, 4, 8, 5, 6, 7, 9, 10};
    return numbers[static_cast<std::size_t>(*inner)];
}

std::uint64_t saturating_millis(Duration d) {
    // Worked out in 128 bits, because a large count of seconds times 1000 overflows 64. Parts of a
    // millisecond are dropped, so 1 s and 999999999 ns gives 1999; a result too large for 64 bits
    // becomes the largest value.
    const unsigned __int128 ms = static_cast<unsigned __int128>(d.seconds) * 1000 + d.nanos / 1'000'000;
    return ms > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(ms);
}

}  // namespace
}  // namespace kelvor::ffi

using namespace kelvor::ffi;
using kelvor::Duration;
using kelvor::Instant;

extern "C" {

// The host gets a handle in out_account only when the returned status is success.
uint32_t kelvor_account_add(uint64_t stack, const kelvor_account_config_t* config, uint64_t* out_account) {
    return boundary([&] { return add(stack, config, out_account); });
}

// The reading now_ms goes through with_account, which checks it before the agent sees it as an
// Instant. Unregistering and refreshing the binding work the same way and differ only in the
// agent's method.
uint32_t kelvor_account_register(uint64_t stack, uint64_t account, uint64_t now_ms) {
    return boundary([&] {
        return with_account(stack, account, now_ms, [&](StackState& s, kelvor::ua::AccountId id, Instant now) {
            return ua_outcome(s.agent->register_account(id, now));
        });
    });
}

// The account stays on the stack with its handle; kelvor_account_remove is what takes it off.
uint32_t kelvor_account_unregister(uint64_t stack, uint64_t account, uint64_t now_ms) {
    return boundary([&] {
        return with_account(stack, account, now_ms, [&](StackState& s, kelvor::ua::AccountId id, Instant now) {
            return ua_outcome(s.agent->unregister(id, now));
        });
    });
}

// The agent's refusal, if there is one, reaches the host through ua_outcome, as it does for
// registering.
uint32_t kelvor_account_refresh_binding(uint64_t stack, uint64_t account, uint64_t now_ms) {
    return boundary([&] {
        return with_account(stack, account, now_ms, [&](StackState& s, kelvor::ua::AccountId id, Instant now) {
            return ua_outcome(s.agent->refresh_binding(id, now));
        });
    });
}

// The address is parsed before the stack is looked up, so a malformed one is refused even when the
// stack or account number is wrong too.
uint32_t kelvor_account_retarget(uint64_t stack, uint64_t account, const char* registrar_address,
                                 size_t registrar_address_len, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        auto address = read_address("registrar_address", registrar_address, registrar_address_len);
        if (!address) return std::unexpected(std::move(address.error()));
        return with_account(stack, account, now_ms, [&](StackState& s, kelvor::ua::AccountId id, Instant now) {
            return ua_outcome(s.agent->retarget(id, *address, now));
        });
    });
}

// Remote address and contact are both parsed before the lock is taken, in that order. Only the
// transport has to wait, because the stack's state says which ones exist.
uint32_t kelvor_account_rebind(uint64_t stack, uint64_t account, uint32_t transport, const char* remote,
                               size_t remote_len, const char* contact, size_t contact_len, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        auto far_end = read_address("remote", remote, remote_len);
        if (!far_end) return std::unexpected(std::move(far_end.error()));
        auto contact_text = read_required_text("contact", contact, contact_len);
        if (!contact_text) return std::unexpected(std::move(contact_text.error()));
        auto uri = read_uri("contact", *contact_text);
        if (!uri) return std::unexpected(std::move(uri.error()));
        return with_account(stack, account, now_ms,
                            [&](StackState& s, kelvor::ua::AccountId id, Instant now) -> Checked<> {
                                // Checked before the agent is called, so the account is not moved
                                // to a transport the stack lacks.
                                if (!s.transports.contains(transport)) {
                                    return invalid("transport " + std::to_string(transport) +
                                                   " is not one this stack has; kelvor_stack_transport_bind is what "
                                                   "adds one, and 0 is KELVOR_TRANSPORT_MAIN, which every stack has "
                                                   "from its creation");
                                }
                                s.agent->rebind(id, kelvor::TransportId{transport}, *far_end, *uri, now);
                                // The contact has just changed, so the NAT state, where the stack
                                // has one, has to go over the contacts again. It must come after
                                // rebind to see the new one.
                                if (s.nat) s.nat->contacts_changed(*s.agent, now);
                                return {};
                            });
    });
}

// Takes the contact to withdraw as a URI and needs no clock reading. What the agent returns is
// dropped, so once the contact parses and the account is found the status is success.
uint32_t kelvor_account_withdraw(uint64_t stack, uint64_t account, const char* contact, size_t contact_len) {
    return boundary([&]() -> Checked<> {
        auto contact_text = read_required_text("contact", contact, contact_len);
        if (!contact_text) return std::unexpected(std::move(contact_text.error()));
        auto uri = read_uri("contact", *contact_text);
        if (!uri) return std::unexpected(std::move(uri.error()));
        return with_account(stack, account, std::nullopt,
                            [&](StackState& s, kelvor::ua::AccountId id, Instant) -> Checked<> {
                                (void)s.agent->withdraw(id, *uri);
                                return {};
                            });
    });
}

// Uses with_stack and not with_account because the published pin hangs on the stack's entry, which
// with_account does not pass on.
uint32_t kelvor_account_remove(uint64_t stack, uint64_t account) {
    return boundary([&] {
        return with_stack(stack, std::nullopt, [&](StackEntry& entry, StackState& s, Instant) -> Checked<> {
            auto found = s.accounts.get(account);
            if (!found) return std::unexpected(std::move(found.error()));
            // Copied out of the lookup first, since the table forgets the account below and the
            // later steps still need its id.
            const kelvor::ua::AccountId id{*found};
            // The pin is filed under the host's handle and not the inner id, and is taken back
            // before the account itself goes.
            withdraw_pin(entry, account);
            // Keeps the pairing of inner id and handle after the table has forgotten it, so the
            // handle of a removed account can still be found from its id.
            s.removed_accounts.insert_or_assign(id.value, account);
            s.accounts.forget(id.value);
            // Agent and media engine are cleared last. Resetting the SRTP settings to a default
            // record mirrors what adding does when it has to undo.
            s.agent->remove_account(id);
            (void)s.media->set_account_srtp(kelvor::AccountId{id.value}, kelvor::keying::AccountSrtp{});
            return {};
        });
    });
}

// The out pointer is checked before the stack is looked up, and it is written only when the
// account is found.
uint32_t kelvor_account_registration_state(uint64_t stack, uint64_t account, uint32_t* out_state) {
    return boundary([&]() -> Checked<> {
        if (out_state == nullptr) return invalid("out_state is null");
        return with_account(stack, account, std::nullopt,
                            [&](StackState& s, kelvor::ua::AccountId id, Instant) -> Checked<> {
                                *out_state = state_number(s.agent->registration_state(id));
                                return {};
                            });
    });
}

// Writes the registration into the host's buffer and works in two calls. With a null buffer and
// length 0, a snapshot of 200 bytes sets out_len to 200 and returns buffer_too_small; a second
// call with 200 bytes gets the content.
uint32_t kelvor_account_freeze(uint64_t stack, uint64_t account, uint8_t* buffer, size_t buffer_len,
                               size_t* out_len, uint64_t now_ms) {
    return boundary([&] {
        return with_account(stack, account, std::nullopt,
                            [&](StackState& s, kelvor::ua::AccountId id, Instant) -> Checked<> {
                                // Read only: neither the behind check nor a new latest reading.
                                const Instant at = s.origin.plus(Duration::from_millis(now_ms));
                                // The time is the stack's origin plus now_ms, and its seconds have
                                // to fit a signed 64-bit number.
                                if (at.seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                                    return invalid("now_ms is " + std::to_string(now_ms) +
                                                   ", which is further ahead than a clock reaches");
                                }
                                auto snapshot = s.agent->freeze_registration(id, at);
                                if (!snapshot) {
                                    return refuse(status::wrong_state,
                                                  "this account has no registration worth writing down: it has never "
                                                  "registered, it never will, or the binding it had is gone");
                                }
                                // Null is allowed only together with a length of zero, which is
                                // how a host asks for the size.
                                if (buffer == nullptr && buffer_len != 0) {
                                    return invalid("buffer is null and capacity is not zero");
                                }
                                // Set before the length is compared, so the host learns the size
                                // from the refusal as well. out_len itself may be null.
                                if (out_len) *out_len = snapshot->size();
                                if (buffer_len < snapshot->size()) {
                                    return refuse(status::buffer_too_small,
                                                  std::to_string(snapshot->size()) +
                                                      " bytes are needed to hold this and " +
                                                      std::to_string(buffer_len) + " were given");
                                }
                                // memcpy must not be given a null pointer even for zero bytes, and
                                // buffer can be null here when the snapshot is empty.
                                if (!snapshot->empty()) std::memcpy(buffer, snapshot->data(), snapshot->size());
                                return {};
                            });
    });
}

// Restores what kelvor_account_freeze wrote. Unlike freezing, it passes now_ms through
// with_account, so the reading gets the usual check.
uint32_t kelvor_account_thaw(uint64_t stack, uint64_t account, const uint8_t* snapshot, size_t snapshot_len,
                             uint64_t asleep_ms, uint64_t now_ms) {
    return boundary([&]() -> Checked<> {
        auto bytes = read_bytes("snapshot", snapshot, snapshot_len);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        // Two layers: the outer one holds a refusal from reading, the inner one is empty when
        // there were no bytes. Both are ruled out before the snapshot is used.
        if (!*bytes) return invalid("snapshot is empty, and there is nothing in no bytes to restore");
        return with_account(stack, account, now_ms,
                            [&](StackState& s, kelvor::ua::AccountId id, Instant now) -> Checked<> {
                                // asleep_ms is the host's word for how long it was away, passed to
                                // the agent next to the present time.
                                auto thawed =
                                    s.agent->thaw_registration(id, **bytes, Duration::from_millis(asleep_ms), now);
                                if (thawed) return {};
                                const auto& e = thawed.error();
                                using E = kelvor::ua::SnapshotError;
                                // Two errors get a status of their own, so a host can tell a
                                // snapshot from a newer version, and an account that never
                                // registers, from damaged bytes. Anything else counts as an
                                // invalid argument.
                                const std::uint32_t code = e.is<E::NewerVersion>()     ? status::unsupported_version
                                                           : e.is<E::NeverRegisters>() ? status::not_supported
                                                                                       : status::invalid_argument;
                                return refuse(code, e.message());
                            });
    });
}

// out_ms is 0 both for no value and for a wait of zero, so the host has to read out_has_value to
// tell them apart. Both pointers are required for that reason.
uint32_t kelvor_account_time_to_ready(uint64_t stack, uint64_t account, uint32_t* out_has_value, uint64_t* out_ms) {
    return boundary([&]() -> Checked<> {
        if (out_has_value == nullptr || out_ms == nullptr) return invalid("out_has_value or out_ms is null");
        return with_account(stack, account, std::nullopt,
                            [&](StackState& s, kelvor::ua::AccountId id, Instant) -> Checked<> {
                                // A wait too long for 64-bit milliseconds is reported as the
                                // largest number and does not wrap to a short one.
                                auto ready = s.agent->time_to_ready(id);
                                *out_has_value = ready ? 1 : 0;
                                *out_ms = ready ? saturating_millis(*ready) : 0;
                                return {};
                            });
    });
}

// Checks the token's form before the lock is taken, then hands it to the agent for this account.
uint32_t kelvor_account_set_access_token(uint64_t stack, uint64_t account, const char* token, size_t token_len) {
    return boundary([&]() -> Checked<> {
        auto bytes = read_bytes("token", token, token_len);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        std::optional<std::string_view> text;
        // No bytes is a valid call: text stays empty and the agent is told that there is no token,
        // without any check of its form.
        if (*bytes) {
            text = std::string_view(token, token_len);
            // The token is never quoted back: it is as secret as a password.
            if (!kelvor::is_utf8(*text) || !kelvor::is_access_token(*text)) {
                return invalid(
                    "token is not an access token: RFC 6750 section 2.1 allows letters, digits, - . _ ~ + / and "
                    "trailing = padding");
            }
        }
        return with_account(stack, account, std::nullopt,
                            [&](StackState& s, kelvor::ua::AccountId id, Instant) {
                                // The text is a view into the host's memory, which holds for this
                                // call because the agent is called before the function returns.
                                return ua_outcome(s.agent->set_access_token(id, text));
                            });
    });
}

}  // extern "C"
