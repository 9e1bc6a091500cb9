#pragma once
// A host in miniature for tests of the C interface: a configuration with its seeds and
// texts kept alive, and an event collector that copies what each callback saw.
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelvor.h"

namespace kelvor::ffi::test {

// What one event callback saw, copied out before the record went away.
struct Seen {
    std::uint32_t kind = 0;
    std::uint64_t stack = 0;
    std::uint64_t account = 0;
    std::uint64_t call = 0;
    std::string message;
    kelvor_event_payload_t payload{};
    // Texts the payload points to live only during the callback: transport failed's detail
    // and media failed's reason are kept here.
    std::string detail;
};

struct Events {
    std::vector<Seen> seen;
    // Runs inside the callback after the event is copied, when set.
    std::function<void(const kelvor_event_t&)> during;

    static void callback(const kelvor_event_t* e, void* user) {
        auto* self = static_cast<Events*>(user);
        Seen s;
        s.kind = e->kind;
        s.stack = e->stack;
        s.account = e->account;
        s.call = e->call;
        if (e->message) s.message.assign(reinterpret_cast<const char*>(e->message), e->message_len);
        s.payload = e->payload;
        if (e->kind == KELVOR_EVENT_KIND_TRANSPORT_FAILED && e->payload.transport_failed.detail) {
            s.detail.assign(e->payload.transport_failed.detail, e->payload.transport_failed.detail_len);
        }
        if (e->kind == KELVOR_EVENT_KIND_MEDIA_FAILED && e->payload.media.reason) {
            s.detail.assign(e->payload.media.reason, e->payload.media.reason_len);
        }
        self->seen.push_back(std::move(s));
        if (self->during) self->during(*e);
    }
    std::size_t count(std::uint32_t kind) const {
        std::size_t n = 0;
        for (const auto& s : seen) n += s.kind == kind ? 1 : 0;
        return n;
    }
};

// A valid configuration for a UDP stack on 127.0.0.1; tests change one thing at a time.
struct Config {
    kelvor_stack_config_t c{};
    std::array<std::uint8_t, 32> entropy{};
    std::array<std::uint8_t, 32> media_seed{};
    std::string bind = "127.0.0.1:5060";
    Events events;

    Config() {
        c.size = sizeof c;
        c.event_callback = &Events::callback;
        c.transport = KELVOR_TRANSPORT_UDP;
        for (std::size_t i = 0; i < 32; ++i) {
            entropy[i] = static_cast<std::uint8_t>(i + 1);
            media_seed[i] = static_cast<std::uint8_t>(0xA0 + i);
        }
        c.entropy = entropy.data();
        c.entropy_len = entropy.size();
        c.media_seed = media_seed.data();
        c.media_seed_len = media_seed.size();
    }
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // The record with its pointers into this object, as it stands now.
    const kelvor_stack_config_t* get() {
        c.event_user_data = &events;
        c.bind_address = bind.data();
        c.bind_address_len = bind.size();
        return &c;
    }
};

// The calling thread's last-error sentence.
inline std::string last_error() {
    std::size_t needed = 0;
    kelvor_last_error_message(nullptr, 0, &needed);
    std::string text(needed, '\0');
    if (kelvor_last_error_message(text.data(), text.size(), &needed) != KELVOR_STATUS_OK) return "<unreadable>";
    text.resize(needed - 1);
    return text;
}

// A stack that is destroyed with the test.
struct Stack {
    std::uint64_t handle = 0;
    explicit Stack(Config& config) {
        const std::uint32_t status = kelvor_stack_create(config.get(), &handle);
        if (status != KELVOR_STATUS_OK) handle = 0;
    }
    ~Stack() {
        if (handle) kelvor_stack_destroy(handle);
    }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;
};

inline std::uint32_t poll(std::uint64_t stack, std::uint64_t now_ms, kelvor_poll_result_t* out = nullptr) {
    return kelvor_stack_poll(stack, now_ms, out);
}

// One message waiting to be sent, as the host takes it.
struct Taken {
    std::uint32_t status = 0;
    std::uint32_t transport = 0;
    std::uint32_t protocol = 0;
    std::string bytes;
    std::string destination;
    std::string source;
};
inline Taken take_transmit(std::uint64_t stack, std::size_t capacity = 65536) {
    std::vector<std::uint8_t> data(capacity);
    std::array<char, KELVOR_ADDRESS_BYTES> to{};
    std::array<char, KELVOR_ADDRESS_BYTES> from{};
    kelvor_transmit_t t{};
    t.size = sizeof t;
    t.data = data.data();
    t.capacity = capacity;
    t.destination = to.data();
    t.destination_capacity = to.size();
    t.source = from.data();
    t.source_capacity = from.size();
    Taken out;
    out.status = kelvor_stack_poll_transmit(stack, &t);
    out.transport = t.transport;
    out.protocol = t.protocol;
    if (out.status == KELVOR_STATUS_OK) {
        out.bytes.assign(reinterpret_cast<const char*>(data.data()), t.len);
        out.destination.assign(to.data(), t.destination_len);
        out.source.assign(from.data(), t.source_len);
    }
    return out;
}

inline std::uint32_t hand_in(std::uint64_t stack, const std::string& bytes, const std::string& from,
                             std::uint64_t now_ms, std::uint32_t transport = KELVOR_TRANSPORT_MAIN) {
    return kelvor_stack_receive_datagram(stack, transport, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                         bytes.size(), from.data(), from.size(), nullptr, 0, now_ms);
}

// A request from 127.0.0.1:5070 to the stack at 127.0.0.1:5060.
inline std::string request(const std::string& method, const std::string& call_id, std::uint32_t cseq = 1) {
    return method + " sip:ffi@127.0.0.1:5060 SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK" + call_id + method + "\r\n"
                    "Max-Forwards: 70\r\n"
                    "From: <sip:peer@127.0.0.1:5070>;tag=" + call_id + "\r\n"
                    "To: <sip:ffi@127.0.0.1:5060>\r\n"
                    "Call-ID: " + call_id + "\r\n"
                    "CSeq: " + std::to_string(cseq) + " " + method + "\r\n"
                    "Contact: <sip:peer@127.0.0.1:5070>\r\n"
                    "Content-Length: 0\r\n\r\n";
}

// An account record whose texts stay alive with it: alice on a registrar at
// 127.0.0.1:5070; tests change one field at a time.
struct AccountRecord {
    kelvor_account_config_t c{};
    std::string aor = "sip:alice@127.0.0.1";
    std::string registrar = "sip:127.0.0.1";
    std::string contact = "sip:alice@127.0.0.1:5060";
    std::string registrar_address = "127.0.0.1:5070";
    std::string auth_user = "alice";
    std::string auth_password = "alice-secret-Pw";
    std::string server_uri;
    std::string realms;
    std::string srtp_suites;
    std::string trusted_peers;
    std::string tls_pin_sha256;
    std::string websocket_host;
    std::string websocket_resource;
    std::string push_provider;
    std::string push_prid;
    std::string push_param;
    std::string stir_certificate_url;
    std::string stir_key;
    std::string stir_orig;
    std::string stir_origid;
    std::string quality_report_uri;
    std::string display_name;
    std::string instance_id;
    std::vector<kelvor_header_t> headers;
    // An empty auth_password lent as a pointer to no bytes, the empty password, instead of null.
    bool lend_empty_password = false;

    AccountRecord() { c.size = sizeof c; }
    AccountRecord(const AccountRecord&) = delete;
    AccountRecord& operator=(const AccountRecord&) = delete;

    // The record with its pointers into this object; an empty text is "not given".
    kelvor_account_config_t* get() {
        auto text = [](const std::string& s, const char*& ptr, std::size_t& len) {
            ptr = s.empty() ? nullptr : s.data();
            len = s.size();
        };
        text(aor, c.aor, c.aor_len);
        text(registrar, c.registrar, c.registrar_len);
        text(contact, c.contact, c.contact_len);
        text(registrar_address, c.registrar_address, c.registrar_address_len);
        text(auth_user, c.auth_user, c.auth_user_len);
        text(auth_password, c.auth_password, c.auth_password_len);
        if (auth_password.empty() && lend_empty_password) c.auth_password = "";
        text(server_uri, c.server_uri, c.server_uri_len);
        text(realms, c.realms, c.realms_len);
        text(srtp_suites, c.srtp_suites, c.srtp_suites_len);
        text(trusted_peers, c.trusted_peers, c.trusted_peers_len);
        text(tls_pin_sha256, c.tls_pin_sha256, c.tls_pin_sha256_len);
        text(websocket_host, c.websocket_host, c.websocket_host_len);
        text(websocket_resource, c.websocket_resource, c.websocket_resource_len);
        text(push_provider, c.push_provider, c.push_provider_len);
        text(push_prid, c.push_prid, c.push_prid_len);
        text(push_param, c.push_param, c.push_param_len);
        text(stir_certificate_url, c.stir_certificate_url, c.stir_certificate_url_len);
        text(stir_orig, c.stir_orig, c.stir_orig_len);
        text(stir_origid, c.stir_origid, c.stir_origid_len);
        c.stir_key = stir_key.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(stir_key.data());
        c.stir_key_len = stir_key.size();
        text(quality_report_uri, c.quality_report_uri, c.quality_report_uri_len);
        text(display_name, c.display_name, c.display_name_len);
        text(instance_id, c.instance_id, c.instance_id_len);
        c.headers = headers.empty() ? nullptr : headers.data();
        c.headers_len = headers.size();
        return &c;
    }
};

// The value of the first header field called `name` (exact case), empty when absent.
inline std::string field_of(const std::string& message, const std::string& name) {
    const std::string key = "\r\n" + name + ":";
    const auto at = message.find(key);
    if (at == std::string::npos) return {};
    auto start = at + key.size();
    while (start < message.size() && message[start] == ' ') ++start;
    return message.substr(start, message.find("\r\n", start) - start);
}

// A registrar's answer to `request`, with a To tag and the given extra lines.
inline std::string answer(const std::string& request, const std::string& status, const std::string& extra = "") {
    std::string to = field_of(request, "To");
    if (to.find(";tag=") == std::string::npos) to += ";tag=registrar";
    return "SIP/2.0 " + status + "\r\n"
           "Via: " + field_of(request, "Via") + "\r\n"
           "From: " + field_of(request, "From") + "\r\n"
           "To: " + to + "\r\n"
           "Call-ID: " + field_of(request, "Call-ID") + "\r\n"
           "CSeq: " + field_of(request, "CSeq") + "\r\n" + extra +
           "Content-Length: 0\r\n\r\n";
}

}  // namespace kelvor::ffi::test
