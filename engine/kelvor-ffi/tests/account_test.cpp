// Accounts through kelvor.h: the record, its checks in order, and registration driven
// against a registrar played by the test on 127.0.0.1:5070.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "ffi_harness.hpp"

namespace kelvor::ffi::test {
namespace {

// Used in both directions: it is where the default record's requests are expected to go, and the
// source address hand_in gives for the answers.
constexpr const char* registrar_at = "127.0.0.1:5070";

// A P-256 private scalar (1, 2, ... 32), well inside the group order.
std::string scalar() {
    std::string key(32, '\0');
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i + 1);
    return key;
}

// Members are built in this order, so `config` exists before the stack made from it and is
// destroyed after it. Events the stack reports are gathered in `config.events`. GoogleTest builds
// a new fixture for each TEST_F, so changes a test makes to `record` do not reach the next one.
class FfiAccount : public ::testing::Test {
protected:
    Config config;
    Stack stack{config};
    AccountRecord record;

    // Works from `record` as the test has left it, so a test edits the record and then calls this.
    // The handle starts at 0, and a refused add that writes nothing returns that 0.
    std::uint64_t add(std::uint32_t expect = KELVOR_STATUS_OK) {
        std::uint64_t handle = 0;
        const std::uint32_t status = kelvor_account_add(stack.handle, record.get(), &handle);
        EXPECT_EQ(status, expect) << last_error();
        return handle;
    }
    std::uint32_t state_of(std::uint64_t account) {
        // A call that claims success without writing shows up as 99 in the caller's comparison.
        std::uint32_t state = 99;
        EXPECT_EQ(kelvor_account_registration_state(stack.handle, account, &state), KELVOR_STATUS_OK) << last_error();
        return state;
    }
    // The next message the stack sends, after a poll at `now`.
    Taken next(std::uint64_t now) {
        // The poll comes first because it is what makes the stack do its due work; the message is
        // taken from its queue afterwards. With nothing queued the result has empty bytes, which
        // several tests check for.
        EXPECT_EQ(poll(stack.handle, now), KELVOR_STATUS_OK) << last_error();
        return take_transmit(stack.handle);
    }
    // Registers `account` at `now`, answering the REGISTER with 200 and a one-hour binding.
    void registered(std::uint64_t account, std::uint64_t now) {
        // An ASSERT in a helper ends the helper and not the test that called it, so a failure here
        // is recorded and the test runs on. The grant lands at `now` + 10, not at `now`; the
        // time-to-ready test counts on that.
        ASSERT_EQ(kelvor_account_register(stack.handle, account, now), KELVOR_STATUS_OK) << last_error();
        Taken reg = next(now);
        ASSERT_EQ(reg.status, KELVOR_STATUS_OK);
        ASSERT_TRUE(reg.bytes.starts_with("REGISTER ")) << reg.bytes;
        // The Contact is echoed from the REGISTER just taken, so the grant is for the binding the
        // account asked for and not for some other one.
        const std::string ok = answer(reg.bytes, "200 OK", "Contact: " + field_of(reg.bytes, "Contact") +
                                                               ";expires=3600\r\nExpires: 3600\r\n");
        ASSERT_EQ(hand_in(stack.handle, ok, registrar_at, now + 10), KELVOR_STATUS_OK) << last_error();
        // Handing in the answer is followed by a poll at the same time, and the state is checked
        // after both.
        ASSERT_EQ(poll(stack.handle, now + 10), KELVOR_STATUS_OK);
        ASSERT_EQ(state_of(account), KELVOR_REGISTRATION_STATE_REGISTERED);
    }
};

// ---- the record -------------------------------------------------------------------

TEST_F(FfiAccount, RecordSizesAcceptedAndRefused) {
    // A record declared bigger than this build's, with room for the tail it declares.
    struct Grown {
        kelvor_account_config_t c;
        // The record takes 528 bytes in this build, which leaves a tail of 72. That is the 72 the
        // refusal below speaks of.
        std::uint8_t tail[600 - sizeof(kelvor_account_config_t)];
    };
    // Shows that the compiler put no padding between the record and the tail or after it, so the
    // tail's last byte is byte 599 of what the caller declares.
    static_assert(sizeof(Grown) == 600);
    struct Case {
        std::size_t size;
        std::uint8_t tail_byte;
        std::uint32_t status;
        std::string sentence;
    };
    // The sizes stand on both sides of the limits: 391 and 392 around the smallest one accepted,
    // 528 for the full record, 600 for a caller with a newer header. A longer record passes while
    // its unknown bytes are zero and is refused once one is set. 65537 must be refused on the
    // number alone, since only 600 bytes lie behind the pointer.
    const Case cases[] = {
        {392, 0, KELVOR_STATUS_OK, ""},
        {391, 0, KELVOR_STATUS_UNSUPPORTED_VERSION,
         "kelvor_account_config says it is 391 bytes and this build needs at least 392"},
        {528, 0, KELVOR_STATUS_OK, ""},
        {600, 0, KELVOR_STATUS_OK, ""},
        {600, 1, KELVOR_STATUS_NOT_SUPPORTED,
         "kelvor_account_config carries 72 bytes this build does not know, and they are not zero, so something was "
         "set that nothing here reads"},
        {65537, 0, KELVOR_STATUS_UNSUPPORTED_VERSION,
         "kelvor_account_config says it is 65537 bytes, which is not a size any version of it has"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        AccountRecord r;
        // Fields past 392 hold values that a short record must not let through.
        r.c.keepalive_ms = 5;
        // 9 is no valid protocol, so a library that read this field out of a short record would
        // refuse it.
        r.c.stream_protocol = 9;
        Grown grown{};
        // A shallow copy: the pointers in it still lead to text `r` holds, so `r` has to live
        // until the call is over.
        std::memcpy(&grown.c, r.get(), sizeof grown.c);
        // Set after the copy, which would otherwise overwrite it with the size `r` declares.
        grown.c.size = c.size;
        if (c.size < sizeof grown.c) {
            // For 392 the bytes 392 to 527 end up as 0xFF, for 391 the bytes 391 to 527. If the
            // library looked at them, the settings there would be far out of range and the 392
            // case would not be accepted.
            std::memset(reinterpret_cast<std::uint8_t*>(&grown.c) + 392, 0, sizeof grown.c - 392);
            // The bytes past what the caller declared are not its record: they must not be read.
            std::memset(reinterpret_cast<std::uint8_t*>(&grown.c) + c.size, 0xFF, sizeof grown.c - c.size);
        } else {
            // In a full record these fields count, and the values 5 and 9 would be refused for
            // what they are. They are cleared so that the size and the tail alone decide the case.
            grown.c.keepalive_ms = 0;
            grown.c.stream_protocol = 0;
        }
        // The very last byte is the one set, so a check that stopped short of the declared end
        // would miss it.
        grown.tail[sizeof grown.tail - 1] = c.tail_byte;
        std::uint64_t handle = 0;
        EXPECT_EQ(kelvor_account_add(stack.handle, &grown.c, &handle), c.status) << last_error();
        if (c.status == KELVOR_STATUS_OK) {
            EXPECT_NE(handle, 0u);
            EXPECT_EQ(state_of(handle), KELVOR_REGISTRATION_STATE_IDLE);
        } else {
            // A refusal must leave the caller's handle as it was, here 0.
            EXPECT_EQ(handle, 0u);
            EXPECT_EQ(last_error(), c.sentence);
        }
    }
}

// Each case breaks one thing of a good record; the sentence names the field and the value.
TEST_F(FfiAccount, ConfigurationChecksAndTheirSentences) {
    // `sentence` is matched in three ways by the loop below: exactly; as a beginning when it ends
    // in a colon and a space; and, when it is empty on a refused case, against the fixed text for
    // a bad aor. An empty sentence therefore means acceptance only together with status 0.
    struct Case {
        const char* what;
        std::function<void(AccountRecord&)> change;
        std::uint32_t status;
        std::string sentence;  // empty: accepted
    };
    const std::string both =
        "server_uri and registrar_address both name where this account's requests go: give the address, or the URI "
        "whose server is located, not both";
    const std::string pair = "auth_user and auth_password go together, and only one was given";
    const std::string push =
        "push_provider and push_prid go together: a service with no device to wake, or a device with no service to "
        "wake it through, is a binding nothing ever rings";
    // Statuses are plain numbers here: 0 is accepted and 1 is what other tests write as
    // KELVOR_STATUS_INVALID_ARGUMENT. Many cases come in pairs around a limit, such as keepalive
    // 999 and 1000 or privacy 31 and 32. The value 0x100000001 has 1, a valid setting, in its low
    // 32 bits, so cutting it to 32 bits before the check would let it through.
    const std::vector<Case> cases = {
        {"srtp 8", [](auto& r) { r.c.srtp = 8; }, 1,
         "srtp is 8, and srtp is 0 to leave it unspecified, 1 for not offered, 2 for offered, 3 for required, 4 for "
         "DTLS-SRTP, 5 for DTLS-SRTP required, 6 for DTLS-SRTP falling back to SDES or 7 for SDES offered on RTP/AVP"},
        {"suite twice", [](auto& r) { r.srtp_suites = "AEAD_AES_128_GCM,AEAD_AES_128_GCM"; }, 1,
         "srtp_suites names AEAD_AES_128_GCM twice"},
        {"recording_in_clear past 32 bits", [](auto& r) { r.c.recording_in_clear = 0x100000001ull; }, 1,
         "recording_in_clear is 4294967297, and a setting is 0 for the default, 1 for on or 2 for off"},
        {"webrtc 3", [](auto& r) { r.c.webrtc = 3; }, 1,
         "webrtc is 3, and a setting is 0 for the default, 1 for on or 2 for off"},
        {"no aor", [](auto& r) { r.aor.clear(); }, 1, "aor is required and was not given"},
        {"no contact", [](auto& r) { r.contact.clear(); }, 1, "contact is required and was not given"},
        {"address and server_uri", [](auto& r) { r.server_uri = "sip:example.com"; }, 1, both},
        {"host name for address", [](auto& r) { r.registrar_address = "pbx.example.com:5060"; }, 1,
         "registrar_address is \"pbx.example.com:5060\", which is not an address and a port"},
        {"address without port", [](auto& r) { r.registrar_address = "127.0.0.1"; }, 1,
         "registrar_address is \"127.0.0.1\", which is not an address and a port"},
        {"IPv6 address", [](auto& r) { r.registrar_address = "[::1]:5070"; }, 0, ""},
        {"neither", [](auto& r) { r.registrar_address.clear(); }, 1,
         "registrar_address or server_uri is required and neither was given"},
        {"neither, trunk",
         [](auto& r) {
             // Clearing `registrar` turns the account into a trunk. It sends no REGISTER, but its
             // requests still need somewhere to go, so the address is as necessary as before and
             // the sentence gives the other reason.
             r.registrar_address.clear();
             r.registrar.clear();
         },
         1,
         "registrar_address or server_uri is required and neither was given: with registrar_len zero the account "
         "never registers, and registrar_address is the outbound proxy every request it places is sent to"},
        {"password with a tab", [](auto& r) { r.auth_password = "alice\tsecret"; }, 1,
         "auth_password is not usable text: it must be UTF-8 on one line"},
        {"password not UTF-8", [](auto& r) { r.auth_password = "alice\xff"; }, 1,
         "auth_password is not usable text: it must be UTF-8 on one line"},
        {"user without password", [](auto& r) { r.auth_password.clear(); }, 1, pair},
        {"password without user", [](auto& r) { r.auth_user.clear(); }, 1, pair},
        {"user with the empty password",
         [](auto& r) {
             // Cleared text alone counts as not given, as the case "user without password" shows.
             // The flag makes the record hand over an empty password as one that was given, and
             // the pair is then complete.
             r.auth_password.clear();
             r.lend_empty_password = true;
         },
         0, ""},
        {"the empty password without user",
         [](auto& r) {
             // Unlike a password with characters in it, an empty one without a user is accepted,
             // so "password without user" is refused while this is not.
             r.auth_user.clear();
             r.auth_password.clear();
             r.lend_empty_password = true;
         },
         0, ""},
        {"headers on a trunk",
         [](auto& r) {
             // With no registrar there is no REGISTER to carry the header. It is refused rather
             // than kept where it would have no effect.
             r.registrar.clear();
             // The lengths are written out because the record takes text as pointer and length: 6
             // for "X-Line" and 1 for "1". The literals live for the whole program, so nothing
             // dangles when the lambda returns.
             r.headers.push_back({"X-Line", 6, "1", 1});
         },
         1, "headers go on the REGISTER, and with registrar_len zero the account never sends one"},
        {"trunk without headers", [](auto& r) { r.registrar.clear(); }, 0, ""},
        {"Expires header", [](auto& r) { r.headers.push_back({"Expires", 7, "60", 2}); }, 1,
         "headers[0]: Expires is written by the stack itself, and a second line of it is a message the two ends "
         "read differently"},
        {"Supported header", [](auto& r) { r.headers.push_back({"Supported", 9, "path", 4}); }, 0, ""},
        {"aor not a URI", [](auto& r) { r.aor = "alice"; }, 1, ""},
        {"transport unbound", [](auto& r) { r.c.transport = 9; }, 1,
         "transport 9 is not one this stack has; kelvor_stack_transport_bind is what adds one, and 0 is "
         "KELVOR_TRANSPORT_MAIN, which every stack has from its creation"},
        {"stream_protocol 6", [](auto& r) { r.c.stream_protocol = 6; }, 1,
         "stream_protocol is 6, which is not a KELVOR_TRANSPORT"},
        {"stream_protocol 1", [](auto& r) { r.c.stream_protocol = 1; }, 0, ""},
        {"resource over TLS",
         [](auto& r) {
             // The resource itself is a good one, so what is refused is the combination with a
             // protocol that is not a WebSocket.
             r.c.stream_protocol = KELVOR_TRANSPORT_TLS;
             r.websocket_resource = "/ws";
         },
         1,
         "websocket_host and websocket_resource are for an account whose stream_protocol is KELVOR_TRANSPORT_WS or "
         "KELVOR_TRANSPORT_WSS"},
        {"resource over WSS with a query",
         [](auto& r) {
             // A query is part of a resource name and is accepted, while the fragment in the next
             // case is not.
             r.c.stream_protocol = KELVOR_TRANSPORT_WSS;
             r.websocket_resource = "/sip?line=2";
         },
         0, ""},
        {"resource with a fragment",
         [](auto& r) {
             // WSS is set so that the protocol check passes and the text of the resource is what
             // gets refused.
             r.c.stream_protocol = KELVOR_TRANSPORT_WSS;
             r.websocket_resource = "/sip#x";
         },
         1, "websocket_resource is Some(\"/sip#x\"), not a resource name: a path from /, with no space or fragment"},
        {"naptr without server_uri", [](auto& r) { r.c.server_naptr = 1; }, 1,
         "server_naptr asks how server_uri is located, and no server_uri was given"},
        {"keepalive 999", [](auto& r) { r.c.keepalive_ms = 999; }, 1,
         "keepalive_ms: a registrar keep-alive every 999 ms is outside 1 000 to 120 000 ms"},
        {"keepalive 120001", [](auto& r) { r.c.keepalive_ms = 120001; }, 1,
         "keepalive_ms: a registrar keep-alive every 120001 ms is outside 1 000 to 120 000 ms"},
        {"keepalive 1000", [](auto& r) { r.c.keepalive_ms = 1000; }, 0, ""},
        {"keepalive 120000", [](auto& r) { r.c.keepalive_ms = 120000; }, 0, ""},
        {"pin too short", [](auto& r) { r.tls_pin_sha256 = "AB:CD"; }, 1,
         "tls_pin_sha256 is \"AB:CD\": a certificate pin is 32 bytes of hexadecimal, colons between them or not"},
        {"realms: a lone line feed", [](auto& r) { r.realms = "\n"; }, 1,
         "realms names no realm: null, for the default, is how to name none"},
        {"realms: a tab", [](auto& r) { r.realms = "a\tb"; }, 1,
         "realms carries a control byte other than the line feed between two realms"},
        {"realms: two, CR LF and LF", [](auto& r) { r.realms = "one\r\ntwo\n\n"; }, 0, ""},
        {"push_param alone", [](auto& r) { r.push_param = "bundle"; }, 1, push},
        {"push_prid alone", [](auto& r) { r.push_prid = "token"; }, 1, push},
        {"wakes itself without push", [](auto& r) { r.c.push_wakes_itself = 1; }, 1,
         "push_wakes_itself says how an account already asking for push refreshes its binding, and this one asks "
         "for none"},
        {"interval 89",
         [](auto& r) {
             // The timer must ask for an interval before the seconds mean anything. 89 is one
             // under the floor and 90, in the next case, is the floor itself and accepted.
             r.c.session_timer = KELVOR_SESSION_TIMER_INTERVAL;
             r.c.session_interval_seconds = 89;
         },
         1, "session_interval_seconds is 89, under RFC 4028 section 5's floor of 90"},
        {"interval 90",
         [](auto& r) {
             r.c.session_timer = KELVOR_SESSION_TIMER_INTERVAL;
             r.c.session_interval_seconds = 90;
         },
         0, ""},
        {"session_timer 3", [](auto& r) { r.c.session_timer = 3; }, 1,
         "session_timer is 3, which is not a KELVOR_SESSION_TIMER"},
        {"privacy 31", [](auto& r) { r.c.privacy = 31; }, 0, ""},
        {"privacy 32", [](auto& r) { r.c.privacy = 32; }, 1,
         "privacy is 0x20, and only KELVOR_PRIVACY_HEADER, _SESSION, _USER, _ID and _CRITICAL are privacy an "
         "account can ask for"},
        {"trusted peers", [](auto& r) { r.trusted_peers = " 10.0.0.1 ,, ::1"; }, 0, ""},
        {"trusted peer by name", [](auto& r) { r.trusted_peers = "10.0.0.1, pbx.example.com"; }, 1,
         "\"pbx.example.com\" in trusted_peers is not an IP address"},
        {"certificate URL without key", [](auto& r) { r.stir_certificate_url = "https://cert.example/a.pem"; }, 1,
         "stir_key and stir_certificate_url go together: a key with nowhere to find its certificate, or a "
         "certificate with no key, signs nothing"},
        {"attestation without key", [](auto& r) { r.c.stir_attestation = 2; }, 1,
         "stir_orig, stir_origid and stir_attestation say how an account signs, and this one has no stir_key and "
         "stir_certificate_url to sign with"},
        {"stir_verification 4", [](auto& r) { r.c.stir_verification = 4; }, 1,
         "stir_verification is 4, and it is 0 for the default, 1 for off, 2 to report or 3 to refuse what does not "
         "verify"},
        {"key without certificate URL", [](auto& r) { r.stir_key = scalar(); }, 1,
         "stir_key and stir_certificate_url go together: a key with nowhere to find its certificate, or a "
         "certificate with no key, signs nothing"},
        {"a key that is no key",
         [](auto& r) {
             // The certificate URL is given as well, since without it the complaint would be about
             // the missing half of the pair. The sentence ends with a colon and a space, so the
             // loop compares only the beginning and asks that some reason follow.
             r.stir_key = "not a key";
             r.stir_certificate_url = "https://cert.example/a.pem";
         },
         1, "stir_key and stir_certificate_url: "},
        {"nothing to sign as",
         [](auto& r) {
             // Key and URL are both good, so the check goes on to the number to sign as. The
             // default aor has none and no stir_orig is given, which is the refusal wanted.
             r.stir_key = scalar();
             r.stir_certificate_url = "https://cert.example/a.pem";
         },
         1, "the account's aor has no telephone number in it to sign as: name one in stir_orig"},
        {"orig not a number",
         [](auto& r) {
             // stir_orig is given, so the aor is not asked for a number, and the text itself is
             // found wanting.
             r.stir_key = scalar();
             r.stir_certificate_url = "https://cert.example/a.pem";
             r.stir_orig = "alice";
         },
         1, "stir_orig is \"alice\", which is not a telephone number"},
        {"origid not a UUID",
         [](auto& r) {
             // The aor gets a telephone number here, so there is something to sign as and the
             // check reaches stir_origid.
             r.stir_key = scalar();
             r.stir_certificate_url = "https://cert.example/a.pem";
             r.aor = "sip:+1-555-0100@127.0.0.1";
             r.stir_origid = "nope";
         },
         1, "stir_origid is \"nope\", which is not a UUID"},
        {"signing without a wall clock",
         [](auto& r) {
             // Nothing is wrong with the record, which is why the status is 9 and not 1: this test
             // has given the stack no time through kelvor_stack_stir. The same record would not
             // meet this refusal on a stack that had it.
             r.stir_key = scalar();
             r.stir_certificate_url = "https://cert.example/a.pem";
             r.stir_orig = "+1 555 0100";
         },
         9,
         "an account that signs needs the wall clock a PASSporT carries: give kelvor_stack_stir the time first"},
        {"65 headers", [](auto& r) { r.headers.assign(65, kelvor_header_t{"X-A", 3, "1", 1}); }, 1,
         "headers_len is 65, and no message takes more than 64 fields of an application's"},
        {"headers null with a count", [](auto&) {}, 1, "headers is null and headers_len says 2"},
        {"a tab in a header value",
         [](auto& r) {
             // The first header is good, so the index in the sentence has to be 1. The offset
             // counts from 0 within the value: in "a\tb" the tab is at 1.
             r.headers.push_back({"X-A", 3, "1", 1});
             r.headers.push_back({"X-B", 3, "a\tb", 3});
         },
         1,
         "headers[1]: value carries a control byte at offset 1, and a header field written from it would not be the "
         "field the caller meant"},
        {"compact Call-ID", [](auto& r) { r.headers.push_back({"i", 1, "x", 1}); }, 1,
         "headers[0]: Call-ID is written by the stack itself, and a second line of it is a message the two ends "
         "read differently"},
        {"expires past 32 bits", [](auto& r) { r.c.expires_seconds = 4294967296ull; }, 1,
         "expires_seconds is 4294967296, and an Expires is a number of seconds up to 4294967295"},
        {"expires 4294967295", [](auto& r) { r.c.expires_seconds = 4294967295ull; }, 0, ""},
    };
    // The cases share one stack, and the accounts that are accepted stay on it. Each starts from a
    // new default record, so one case's change does not reach another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AccountRecord r;
        c.change(r);
        std::uint64_t handle = 0;
        kelvor_account_config_t* given = r.get();
        // `change` works on the record before get() fills in the C struct, and get() sets the
        // header pointer itself. A null pointer with a count can therefore only be made
        // afterwards, on the struct.
        if (std::string_view(c.what) == "headers null with a count") {
            given->headers = nullptr;
            given->headers_len = 2;
        }
        const std::uint32_t status = kelvor_account_add(stack.handle, given, &handle);
        EXPECT_EQ(status, c.status) << last_error();
        if (c.status == KELVOR_STATUS_OK) {
            EXPECT_NE(handle, 0u);
        } else {
            // Checked in all refused cases: the handle stays 0.
            EXPECT_EQ(handle, 0u);
            const std::string said = last_error();
            if (c.sentence.ends_with(": ")) {
                // The size is compared as well, because a sentence that stopped after the colon
                // would give no reason.
                EXPECT_TRUE(said.starts_with(c.sentence) && said.size() > c.sentence.size()) << said;
            } else if (!c.sentence.empty()) {
                EXPECT_EQ(said, c.sentence);
            } else {
                // Only "aor not a URI" comes here, the one refused case with no sentence of its
                // own. What follows the colon is the parser's and is left open.
                EXPECT_TRUE(said.starts_with("aor is \"alice\", which is not a URI: ")) << said;
            }
        }
    }
}

// The first failing check decides: record checks come before the stack is looked at,
// and field checks before later ones.
TEST_F(FfiAccount, TheFirstFailingCheckDecides) {
    // Several faults are put in at once and removed one at a time, so each step shows which check
    // comes before which. `handle` is passed to nearly all the calls and must still be 0 at the
    // end.
    std::uint64_t handle = 0;
    // The output pointer is checked even before the record, which is good here.
    EXPECT_EQ(kelvor_account_add(stack.handle, record.get(), nullptr), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "out_account is null");
    EXPECT_EQ(kelvor_account_add(stack.handle, nullptr, &handle), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "kelvor_account_config is null");

    // A bad policy is refused before the (unknown) stack handle is looked at.
    record.c.srtp = 9;
    // Three things are wrong in the next call: the policy, the aor and the stack handle. The
    // policy is the one named.
    record.aor.clear();
    EXPECT_EQ(kelvor_account_add(0x12345, record.get(), &handle), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(last_error().starts_with("srtp is 9")) << last_error();
    record.c.srtp = 0;
    // With the policy mended, the aor is still missing, yet the handle is what gets refused. So
    // the stack is looked up between the policy check and the reading of the text fields.
    EXPECT_EQ(kelvor_account_add(0x12345, record.get(), &handle), KELVOR_STATUS_INVALID_HANDLE);

    // With both a missing aor and a bad keep-alive, the aor is named.
    record.c.keepalive_ms = 5;
    EXPECT_EQ(kelvor_account_add(stack.handle, record.get(), &handle), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "aor is required and was not given");
    // The address is read before the password and the headers.
    record.aor = "sip:alice@127.0.0.1";
    // Address, password and header are all bad now, and keepalive_ms is still 5 from above. The
    // rest of the test mends them in the order they are reported.
    record.registrar_address = "nowhere";
    record.auth_password = "a\tb";
    record.headers.push_back({"Via", 3, "x", 1});
    EXPECT_EQ(kelvor_account_add(stack.handle, record.get(), &handle), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "registrar_address is \"nowhere\", which is not an address and a port");
    record.registrar_address = registrar_at;
    EXPECT_EQ(kelvor_account_add(stack.handle, record.get(), &handle), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "auth_password is not usable text: it must be UTF-8 on one line");
    record.auth_password = "ab";
    EXPECT_EQ(kelvor_account_add(stack.handle, record.get(), &handle), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(last_error().starts_with("headers[0]: Via is written by the stack itself")) << last_error();
    record.headers.clear();
    // Nothing but the keep-alive is left, which shows that it is checked after the headers.
    EXPECT_EQ(kelvor_account_add(stack.handle, record.get(), &handle), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(last_error().starts_with("keepalive_ms: ")) << last_error();
    EXPECT_EQ(handle, 0u);
}

// A stack that requires SRTP keeps requiring it for every account: an account may ask for
// more, never for less.
TEST(FfiAccountSrtp, AnAccountNeverLoosensTheStacksFloor) {
    // Each case needs a stack with a policy of its own, so these tests do not use the fixture,
    // whose stack is built with a default config.
    struct Case {
        std::uint32_t stack;
        std::uint32_t account;
        std::uint32_t status;
    };
    // An account value of 0 asks for nothing and takes the stack's policy, so it passes under a
    // stack that requires SRTP. A stack that merely offers SRTP sets no floor, and an account may
    // then turn it off. Under one that requires DTLS-SRTP, requiring plain SRTP counts as less,
    // and so does DTLS-SRTP under a stack that falls back to SDES.
    const Case cases[] = {
        {KELVOR_SRTP_REQUIRED, KELVOR_SRTP_NOT_OFFERED, KELVOR_STATUS_SECURITY_POLICY},
        {KELVOR_SRTP_REQUIRED, KELVOR_SRTP_OFFERED, KELVOR_STATUS_SECURITY_POLICY},
        {KELVOR_SRTP_REQUIRED, KELVOR_SRTP_SDES_ON_RTP_AVP, KELVOR_STATUS_SECURITY_POLICY},
        {KELVOR_SRTP_REQUIRED, KELVOR_SRTP_DTLS_SRTP_REQUIRED, KELVOR_STATUS_OK},
        {KELVOR_SRTP_REQUIRED, 0, KELVOR_STATUS_OK},
        {KELVOR_SRTP_DTLS_SRTP_REQUIRED, KELVOR_SRTP_REQUIRED, KELVOR_STATUS_SECURITY_POLICY},
        {KELVOR_SRTP_DTLS_SRTP_REQUIRED, KELVOR_SRTP_DTLS_SRTP_REQUIRED, KELVOR_STATUS_OK},
        {KELVOR_SRTP_DTLS_SRTP_OR_SDES, KELVOR_SRTP_DTLS_SRTP, KELVOR_STATUS_SECURITY_POLICY},
        {KELVOR_SRTP_OFFERED, KELVOR_SRTP_NOT_OFFERED, KELVOR_STATUS_OK},
        {KELVOR_SRTP_NOT_OFFERED, KELVOR_SRTP_REQUIRED, KELVOR_STATUS_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stack) + " over " + std::to_string(c.account));
        Config config;
        // Set before the stack is created from the config. The account's value goes into its own
        // record further down.
        config.c.srtp = c.stack;
        Stack stack(config);
        ASSERT_NE(stack.handle, 0u) << last_error();
        AccountRecord r;
        r.c.srtp = c.account;
        std::uint64_t handle = 0;
        EXPECT_EQ(kelvor_account_add(stack.handle, r.get(), &handle), c.status) << last_error();
        if (c.status == KELVOR_STATUS_SECURITY_POLICY) {
            EXPECT_TRUE(last_error().starts_with("this account asked for ")) << last_error();
            EXPECT_EQ(handle, 0u);
        }
    }
    // The loop checks only how the sentence begins, so one pair is repeated here for the whole
    // text. The returned status is not looked at again, as this pair is in the table above.
    Config config;
    config.c.srtp = KELVOR_SRTP_REQUIRED;
    Stack stack(config);
    AccountRecord r;
    r.c.srtp = KELVOR_SRTP_OFFERED;
    std::uint64_t handle = 0;
    // If this add were accepted, the comparison of the last error below would fail, so ignoring
    // the status hides nothing.
    kelvor_account_add(stack.handle, r.get(), &handle);
    EXPECT_EQ(last_error(),
              "this account asked for Offered, and its stack requires SRTP (Required): an account may ask for more "
              "than its stack and never for less");
}

// A stack that writes its own User-Agent puts it first on every REGISTER and refuses a
// second one from the application.
TEST(FfiAccountHeaders, TheStacksUserAgentComesFirstAndIsNotRepeated) {
    Config config;
    // The config takes a pointer into this string and a length, so the string is declared before
    // the stack is built and stays to the end of the test.
    const std::string product = "Talvane/1.0";
    config.c.user_agent = product.data();
    config.c.user_agent_len = product.size();
    Stack stack(config);
    ASSERT_NE(stack.handle, 0u) << last_error();
    AccountRecord r;
    r.headers.push_back({"User-Agent", 10, "Other/2", 7});
    std::uint64_t account = 0;
    // The stack's own User-Agent makes the application's a second one. The same header is accepted
    // at the end of the test, on a stack that has none.
    EXPECT_EQ(kelvor_account_add(stack.handle, r.get(), &account), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(),
              "headers[0]: User-Agent is written by the stack, from kelvor_stack_config_t::user_agent, and a second "
              "line of it is a message the two ends read differently");
    // Replaces the whole list, so the refused User-Agent is gone and the two that stay also show
    // that their order is kept.
    r.headers = {{"X-Line", 6, "2", 1}, {"Supported", 9, "path", 4}};
    ASSERT_EQ(kelvor_account_add(stack.handle, r.get(), &account), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(kelvor_account_register(stack.handle, account, 10), KELVOR_STATUS_OK) << last_error();
    ASSERT_EQ(poll(stack.handle, 10), KELVOR_STATUS_OK);
    const Taken reg = take_transmit(stack.handle);
    // Searching with the line ends on both sides matches a whole header line and not the same
    // words inside another field.
    const auto agent = reg.bytes.find("\r\nUser-Agent: Talvane/1.0\r\n");
    const auto line = reg.bytes.find("\r\nX-Line: 2\r\n");
    const auto supported = reg.bytes.find("\r\nSupported: path\r\n");
    // These have to be fatal. A missing line gives npos, the largest value there is, and the
    // comparisons below would then accept a missing Supported line as coming last.
    ASSERT_NE(agent, std::string::npos) << reg.bytes;
    ASSERT_NE(line, std::string::npos) << reg.bytes;
    ASSERT_NE(supported, std::string::npos) << reg.bytes;
    EXPECT_LT(agent, line);
    EXPECT_LT(line, supported);
    EXPECT_EQ(reg.bytes.find("Other/2"), std::string::npos);

    // Without a User-Agent of the stack's, the application may write one.
    Config plain;
    // Built from a config without user_agent, so there is no line of the stack's to collide with.
    Stack other(plain);
    AccountRecord mine;
    mine.headers.push_back({"User-Agent", 10, "Other/2", 7});
    EXPECT_EQ(kelvor_account_add(other.handle, mine.get(), &account), KELVOR_STATUS_OK) << last_error();
}

// ---- registration -----------------------------------------------------------------

TEST_F(FfiAccount, RegistersAnswersTheChallengeAndUnregisters) {
    // Walks one account through its whole life: idle, registering, registered after a challenge,
    // and unregistered. The answers are built from the request just taken, so the steps cannot be
    // reordered.
    const std::uint64_t account = add();
    EXPECT_EQ(state_of(account), KELVOR_REGISTRATION_STATE_IDLE);
    ASSERT_EQ(kelvor_account_register(stack.handle, account, 1000), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(state_of(account), KELVOR_REGISTRATION_STATE_REGISTERING);
    Taken first = next(1000);
    ASSERT_EQ(first.status, KELVOR_STATUS_OK);
    EXPECT_TRUE(first.bytes.starts_with("REGISTER sip:127.0.0.1 SIP/2.0\r\n")) << first.bytes;
    EXPECT_EQ(first.destination, registrar_at);
    // The record asks for no lifetime here, and 3600 is what goes out.
    EXPECT_EQ(field_of(first.bytes, "Expires"), "3600");

    // The challenge answers the first REGISTER, which the next poll turns into a second one
    // carrying credentials.
    const std::string challenge =
        answer(first.bytes, "401 Unauthorized",
               "WWW-Authenticate: Digest realm=\"ffi\", nonce=\"n1\", algorithm=MD5, qop=\"auth\"\r\n");
    ASSERT_EQ(hand_in(stack.handle, challenge, registrar_at, 1010), KELVOR_STATUS_OK) << last_error();
    Taken second = next(1010);
    ASSERT_EQ(second.status, KELVOR_STATUS_OK);
    const std::string authorization = field_of(second.bytes, "Authorization");
    EXPECT_TRUE(authorization.starts_with("Digest ")) << second.bytes;
    EXPECT_NE(authorization.find("username=\"alice\""), std::string::npos) << authorization;
    // The password may reach the wire inside the digest alone, so its own text must be nowhere in
    // the message.
    EXPECT_EQ(second.bytes.find(record.auth_password), std::string::npos);

    // The registrar grants 1800 seconds although 3600 were asked for. The event checked below must
    // report the granted time, 1800 × 1000 = 1800000 ms.
    const std::string ok = answer(second.bytes, "200 OK", "Contact: " + field_of(second.bytes, "Contact") +
                                                              ";expires=1800\r\n");
    ASSERT_EQ(hand_in(stack.handle, ok, registrar_at, 1020), KELVOR_STATUS_OK);
    ASSERT_EQ(poll(stack.handle, 1020), KELVOR_STATUS_OK);
    EXPECT_EQ(state_of(account), KELVOR_REGISTRATION_STATE_REGISTERED);
    // Ends up at the last matching event. It points into `seen`, which a poll may add to and so
    // move, and is therefore used up before the next poll.
    const Seen* granted = nullptr;
    for (const Seen& s : config.events.seen) {
        if (s.kind == KELVOR_EVENT_KIND_REGISTRATION_CHANGED &&
            s.payload.registration.state == KELVOR_REGISTRATION_STATE_REGISTERED) {
            granted = &s;
        }
    }
    // Fatal, because the next lines read through the pointer.
    ASSERT_NE(granted, nullptr);
    EXPECT_EQ(granted->account, account);
    EXPECT_EQ(granted->payload.registration.expires_ms, 1800000u);

    // Without a cold start there is nothing to measure from.
    std::uint32_t has = 9;
    // Both start at 9, so the zeros checked below must have been written by the call.
    std::uint64_t ms = 9;
    EXPECT_EQ(kelvor_account_time_to_ready(stack.handle, account, &has, &ms), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(has, 0u);
    EXPECT_EQ(ms, 0u);

    // The binding is removed by another REGISTER, and the state changes only once the registrar
    // has answered it.
    ASSERT_EQ(kelvor_account_unregister(stack.handle, account, 2000), KELVOR_STATUS_OK) << last_error();
    Taken removal = next(2000);
    ASSERT_EQ(removal.status, KELVOR_STATUS_OK);
    EXPECT_TRUE(removal.bytes.starts_with("REGISTER ")) << removal.bytes;
    // The removal can be said in an Expires field or as a parameter of the Contact, and either is
    // accepted.
    const bool zero = field_of(removal.bytes, "Expires") == "0" ||
                      field_of(removal.bytes, "Contact").find("expires=0") != std::string::npos;
    EXPECT_TRUE(zero) << removal.bytes;
    ASSERT_EQ(hand_in(stack.handle, answer(removal.bytes, "200 OK"), registrar_at, 2010), KELVOR_STATUS_OK);
    ASSERT_EQ(poll(stack.handle, 2010), KELVOR_STATUS_OK);
    EXPECT_EQ(state_of(account), KELVOR_REGISTRATION_STATE_UNREGISTERED);
}

// An extension without a secret: the empty password answers the challenge as any other
// password does, with the digest of RFC 2617 worked out over no password bytes.
TEST_F(FfiAccount, TheEmptyPasswordAnswersAChallengeWithItsDigest) {
    // Clearing the text alone would make the record one with a user and no password, which is
    // refused. The flag makes the empty password one that was given.
    record.auth_password.clear();
    record.lend_empty_password = true;
    const std::uint64_t account = add();
    ASSERT_EQ(kelvor_account_register(stack.handle, account, 1000), KELVOR_STATUS_OK) << last_error();
    Taken first = next(1000);
    ASSERT_TRUE(first.bytes.starts_with("REGISTER ")) << first.bytes;
    // The challenge names neither qop nor algorithm. The response then depends on no value the
    // client picks, so the test can work it out by itself.
    const std::string challenge =
        answer(first.bytes, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"ffi\", nonce=\"n1\"\r\n");
    ASSERT_EQ(hand_in(stack.handle, challenge, registrar_at, 1010), KELVOR_STATUS_OK) << last_error();
    Taken second = next(1010);
    ASSERT_TRUE(second.bytes.starts_with("REGISTER ")) << second.bytes;
    const std::string authorization = field_of(second.bytes, "Authorization");
    // Writes each digest byte as two lowercase hex digits, the high half first: 0x3A becomes "3a".
    const auto md5 = [](const std::string& text) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
        std::string hex;
        for (unsigned int i = 0; i < length; ++i) {
            static constexpr char digits[] = "0123456789abcdef";
            hex += digits[digest[i] >> 4];
            hex += digits[digest[i] & 15];
        }
        return hex;
    };
    // The first inner hash covers user, realm and password, and ends in the colon because the
    // password has no bytes. The second covers the method and the request URI. The nonce from the
    // challenge stands between them.
    const std::string response = md5(md5("alice:ffi:") + ":n1:" + md5("REGISTER:sip:127.0.0.1"));
    EXPECT_NE(authorization.find("username=\"alice\""), std::string::npos) << authorization;
    // The quotes are part of the search, so a longer value that merely contains the digest does
    // not match.
    EXPECT_NE(authorization.find("response=\"" + response + "\""), std::string::npos) << authorization;
    const std::string ok = answer(second.bytes, "200 OK", "Contact: " + field_of(second.bytes, "Contact") +
                                                              ";expires=1800\r\n");
    ASSERT_EQ(hand_in(stack.handle, ok, registrar_at, 1020), KELVOR_STATUS_OK);
    ASSERT_EQ(poll(stack.handle, 1020), KELVOR_STATUS_OK);
    EXPECT_EQ(state_of(account), KELVOR_REGISTRATION_STATE_REGISTERED);
}

// From a cold start to the first grant.
TEST_F(FfiAccount, TimeToReadyRunsFromTheColdStartToTheGrant) {
    const std::uint64_t account = add();
    // The cold start has to come before the registration, as it is the point the time is measured
    // from.
    ASSERT_EQ(kelvor_stack_cold_start(stack.handle, 400), KELVOR_STATUS_OK) << last_error();
    std::uint32_t has = 9;
    std::uint64_t ms = 9;
    registered(account, 1000);
    ASSERT_EQ(kelvor_account_time_to_ready(stack.handle, account, &has, &ms), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(has, 1u);
    // The cold start was at 400 and `registered` hands in the grant at 1000 + 10, so the time is
    // 1010 - 400 = 610.
    EXPECT_EQ(ms, 610u);
}

TEST_F(FfiAccount, RefreshAndRetargetSendNowAndTrunksRefuse) {
    // The account is registered at 1010 for an hour, so a REGISTER at 8000 is due to the call and
    // not to the binding running out.
    const std::uint64_t account = add();
    registered(account, 1000);
    // Once the REGISTER transaction has ended, well before the binding is due.
    ASSERT_EQ(poll(stack.handle, 8000), KELVOR_STATUS_OK);
    ASSERT_EQ(kelvor_account_refresh_binding(stack.handle, account, 8000), KELVOR_STATUS_OK) << last_error();
    Taken refresh = next(8000);
    ASSERT_EQ(refresh.status, KELVOR_STATUS_OK);
    EXPECT_TRUE(refresh.bytes.starts_with("REGISTER ")) << refresh.bytes;
    // The refresh is left unanswered, which keeps the account in this state for the next call.
    EXPECT_EQ(state_of(account), KELVOR_REGISTRATION_STATE_REFRESHING);
    // A REGISTER in flight: a second refresh does nothing and succeeds.
    EXPECT_EQ(kelvor_account_refresh_binding(stack.handle, account, 8001), KELVOR_STATUS_OK);
    // Taken a millisecond later and empty, so the second refresh queued no message of its own.
    EXPECT_EQ(next(8001).bytes, "");

    // Retarget: the address is read before the stack is looked at.
    EXPECT_EQ(kelvor_account_retarget(0x999, account, "pbx:1", 5, 9000), KELVOR_STATUS_INVALID_ARGUMENT);
    // The stack handle 0x999 is wrong as well, and the complaint is about the address.
    EXPECT_EQ(last_error(), "registrar_address is \"pbx:1\", which is not an address and a port");
    const std::string moved = "127.0.0.1:5080";
    ASSERT_EQ(kelvor_account_retarget(stack.handle, account, moved.data(), moved.size(), 9000), KELVOR_STATUS_OK)
        << last_error();
    // The refresh above has had no answer yet, and the retarget still sends at once, to the new
    // address.
    Taken there = next(9000);
    ASSERT_EQ(there.status, KELVOR_STATUS_OK);
    EXPECT_TRUE(there.bytes.starts_with("REGISTER ")) << there.bytes;
    EXPECT_EQ(there.destination, moved);

    // A trunk: no registrar, never registers.
    record.registrar.clear();
    // The fixture's record keeps its registrar_address, which a trunk needs for its outbound
    // requests, so the add succeeds.
    const std::uint64_t trunk = add();
    EXPECT_EQ(state_of(trunk), KELVOR_REGISTRATION_STATE_NOT_REGISTERING);
    const std::string no = "the account has no registrar and never registers";
    // The three calls refuse with the same sentence, and the state afterwards is the one from
    // before: a refused call leaves no trace on the account.
    EXPECT_EQ(kelvor_account_register(stack.handle, trunk, 10000), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), no);
    EXPECT_EQ(kelvor_account_refresh_binding(stack.handle, trunk, 10000), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), no);
    EXPECT_EQ(kelvor_account_retarget(stack.handle, trunk, moved.data(), moved.size(), 10000),
              KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), no);
    EXPECT_EQ(state_of(trunk), KELVOR_REGISTRATION_STATE_NOT_REGISTERING);
}

TEST_F(FfiAccount, RebindChecksItsArgumentsThenTheTransport) {
    const std::uint64_t account = add();
    const std::string remote = "127.0.0.1:5070";
    const std::string contact = "sip:alice@127.0.0.1:5062";
    // The stack handle is wrong in this call and the next, so both show the texts being read
    // before any lookup: first `remote`, then, once that is good, `contact`.
    EXPECT_EQ(kelvor_account_rebind(0x999, account, 0, "x", 1, contact.data(), contact.size(), 10),
              KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "remote is \"x\", which is not an address and a port");
    EXPECT_EQ(kelvor_account_rebind(0x999, account, 0, remote.data(), remote.size(), "alice", 5, 10),
              KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(last_error().starts_with("contact is \"alice\", which is not a URI: ")) << last_error();
    // Which transports exist only a stack can say, so this check needs the real handle and comes
    // after the ones on the texts.
    EXPECT_EQ(kelvor_account_rebind(stack.handle, account, 4, remote.data(), remote.size(), contact.data(),
                                    contact.size(), 10),
              KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(),
              "transport 4 is not one this stack has; kelvor_stack_transport_bind is what adds one, and 0 is "
              "KELVOR_TRANSPORT_MAIN, which every stack has from its creation");
    // The same arguments with a transport the stack has, so the refusal above was due to the
    // transport alone.
    EXPECT_EQ(kelvor_account_rebind(stack.handle, account, KELVOR_TRANSPORT_MAIN, remote.data(), remote.size(),
                                    contact.data(), contact.size(), 10),
              KELVOR_STATUS_OK)
        << last_error();
}

// A Contact an earlier run left bound goes out with ";expires=0" in the account's first
// REGISTER, before its own Contact is bound.
TEST_F(FfiAccount, AWithdrawnContactIsTakenBackByTheFirstRegister) {
    const std::uint64_t account = add();
    const std::string earlier = "sip:alice@127.0.0.1:41234";
    // The refusals come first and must leave nothing behind: the REGISTER checked at the end names
    // the good Contact and none of the attempts.
    EXPECT_EQ(kelvor_account_withdraw(stack.handle, account, "alice", 5), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(last_error().starts_with("contact is \"alice\", which is not a URI: ")) << last_error();
    EXPECT_EQ(kelvor_account_withdraw(stack.handle, account, nullptr, 0), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(kelvor_account_withdraw(stack.handle, 0x999, earlier.data(), earlier.size()),
              KELVOR_STATUS_INVALID_HANDLE);
    ASSERT_EQ(kelvor_account_withdraw(stack.handle, account, earlier.data(), earlier.size()), KELVOR_STATUS_OK)
        << last_error();
    ASSERT_EQ(kelvor_account_register(stack.handle, account, 10), KELVOR_STATUS_OK) << last_error();
    const Taken reg = next(10);
    ASSERT_TRUE(reg.bytes.starts_with("REGISTER ")) << reg.bytes;
    // The match is exact, so the account's own Contact is not in this field. The lifetime of 0 in
    // the next line fits that: this message only takes a binding away.
    EXPECT_EQ(field_of(reg.bytes, "Contact"), "<" + earlier + ">;expires=0");
    EXPECT_EQ(field_of(reg.bytes, "Expires"), "0");
}

TEST_F(FfiAccount, FreezeNeedsABindingAndFollowsTheBufferRule) {
    const std::uint64_t account = add();
    std::size_t needed = 0;
    // With nothing to write down, even the call that only asks for the size is refused, and by the
    // account's state rather than by the buffer.
    EXPECT_EQ(kelvor_account_freeze(stack.handle, account, nullptr, 0, &needed, 10), KELVOR_STATUS_WRONG_STATE);
    EXPECT_EQ(last_error(),
              "this account has no registration worth writing down: it has never registered, it never will, or the "
              "binding it had is gone");
    registered(account, 1000);
    // The three cases of the buffer rule start here: null with a capacity is an error of the
    // caller, null with 0 asks for the size, and a buffer that is too small gets nothing written.
    EXPECT_EQ(kelvor_account_freeze(stack.handle, account, nullptr, 4, &needed, 2000), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "buffer is null and capacity is not zero");
    EXPECT_EQ(kelvor_account_freeze(stack.handle, account, nullptr, 0, &needed, 2000), KELVOR_STATUS_BUFFER_TOO_SMALL);
    // Fatal, because `needed` - 1 below would wrap round if it were 0.
    ASSERT_GT(needed, 0u);
    EXPECT_EQ(last_error(), std::to_string(needed) + " bytes are needed to hold this and 0 were given");
    // One byte short and filled with 0xEE, so even a partial write would show in the comparison
    // below.
    std::vector<std::uint8_t> short_buffer(needed - 1, 0xEE);
    EXPECT_EQ(kelvor_account_freeze(stack.handle, account, short_buffer.data(), short_buffer.size(), nullptr, 2000),
              KELVOR_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(short_buffer, std::vector<std::uint8_t>(needed - 1, 0xEE));
    std::vector<std::uint8_t> snapshot(needed);
    EXPECT_EQ(kelvor_account_freeze(stack.handle, account, snapshot.data(), snapshot.size(), nullptr, 2000),
              KELVOR_STATUS_OK)
        << last_error();
    // Freezing is a read: a reading far in the future neither refuses nor moves the clock.
    std::vector<std::uint8_t> again(needed);
    // The reading 900000 is far ahead of the stack's own time, and the call must still succeed.
    EXPECT_EQ(kelvor_account_freeze(stack.handle, account, again.data(), again.size(), nullptr, 900000),
              KELVOR_STATUS_OK);
    // 2001 lies after the first freeze and well before 900000, so a clock that had followed the
    // second freeze would find this reading in the past.
    EXPECT_EQ(kelvor_stack_poll(stack.handle, 2001, nullptr), KELVOR_STATUS_OK) << last_error();
}

TEST_F(FfiAccount, ThawRestoresIntoANewStackAndRefusesWhatIsNotItsOwn) {
    const std::uint64_t account = add();
    registered(account, 1000);
    std::size_t needed = 0;
    // Asks for the size only. The status is not checked, since the freeze into a buffer of that
    // size right after it is.
    kelvor_account_freeze(stack.handle, account, nullptr, 0, &needed, 2000);
    std::vector<std::uint8_t> snapshot(needed);
    ASSERT_EQ(kelvor_account_freeze(stack.handle, account, snapshot.data(), snapshot.size(), nullptr, 2000),
              KELVOR_STATUS_OK);

    Config later_config;
    // A second stack with a config of its own, so its events and messages do not mix with those of
    // the stack the snapshot came from. The account is added there first: a snapshot restores a
    // binding into an existing account and does not create one.
    Stack later(later_config);
    ASSERT_NE(later.handle, 0u);
    std::uint64_t restored = 0;
    ASSERT_EQ(kelvor_account_add(later.handle, record.get(), &restored), KELVOR_STATUS_OK) << last_error();
    EXPECT_EQ(kelvor_account_thaw(later.handle, restored, nullptr, 0, 0, 10), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "snapshot is empty, and there is nothing in no bytes to restore");
    ASSERT_EQ(kelvor_account_thaw(later.handle, restored, snapshot.data(), snapshot.size(), 60000, 10),
              KELVOR_STATUS_OK)
        << last_error();
    std::uint32_t state = 0;
    ASSERT_EQ(kelvor_account_registration_state(later.handle, restored, &state), KELVOR_STATUS_OK);
    EXPECT_EQ(state, KELVOR_REGISTRATION_STATE_RESTORED);
    // No REGISTER is needed to be registered again.
    ASSERT_EQ(poll(later.handle, 20), KELVOR_STATUS_OK);
    EXPECT_EQ(take_transmit(later.handle).bytes, "");

    struct Case {
        const char* what;
        // A case may change the snapshot, the record or both; the unnamed parameter is the one it
        // leaves alone.
        std::function<void(std::vector<std::uint8_t>&, AccountRecord&)> change;
        std::uint32_t status;
        std::string sentence;
    };
    // The trunk has a status of its own, 11, because its snapshot is good and the account is what
    // cannot use it. "not a snapshot" keeps the length and replaces the content, so the length
    // cannot be what gives it away.
    const std::vector<Case> cases = {
        {"another address of record", [](auto&, auto& r) { r.aor = "sip:bob@127.0.0.1"; }, 1,
         "the snapshot belongs to another address of record"},
        {"a trunk", [](auto&, auto& r) { r.registrar.clear(); }, 11,
         "the account never registers, so there is no binding to restore"},
        {"trailing bytes", [](auto& s, auto&) { s.push_back(0); }, 1,
         "the snapshot is truncated or has trailing bytes"},
        {"not a snapshot", [](auto& s, auto&) { s.assign(s.size(), 'x'); }, 1, "not a registration snapshot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case works on a copy and a new account, so the good snapshot stays whole for the
        // next one.
        std::vector<std::uint8_t> bytes = snapshot;
        AccountRecord r;
        c.change(bytes, r);
        std::uint64_t other = 0;
        ASSERT_EQ(kelvor_account_add(later.handle, r.get(), &other), KELVOR_STATUS_OK) << last_error();
        EXPECT_EQ(kelvor_account_thaw(later.handle, other, bytes.data(), bytes.size(), 0, 30), c.status);
        EXPECT_EQ(last_error(), c.sentence);
        ASSERT_EQ(kelvor_account_registration_state(later.handle, other, &state), KELVOR_STATUS_OK);
        // A refused thaw must not leave the account looking restored.
        EXPECT_NE(state, KELVOR_REGISTRATION_STATE_RESTORED);
    }
}

// A snapshot the engine could not continue is dropped: the thaw is refused with
// one log line, the account stays as it was, and its REGISTER then goes out on a
// Call-ID of its own from CSeq 1 instead of failing for ever on the snapshot's.
TEST_F(FfiAccount, UnusableSnapshotIsDroppedAndTheAccountRegistersAfresh) {
    // The snapshot layout: magic, version 1, CSeq, lifetime, seconds left, Call-ID, address of record.
    auto snapshot = [](std::uint32_t cseq, std::uint32_t lifetime, const std::string& call_id,
                       const std::string& aor) {
        std::vector<std::uint8_t> b{'K', 'L', 'V', 'R', 0, 1};
        // Writes the low `bytes` bytes of `v`, highest first. A call with 5 and 4 appends 0, 0, 0,
        // 5, and the length 9000 in two bytes becomes 0x23, 0x28.
        auto put = [&](std::uint32_t v, int bytes) {
            for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
        };
        put(cseq, 4);
        put(lifetime, 4);
        put(3000, 4);
        // Both lengths have two bytes, so up to 65535 can be written. The longest text below,
        // 60,000 characters, therefore still has a correct length in front of it, and what is
        // wrong is its size and not the layout.
        put(static_cast<std::uint32_t>(call_id.size()), 2);
        b.insert(b.end(), call_id.begin(), call_id.end());
        put(static_cast<std::uint32_t>(aor.size()), 2);
        b.insert(b.end(), aor.begin(), aor.end());
        return b;
    };
    struct Case {
        const char* what;
        std::uint32_t cseq;
        std::uint32_t lifetime;
        std::string call_id;
        std::string aor;
    };
    const std::string aor = "sip:alice@127.0.0.1";
    // Each row spoils one value and keeps the others usable. The layout is intact in all of them,
    // so finding them out takes more than a look at the lengths.
    const Case cases[] = {
        {"a Call-ID of 9,000 characters", 5, 3600, std::string(9000, 'c'), aor},
        {"a Call-ID of 60,000 characters", 5, 3600, std::string(60000, 'c'), aor},
        {"an address of record of 20,000 bytes", 5, 3600, "c1", aor + ";x=" + std::string(20000, 'x')},
        {"CSeq 0", 0, 3600, "c1", aor},
        {"no lifetime asked for", 5, 0, "c1", aor},
    };
    // A C callback cannot carry state, so the object comes back through `user`. The message
    // arrives as pointer and length and is copied, as the lines are compared after the call has
    // returned.
    struct Log {
        std::vector<std::string> lines;
        static void take(const kelvor_log_record_t* r, void* user) {
            static_cast<Log*>(user)->lines.emplace_back(r->message, r->message_len);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Config fresh_config;
        Stack fresh(fresh_config);
        ASSERT_NE(fresh.handle, 0u);
        std::uint64_t account = 0;
        ASSERT_EQ(kelvor_account_add(fresh.handle, record.get(), &account), KELVOR_STATUS_OK) << last_error();
        Log log;
        // At the most talkative level used here the thaw must still produce exactly one line, so
        // the count is meaningful.
        ASSERT_EQ(kelvor_stack_log(fresh.handle, KELVOR_LOG_LEVEL_DEBUG, &Log::take, &log), KELVOR_STATUS_OK);
        const auto bytes = snapshot(c.cseq, c.lifetime, c.call_id, c.aor);
        EXPECT_EQ(kelvor_account_thaw(fresh.handle, account, bytes.data(), bytes.size(), 0, 10),
                  KELVOR_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(last_error(), "the snapshot is truncated or has trailing bytes");
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], "refused, InvalidArgument: the snapshot is truncated or has trailing bytes");
        // `log` is declared after `fresh` and destroyed before it. Logging is switched off so that
        // the stack cannot call into the dead object, and the lines of the registration below are
        // not gathered either.
        ASSERT_EQ(kelvor_stack_log(fresh.handle, KELVOR_LOG_LEVEL_OFF, nullptr, nullptr), KELVOR_STATUS_OK);
        std::uint32_t state = 99;
        ASSERT_EQ(kelvor_account_registration_state(fresh.handle, account, &state), KELVOR_STATUS_OK);
        EXPECT_EQ(state, KELVOR_REGISTRATION_STATE_IDLE);

        ASSERT_EQ(kelvor_account_register(fresh.handle, account, 20), KELVOR_STATUS_OK) << last_error();
        ASSERT_EQ(poll(fresh.handle, 20), KELVOR_STATUS_OK);
        const Taken reg = take_transmit(fresh.handle);
        ASSERT_TRUE(reg.bytes.starts_with("REGISTER ")) << reg.bytes.substr(0, 200);
        // The account counts from 1 and does not go on from the snapshot's 5. For the row with
        // CSeq 0 going on would give 1 as well, and there the Call-ID in the next line is what
        // tells the two apart.
        EXPECT_EQ(field_of(reg.bytes, "CSeq"), "1 REGISTER");
        EXPECT_NE(field_of(reg.bytes, "Call-ID"), c.call_id);
        // A Call-ID carried over from the first row would alone take 9,000 bytes, so this bound
        // also catches a snapshot's text turning up in another field.
        EXPECT_LT(reg.bytes.size(), 1300u);
        const std::string ok = answer(reg.bytes, "200 OK", "Contact: " + field_of(reg.bytes, "Contact") +
                                                               ";expires=3600\r\nExpires: 3600\r\n");
        // The registration is carried to its end, which shows that the refused snapshot does not
        // stop the account from being granted a binding.
        ASSERT_EQ(hand_in(fresh.handle, ok, registrar_at, 30), KELVOR_STATUS_OK) << last_error();
        ASSERT_EQ(poll(fresh.handle, 30), KELVOR_STATUS_OK);
        ASSERT_EQ(kelvor_account_registration_state(fresh.handle, account, &state), KELVOR_STATUS_OK);
        EXPECT_EQ(state, KELVOR_REGISTRATION_STATE_REGISTERED);
    }
}

// After remove every operation names something gone; a stack handle is no account.
TEST_F(FfiAccount, EveryOperationOnARemovedAccountIsRefusedAsStale) {
    const std::uint64_t account = add();
    registered(account, 1000);
    ASSERT_EQ(kelvor_account_remove(stack.handle, account), KELVOR_STATUS_OK) << last_error();
    // No de-registration leaves: the host unregisters first when it wants the binding gone.
    ASSERT_EQ(poll(stack.handle, 1100), KELVOR_STATUS_OK);
    // The account was registered when it was removed, so a stack that tidied up by itself would
    // have a message here.
    EXPECT_EQ(take_transmit(stack.handle).bytes, "");

    // Everything the operations take besides the account is put in good order here, so that the
    // handle is what gets refused. The exception is the four snapshot bytes, which restore
    // nothing; that the handle is named all the same shows it is checked before they are parsed.
    const std::string address = "127.0.0.1:5080";
    const std::string contact = "sip:alice@127.0.0.1";
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    std::uint32_t state = 0;
    std::uint32_t has = 0;
    std::uint64_t ms = 0;
    std::uint8_t buffer[256];
    std::size_t len = 0;
    // The handle is a parameter, so each operation can be tried on the removed account and then on
    // a handle of the wrong kind.
    struct Op {
        const char* name;
        std::function<std::uint32_t(std::uint64_t)> call;
    };
    const std::vector<Op> ops = {
        {"register", [&](std::uint64_t a) { return kelvor_account_register(stack.handle, a, 1200); }},
        {"unregister", [&](std::uint64_t a) { return kelvor_account_unregister(stack.handle, a, 1200); }},
        {"refresh", [&](std::uint64_t a) { return kelvor_account_refresh_binding(stack.handle, a, 1200); }},
        {"retarget",
         [&](std::uint64_t a) {
             return kelvor_account_retarget(stack.handle, a, address.data(), address.size(), 1200);
         }},
        {"rebind",
         [&](std::uint64_t a) {
             return kelvor_account_rebind(stack.handle, a, 0, address.data(), address.size(), contact.data(),
                                          contact.size(), 1200);
         }},
        {"remove", [&](std::uint64_t a) { return kelvor_account_remove(stack.handle, a); }},
        {"state", [&](std::uint64_t a) { return kelvor_account_registration_state(stack.handle, a, &state); }},
        {"freeze",
         [&](std::uint64_t a) { return kelvor_account_freeze(stack.handle, a, buffer, sizeof buffer, &len, 1200); }},
        {"thaw", [&](std::uint64_t a) { return kelvor_account_thaw(stack.handle, a, bytes, sizeof bytes, 0, 1200); }},
        {"time to ready", [&](std::uint64_t a) { return kelvor_account_time_to_ready(stack.handle, a, &has, &ms); }},
        {"token", [&](std::uint64_t a) { return kelvor_account_set_access_token(stack.handle, a, "abc", 3); }},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        // The two refusals differ: the removed account was once real and is stale, while the
        // stack's handle is alive but names something other than an account and is invalid.
        EXPECT_EQ(op.call(account), KELVOR_STATUS_STALE_HANDLE);
        EXPECT_EQ(last_error(), "what the handle named is gone");
        EXPECT_EQ(op.call(stack.handle), KELVOR_STATUS_INVALID_HANDLE);
        EXPECT_TRUE(last_error().starts_with("this handle names ")) << last_error();
    }
    // A new account gets a new handle; the old one stays stale.
    const std::uint64_t fresh = add();
    // If the number were used again, the old handle would quietly reach the new account. The line
    // after this one looks at it from the other side: the old handle still answers as stale
    // although a new account exists.
    EXPECT_NE(fresh, account);
    EXPECT_EQ(kelvor_account_registration_state(stack.handle, account, &state), KELVOR_STATUS_STALE_HANDLE);
    EXPECT_EQ(state_of(fresh), KELVOR_REGISTRATION_STATE_IDLE);
}

// Over TLS a Bearer challenge is answered with the account's token; once the token is
// cleared there is nothing to answer with.
TEST_F(FfiAccount, ABearerChallengeIsAnsweredWithTheTokenUntilItIsCleared) {
    const std::string local = "127.0.0.1:40007";
    std::uint32_t tls = 0;
    ASSERT_EQ(kelvor_stack_transport_bind(stack.handle, 1, KELVOR_TRANSPORT_TLS, local.data(), local.size(),
                                          registrar_at, std::strlen(registrar_at), 10, &tls),
              KELVOR_STATUS_OK)
        << last_error();
    // Puts the account on the TLS transport just bound. User and password are cleared below, which
    // leaves the token as the one thing it could answer with.
    record.c.transport = tls;
    record.auth_user.clear();
    record.auth_password.clear();
    const std::uint64_t account = add();
    const std::string token = "tok.en-1~ab/CD+==";
    ASSERT_EQ(kelvor_account_set_access_token(stack.handle, account, token.data(), token.size()), KELVOR_STATUS_OK);

    // Takes the REGISTER sent at `now`, answers it with a Bearer challenge a millisecond later and
    // returns what the stack sends next. It uses EXPECT throughout, because the ASSERT macros
    // return without a value and this lambda returns one. The answer goes in through the stream
    // call, as the account is on TLS.
    auto challenged = [&](std::uint64_t now) {
        Taken reg = next(now);
        EXPECT_TRUE(reg.bytes.starts_with("REGISTER ")) << reg.bytes;
        const std::string challenge =
            answer(reg.bytes, "401 Unauthorized", "WWW-Authenticate: Bearer realm=\"tokens.example.org\"\r\n");
        EXPECT_EQ(kelvor_stack_receive_stream(stack.handle, tls, reinterpret_cast<const std::uint8_t*>(challenge.data()),
                                              challenge.size(), now + 1),
                  KELVOR_STATUS_OK)
            << last_error();
        return next(now + 1);
    };
    ASSERT_EQ(kelvor_account_register(stack.handle, account, 20), KELVOR_STATUS_OK) << last_error();
    const Taken retry = challenged(20);
    // The whole field is compared, so the token, including its trailing padding, must go out
    // unchanged.
    EXPECT_EQ(field_of(retry.bytes, "Authorization"), "Bearer " + token) << retry.bytes;

    // Cleared: the account has no credentials left, and the next challenge goes unanswered.
    ASSERT_EQ(kelvor_account_set_access_token(stack.handle, account, nullptr, 0), KELVOR_STATUS_OK);
    // Unregistering makes the account send a REGISTER again, which is how a second challenge can
    // be put to it.
    ASSERT_EQ(kelvor_account_unregister(stack.handle, account, 8000), KELVOR_STATUS_OK) << last_error();
    const Taken after = challenged(8000);
    // An empty result passes as well as a message without the token, since either way the token
    // was not used.
    EXPECT_EQ(after.bytes.find("Bearer " + token), std::string::npos) << after.bytes;
    for (const Seen& s : config.events.seen) EXPECT_EQ(s.message.find("tok.en-1"), std::string::npos) << s.message;
}

// What the stack had queued for an account removed before the poll names the handle it had,
// now stale, and never a new one.
TEST_F(FfiAccount, EventsOfARemovedAccountNameItsStaleHandle) {
    // The removal comes before any poll, so what the registration had to tell is still waiting
    // when the account is gone.
    const std::uint64_t account = add();
    ASSERT_EQ(kelvor_account_register(stack.handle, account, 100), KELVOR_STATUS_OK);
    ASSERT_EQ(kelvor_account_remove(stack.handle, account), KELVOR_STATUS_OK);
    ASSERT_EQ(poll(stack.handle, 110), KELVOR_STATUS_OK);
    std::size_t named = 0;
    for (const Seen& s : config.events.seen) {
        if (s.account == account) ++named;
        // 0 is an event that names no account, and the removed handle is the one wanted. Any other
        // number would be a handle the host was never given.
        if (s.account == 0 || s.account == account) continue;
        std::uint32_t state = 0;
        // Does not end the test, so all wrong events are listed. The status in the message says
        // how the strange handle answers.
        ADD_FAILURE() << "event " << s.kind << " names account handle " << s.account << ", answering "
                      << kelvor_account_registration_state(stack.handle, s.account, &state);
    }
    // The number of events naming the account equals the number of registration changes. The next
    // line is needed with it, because 0 and 0 would be equal too.
    EXPECT_EQ(named, config.events.count(KELVOR_EVENT_KIND_REGISTRATION_CHANGED));
    EXPECT_GE(named, 1u);
    // The next run step has nothing left of it.
    config.events.seen.clear();
    // The list is emptied first, so what is counted after this poll is new.
    ASSERT_EQ(poll(stack.handle, 6000), KELVOR_STATUS_OK);
    EXPECT_EQ(config.events.count(KELVOR_EVENT_KIND_REGISTRATION_CHANGED), 0u);
}

TEST_F(FfiAccount, OutputPointersAndTokensAreCheckedBeforeAnyHandle) {
    std::uint32_t has = 0;
    std::uint64_t ms = 0;
    // Both handles are wrong in these calls, so INVALID_ARGUMENT in place of INVALID_HANDLE shows
    // that pointers and the token's text are checked before any lookup.
    EXPECT_EQ(kelvor_account_time_to_ready(0x999, 0x999, &has, nullptr), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "out_has_value or out_ms is null");
    EXPECT_EQ(kelvor_account_time_to_ready(0x999, 0x999, nullptr, &ms), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(kelvor_account_registration_state(0x999, 0x999, nullptr), KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "out_state is null");
    // A blank is the one thing wrong with it; the rest are letters, which the rule allows.
    const std::string blank = "abc def";
    EXPECT_EQ(kelvor_account_set_access_token(0x999, 0x999, blank.data(), blank.size()),
              KELVOR_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(),
              "token is not an access token: RFC 6750 section 2.1 allows letters, digits, - . _ ~ + / and trailing = "
              "padding");

    const std::uint64_t account = add();
    // Contains each of the punctuation marks the rule allows, with the padding at the end, so a
    // check that forgot one would refuse it.
    const std::string token = "eyJ0eXAi.Zm9v-YmFy_~+/==";
    EXPECT_EQ(kelvor_account_set_access_token(stack.handle, account, token.data(), token.size()), KELVOR_STATUS_OK)
        << last_error();
    // Null with length 0 clears the token, and that is a success and not a missing argument.
    EXPECT_EQ(kelvor_account_set_access_token(stack.handle, account, nullptr, 0), KELVOR_STATUS_OK) << last_error();
    record.auth_user.clear();
    record.auth_password.clear();
    // An account with no user or password may hold a token, and taking it away again is accepted
    // although it leaves the account with nothing to answer a challenge.
    const std::uint64_t bare = add();
    EXPECT_EQ(kelvor_account_set_access_token(stack.handle, bare, token.data(), token.size()), KELVOR_STATUS_OK);
    EXPECT_EQ(kelvor_account_set_access_token(stack.handle, bare, nullptr, 0), KELVOR_STATUS_OK);
}

// A password or token reaches the wire only as a digest or as the Bearer field: no event
// text, no last-error sentence and no other message carries it.
TEST_F(FfiAccount, SecretsAppearInNoSentenceEventStateTextOrDiagnostics) {
    // The text is unusual enough not to turn up by chance. The searches below use its first part
    // only, so a copy that was cut short is found as well.
    const std::string password = "Pw-7f3c-unique";
    record.auth_password = password;
    const std::uint64_t account = add();
    // `said` gathers what the library tells the host and `sent` what goes out on the wire. They
    // are checked apart at the end: both tokens and passwords are looked for in the first, the
    // password in the second.
    std::vector<std::string> said;
    std::vector<std::string> sent;
    ASSERT_EQ(kelvor_account_register(stack.handle, account, 100), KELVOR_STATUS_OK);
    Taken first = next(100);
    sent.push_back(first.bytes);
    hand_in(stack.handle,
            answer(first.bytes, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"ffi\", nonce=\"n\"\r\n"), registrar_at,
            110);
    Taken second = next(110);
    sent.push_back(second.bytes);
    // A wrong password: the registrar challenges again with a fresh nonce, then refuses.
    hand_in(stack.handle,
            answer(second.bytes, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"ffi\", nonce=\"m\"\r\n"),
            registrar_at, 120);
    // Refuses whatever the stack still sends and stops at the first poll that yields nothing. The
    // bound of 200 allows at most eight rounds, so an account that kept trying could not hold the
    // test up.
    for (std::uint64_t now = 120; now < 200; now += 10) {
        Taken t = next(now);
        if (t.status != KELVOR_STATUS_OK) break;
        sent.push_back(t.bytes);
        hand_in(stack.handle, answer(t.bytes, "403 Forbidden"), registrar_at, now + 1);
    }
    poll(stack.handle, 300);

    // Refusals that concern the secrets themselves.
    record.auth_password = password + "\t";
    // The next three calls are made to fail because of the secret itself, which is when a sentence
    // quoting the bad value would give it away.
    std::uint64_t none = 0;
    kelvor_account_add(stack.handle, record.get(), &none);
    said.push_back(last_error());
    record.auth_password = password;
    // The password is in order again and the user is missing, so this is the refusal about the
    // pair.
    record.auth_user.clear();
    kelvor_account_add(stack.handle, record.get(), &none);
    said.push_back(last_error());
    // The blank makes the token unacceptable, and the password stands at its beginning, so a
    // sentence that quoted the token would be caught by the same search.
    const std::string token = password + " x";
    kelvor_account_set_access_token(stack.handle, account, token.data(), token.size());
    said.push_back(last_error());

    // What the stack tells about itself, with a bearer token held as well.
    const std::string held_token = "Tk-9d2e-unique";
    // Held before the two reports are read, so they are written while the account has a password
    // and a token.
    ASSERT_EQ(kelvor_account_set_access_token(stack.handle, account, held_token.data(), held_token.size()),
              KELVOR_STATUS_OK)
        << last_error();
    // The two functions have the same signature and can be run through as pointers. The first call
    // asks for the size; its status is not checked because the second one's is.
    for (auto read : {kelvor_stack_state_text, kelvor_stack_diagnostics_json}) {
        std::size_t needed = 0;
        read(stack.handle, nullptr, 0, &needed);
        std::string text(needed, '\0');
        ASSERT_EQ(read(stack.handle, text.data(), text.size(), &needed), KELVOR_STATUS_OK) << last_error();
        said.push_back(text);
    }
    for (const std::string& s : said) {
        EXPECT_EQ(s.find("Pw-7f3c"), std::string::npos) << s;
        EXPECT_EQ(s.find("Tk-9d2e"), std::string::npos) << s;
    }
    for (const std::string& s : sent) EXPECT_EQ(s.find("Pw-7f3c"), std::string::npos) << s;
    // An empty list would let the loop below pass without having looked at anything.
    ASSERT_FALSE(config.events.seen.empty());
    for (const Seen& s : config.events.seen) {
        EXPECT_EQ(s.message.find("Pw-7f3c"), std::string::npos) << s.message;
        // The payload is searched as raw bytes, so text stored in any of its fields is found
        // whichever kind of event it is. A pointer inside it would not be followed.
        const auto* raw = reinterpret_cast<const char*>(&s.payload);
        EXPECT_EQ(std::string_view(raw, sizeof s.payload).find("Pw-7f3c"), std::string_view::npos);
    }
    std::uint32_t state = 0;
    ASSERT_EQ(kelvor_account_registration_state(stack.handle, account, &state), KELVOR_STATUS_OK);
    // After the refusals the account may have given up or be waiting to try again. Both are
    // accepted; what matters is that it was not registered, so the path with a wrong password was
    // really taken.
    EXPECT_TRUE(state == KELVOR_REGISTRATION_STATE_FAILED || state == KELVOR_REGISTRATION_STATE_RETRYING) << state;
}

}  // namespace
}  // namespace kelvor::ffi::test
