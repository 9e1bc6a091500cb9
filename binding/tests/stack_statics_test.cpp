// The stack-level statics over the fake engine: each makes exactly its own C call with its
// arguments in order and texts lent with their lengths, returns what the engine wrote, and
// throws the refusal without retrying.
#include <gtest/gtest.h>

#include "binding/c/constants.hpp"
#include "binding/statics/account_statics.hpp"
#include "binding/statics/stack_statics.hpp"
#include "fake_kelvor.hpp"

namespace {

using fake_kelvor::absent;
using fake_kelvor::Call;
using fake_kelvor::num;
using fake_kelvor::ptr;
using fake_kelvor::some;
using fake_kelvor::text;

// Clearing the fake before each test keeps one test's recorded calls out of the next one's counts.
struct StackStatics : ::testing::Test {
    void SetUp() override { fake_kelvor::reset(); }
};

// One static and the C call it must turn into. In expected, num, text and ptr give exact values,
// while some() marks a pointer that must be there but whose address cannot be known beforehand.
struct StaticRow {
    const char* what;
    std::function<void()> invoke;
    Call expected;
};

// Each row runs one static alone and compares the whole recorded call, so a missing, extra or
// swapped argument fails, and so does a static that reaches the wrong C function.
TEST_F(StackStatics, EachMakesItsOwnCallWithItsArgumentsInOrder) {
    // Static storage lets the captureless lambdas below use these buffers, and keeps them alive
    // while the rows run. The bytes are lent with their length and compared as the text "OPTIONS".
    static const std::uint8_t datagram[] = {'O', 'P', 'T', 'I', 'O', 'N', 'S'};
    // The span's length travels as the capacity: the whole array gives num(4) in the codec order
    // row, and its first two entries give num(2) in the suite order row.
    static std::array<std::uint32_t, 4> numbers{};
    // Shared by the rows that fill text. The capacity goes out as num(64), followed by a pointer
    // for the length the engine writes.
    static std::array<char, 64> address{};
    // Lent by reference and filled in place, so the two polls that take it have one out pointer
    // and return nothing.
    static kelvor_transmit_t transmit{};
    // The caller lends one record, yet the call carries two out pointers: the second receives the
    // value the static returns.
    static kelvor_media_packet_t farewell{};
    // The times run from 9001 to 9023 and differ from row to row, so a time passed in another
    // argument's place shows. Edge cases have rows of their own: an empty destination or address
    // list is lent as text of length 0, null callbacks and contexts go through as null pointers,
    // and the certificate check's true arrives as num(1).
    const StaticRow rows[] = {
        {"capabilities", [] { (void)Kelvor::capabilities(); }, {"kelvor_capabilities", {some()}}},
        {"codec count", [] { (void)Kelvor::codecCount(); }, {"kelvor_codec_count", {some()}}},
        {"codec at", [] { (void)Kelvor::codecAt(3); }, {"kelvor_codec_at", {num(3), some()}}},
        {"create", [] { (void)Kelvor::stackCreate(Kelvor::sized<kelvor_stack_config_t>()); },
         {"kelvor_stack_create", {some(), some()}}},
        {"destroy", [] { Kelvor::stackDestroy(41); }, {"kelvor_stack_destroy", {num(41)}}},
        {"settings", [] { (void)Kelvor::stackSettings(41); }, {"kelvor_stack_settings", {num(41), some()}}},
        {"codec order", [] { (void)Kelvor::stackCodecOrder(41, numbers); },
         {"kelvor_stack_codec_order", {num(41), some(), num(4), some()}}},
        {"suite order", [] { (void)Kelvor::stackSrtpSuiteOrder(41, std::span(numbers).first(2)); },
         {"kelvor_stack_srtp_suite_order", {num(41), some(), num(2), some()}}},
        {"cold start", [] { Kelvor::stackColdStart(41, 9001); }, {"kelvor_stack_cold_start", {num(41), num(9001)}}},
        {"poll", [] { (void)Kelvor::stackPoll(41, 9002); }, {"kelvor_stack_poll", {num(41), num(9002), some()}}},
        {"poll transmit", [] { Kelvor::stackPollTransmit(41, transmit); },
         {"kelvor_stack_poll_transmit", {num(41), some()}}},
        {"receive datagram",
         [] { Kelvor::stackReceiveDatagram(41, 0, datagram, "192.0.2.7:5060", "10.0.0.2:5062", 9003); },
         {"kelvor_stack_receive_datagram",
          {num(41), num(0), text("OPTIONS"), text("192.0.2.7:5060"), text("10.0.0.2:5062"), num(9003)}}},
        {"receive datagram with an empty destination",
         [] { Kelvor::stackReceiveDatagram(41, 65, {}, "192.0.2.7:5060", {}, 9004); },
         {"kelvor_stack_receive_datagram",
          {num(41), num(65), text(""), text("192.0.2.7:5060"), text(""), num(9004)}}},
        {"receive stream", [] { Kelvor::stackReceiveStream(41, 66, datagram, 9005); },
         {"kelvor_stack_receive_stream", {num(41), num(66), text("OPTIONS"), num(9005)}}},
        {"transport bind", [] { (void)Kelvor::stackTransportBind(41, 0, 3, "10.0.0.2:50000", "[2001:db8::1]:5061", 9006); },
         {"kelvor_stack_transport_bind",
          {num(41), num(0), num(3), text("10.0.0.2:50000"), text("[2001:db8::1]:5061"), num(9006), some()}}},
        {"transport failed", [] { Kelvor::stackTransportFailed(41, 67, 4, 9007); },
         {"kelvor_stack_transport_failed", {num(41), num(67), num(4), num(9007)}}},
        {"transport failed with detail",
         [] { Kelvor::stackTransportFailedWith(41, Kelvor::sized<kelvor_transport_failure_t>(), 9008); },
         {"kelvor_stack_transport_failed_with", {num(41), some(), num(9008)}}},
        {"stream opening", [] { Kelvor::stackStreamOpening(41, Kelvor::sized<kelvor_stream_opening_t>()); },
         {"kelvor_stack_stream_opening", {num(41), some()}}},
        {"stream closed", [] { Kelvor::stackStreamClosed(41, 68, 9009); },
         {"kelvor_stack_stream_closed", {num(41), num(68), num(9009)}}},
        {"screen", [] { Kelvor::stackScreen(41, nullptr, nullptr); },
         {"kelvor_stack_screen", {num(41), ptr(nullptr), ptr(nullptr)}}},
        {"invite limit", [] { Kelvor::stackInviteLimit(41, 2000, 10); },
         {"kelvor_stack_invite_limit", {num(41), num(2000), num(10)}}},
        {"message isup", [] { (void)Kelvor::messageIsup(datagram); },
         {"kelvor_message_isup", {text("OPTIONS"), some(), some()}}},
        {"isup read", [] { (void)Kelvor::isupRead(datagram); }, {"kelvor_isup_read", {text("OPTIONS"), some()}}},
        {"isup number", [] { (void)Kelvor::isupNumber(datagram, 7, address); },
         {"kelvor_isup_number", {text("OPTIONS"), num(7), some(), num(64), some()}}},
        {"advertised address", [] { (void)Kelvor::advertisedAddress("0.0.0.0:5060", "203.0.113.9:5060", address); },
         {"kelvor_advertised_address", {text("0.0.0.0:5060"), text("203.0.113.9:5060"), some(), num(64), some()}}},
        {"struct size", [] { (void)Kelvor::abiStructSize("kelvor_event_t"); },
         {"kelvor_abi_struct_size", {text("kelvor_event_t"), some()}}},
        {"versioned count", [] { (void)Kelvor::abiVersionedCount(); }, {"kelvor_abi_versioned_count", {some()}}},
        {"version", [] { (void)Kelvor::abiVersion(); }, {"kelvor_abi_version", {some()}}},
        {"version check", [] { Kelvor::abiCheck(1, 13); }, {"kelvor_abi_check", {num(1), num(13)}}},
        {"poll stun", [] { Kelvor::stackPollStun(41, transmit); }, {"kelvor_stack_poll_stun", {num(41), some()}}},
        {"poll farewell", [] { (void)Kelvor::stackPollFarewell(41, farewell); },
         {"kelvor_stack_poll_farewell", {num(41), some(), some()}}},
        {"receive stun", [] { Kelvor::stackReceiveStun(41, datagram, "192.0.2.7:3478", "10.0.0.2:40000", 9010); },
         {"kelvor_stack_receive_stun",
          {num(41), text("OPTIONS"), text("192.0.2.7:3478"), text("10.0.0.2:40000"), num(9010)}}},
        {"stun servers", [] { Kelvor::stackStunServers(41, "192.0.2.7:3478,192.0.2.8:3478", 9011); },
         {"kelvor_stack_stun_servers", {num(41), text("192.0.2.7:3478,192.0.2.8:3478"), num(9011)}}},
        {"nat map", [] { Kelvor::stackNatMap(41, "10.0.0.2:40000", 9012); },
         {"kelvor_stack_nat_map", {num(41), text("10.0.0.2:40000"), num(9012)}}},
        {"nat unmap", [] { Kelvor::stackNatUnmap(41, "10.0.0.2:40000", 9013); },
         {"kelvor_stack_nat_unmap", {num(41), text("10.0.0.2:40000"), num(9013)}}},
        {"turn connected", [] { Kelvor::stackTurnConnected(41, "10.0.0.2:40000", 9014); },
         {"kelvor_stack_turn_connected", {num(41), text("10.0.0.2:40000"), num(9014)}}},
        {"turn receive", [] { Kelvor::stackTurnReceive(41, "10.0.0.2:40000", datagram, 9015); },
         {"kelvor_stack_turn_receive", {num(41), text("10.0.0.2:40000"), text("OPTIONS"), num(9015)}}},
        {"turn closed", [] { Kelvor::stackTurnClosed(41, "10.0.0.2:40000", 9016); },
         {"kelvor_stack_turn_closed", {num(41), text("10.0.0.2:40000"), num(9016)}}},
        {"resolved", [] { Kelvor::stackResolved(41, 77, "192.0.2.9:5060,192.0.2.10:5060", 2); },
         {"kelvor_stack_resolved", {num(41), num(77), text("192.0.2.9:5060,192.0.2.10:5060"), num(2)}}},
        {"resolved to nothing", [] { Kelvor::stackResolved(41, 77, {}, 1); },
         {"kelvor_stack_resolved", {num(41), num(77), text(""), num(1)}}},
        {"unresolved", [] { Kelvor::stackUnresolved(41, 77); }, {"kelvor_stack_unresolved", {num(41), num(77)}}},
        {"log", [] { Kelvor::stackLog(41, 5, nullptr, nullptr); },
         {"kelvor_stack_log", {num(41), num(5), ptr(nullptr), ptr(nullptr)}}},
        {"message hook", [] { Kelvor::stackMessageHook(41, nullptr, nullptr); },
         {"kelvor_stack_message_hook", {num(41), ptr(nullptr), ptr(nullptr)}}},
        {"hooked message replace", [] { Kelvor::hookedMessageReplace(datagram); },
         {"kelvor_hooked_message_replace", {text("OPTIONS")}}},
        {"counters", [] { (void)Kelvor::stackCounters(41); }, {"kelvor_stack_counters", {num(41), some()}}},
        {"stir", [] { Kelvor::stackStir(41, Kelvor::sized<kelvor_stir_config_t>(), 9017); },
         {"kelvor_stack_stir", {num(41), some(), num(9017)}}},
        {"diagnostic trace", [] { Kelvor::stackDiagnosticTrace(41, 2); },
         {"kelvor_stack_diagnostic_trace", {num(41), num(2)}}},
        {"diagnostics json", [] { (void)Kelvor::stackDiagnosticsJson(41, address); },
         {"kelvor_stack_diagnostics_json", {num(41), some(), num(64), some()}}},
        {"state text", [] { (void)Kelvor::stackStateText(41, address); },
         {"kelvor_stack_state_text", {num(41), some(), num(64), some()}}},
        {"recording start", [] { Kelvor::stackRecordingStart(41, "before the switch"); },
         {"kelvor_stack_recording_start", {num(41), text("before the switch")}}},
        {"recording stop", [] { (void)Kelvor::stackRecordingStop(41, address); },
         {"kelvor_stack_recording_stop", {num(41), some(), num(64), some()}}},
        {"network test", [] { (void)Kelvor::stackNetworkTest(41, Kelvor::sized<kelvor_network_test_config_t>(), 9018); },
         {"kelvor_stack_network_test", {num(41), some(), num(9018), some()}}},
        {"rtp port reserve", [] { (void)Kelvor::stackRtpPortReserve(41); },
         {"kelvor_stack_rtp_port_reserve", {num(41), some()}}},
        {"rtp port release", [] { Kelvor::stackRtpPortRelease(41, 40002); },
         {"kelvor_stack_rtp_port_release", {num(41), num(40002)}}},
        {"announcement forget", [] { Kelvor::announcementForget(41, 88); },
         {"kelvor_announcement_forget", {num(41), num(88)}}},
        {"network changed",
         [] { (void)Kelvor::stackNetworkChanged(41, 1, "10.0.0.2", "eth0", 1, 2, "10.0.1.5", "wlan0", 0, 9019); },
         {"kelvor_stack_network_changed",
          {num(41), num(1), text("10.0.0.2"), text("eth0"), num(1), num(2), text("10.0.1.5"), text("wlan0"), num(0),
           num(9019), some()}}},
        {"suspending", [] { (void)Kelvor::stackSuspending(41, 9020); },
         {"kelvor_stack_suspending", {num(41), num(9020), some()}}},
        {"resumed", [] { Kelvor::stackResumed(41, 9021); }, {"kelvor_stack_resumed", {num(41), num(9021)}}},
        {"interface lost", [] { Kelvor::stackInterfaceLost(41, 9022); },
         {"kelvor_stack_interface_lost", {num(41), num(9022)}}},
        {"name resolution lost", [] { Kelvor::stackNameResolutionLost(41, 9023); },
         {"kelvor_stack_name_resolution_lost", {num(41), num(9023)}}},
        {"header count", [] { (void)Kelvor::messageHeaderCount(datagram, "Via"); },
         {"kelvor_message_header_count", {text("OPTIONS"), text("Via"), some()}}},
        {"header", [] { (void)Kelvor::messageHeader(datagram, "Via", 1); },
         {"kelvor_message_header", {text("OPTIONS"), text("Via"), num(1), some(), some()}}},
        {"header element count", [] { (void)Kelvor::messageHeaderElementCount(datagram, "Allow"); },
         {"kelvor_message_header_element_count", {text("OPTIONS"), text("Allow"), some()}}},
        {"header element", [] { (void)Kelvor::messageHeaderElement(datagram, "Allow", 3); },
         {"kelvor_message_header_element", {text("OPTIONS"), text("Allow"), num(3), some(), some()}}},
        {"certificate check domain", [] { (void)Kelvor::certificateCheckDomain(datagram, "pbx.example.com", 1, true); },
         {"kelvor_certificate_check_domain",
          {text("OPTIONS"), text("pbx.example.com"), num(1), num(1), some()}}},
    };
    for (const auto& row : rows) {
        // Calls are cleared before each row, since the count below must cover this row alone.
        fake_kelvor::reset();
        row.invoke();
        auto calls = fake_kelvor::calls();
        // The process's own interface check, when this row happened to be its first call.
        if (calls.size() > 1 && calls.front() == (Call{"kelvor_abi_check", {num(1), num(12)}})) calls.erase(calls.begin());
        // The version check row asks for 1 and 13, so its own call cannot be taken for the
        // process's check of 1 and 12 and dropped. The assertion is fatal because front() needs an
        // element.
        ASSERT_EQ(calls.size(), 1u) << row.what;
        EXPECT_EQ(calls.front(), row.expected) << row.what;
    }
}

// The handlers check what the statics hand to the engine and then write answers, so both
// directions of each out argument are covered.
TEST_F(StackStatics, ResultsComeBackAsTheEngineWroteThem) {
    // Records start sized and zeroed; numbers start at 0.
    fake_kelvor::on("kelvor_stack_settings", [](const Call& c) -> std::uint32_t {
        auto* out = c.out<kelvor_stack_settings_t>(1);
        // The record's own size must be set before the call, which is how the engine can tell how
        // much of it the caller knows. The remaining fields arrive as zero.
        EXPECT_EQ(out->size, sizeof(kelvor_stack_settings_t));
        EXPECT_EQ(out->max_dialogs, 0u);
        out->max_dialogs = 64;
        out->offer_dtmf = 2;  // handed back unconverted
        return 0;
    });
    fake_kelvor::on("kelvor_stack_create", [](const Call& c) -> std::uint32_t {
        // The out handle is set to the empty value beforehand, so an engine that writes nothing
        // would not leave a random number to be returned.
        EXPECT_EQ(*c.out<std::uint64_t>(1), Kelvor::handleNone);
        *c.out<std::uint64_t>(1) = 0x100000001;
        return 0;
    });
    fake_kelvor::on("kelvor_stack_codec_order", [](const Call& c) -> std::uint32_t {
        // Two codecs go into a buffer that the caller sizes at eight, and the count goes out
        // separately. The static must return that count and not the capacity.
        auto* out = c.out<std::uint32_t>(1);
        out[0] = 4;
        out[1] = 1;
        *c.out<std::size_t>(3) = 2;
        return 0;
    });
    fake_kelvor::on("kelvor_advertised_address", [](const Call& c) -> std::uint32_t {
        // Seventeen characters without a terminator: twelve for the address and five for ":5060".
        // The length written beside them is all that marks the end.
        std::memcpy(c.out<char>(2), "198.51.100.4:5060", 17);
        *c.out<std::size_t>(4) = 17;
        return 0;
    });
    fake_kelvor::on("kelvor_stack_transport_bind", [](const Call& c) -> std::uint32_t {
        *c.out<std::uint32_t>(6) = 70;
        return 0;
    });
    fake_kelvor::on("kelvor_codec_at", [](const Call& c) -> std::uint32_t {
        // Only this field is written; the rest of the record keeps what the static put there
        // before the call.
        c.out<kelvor_codec_info_t>(1)->clock_rate = 8000;
        return 0;
    });

    const auto settings = Kelvor::stackSettings(41);
    EXPECT_EQ(settings.max_dialogs, 64u);
    EXPECT_EQ(settings.offer_dtmf, 2u);
    // The handle needs more than 32 bits. Cut to 32, 0x100000001 would come back as 1.
    EXPECT_EQ(Kelvor::stackCreate(Kelvor::sized<kelvor_stack_config_t>()), 0x100000001u);
    std::array<std::uint32_t, 8> codecs{};
    EXPECT_EQ(Kelvor::stackCodecOrder(41, codecs), 2u);
    EXPECT_EQ(codecs[0], 4u);
    std::array<char, 64> address{};
    const auto length = Kelvor::advertisedAddress("0.0.0.0:5060", "203.0.113.9:5060", address);
    // The view is built from the returned length because the engine's text carries no terminator.
    EXPECT_EQ(std::string_view(address.data(), length), "198.51.100.4:5060");
    // The bind's result is a 32-bit number taken from the last argument, unlike the 64-bit handle
    // that creating a stack returns.
    EXPECT_EQ(Kelvor::stackTransportBind(41, 0, 2, "a:1", "b:2", 1), 70u);
    EXPECT_EQ(Kelvor::codecAt(0).clock_rate, 8000u);
}

// The same check for the account statics. Stack 41 comes first and account 7 second in each row
// but "add", where the account does not exist yet and its handle is an out argument.
TEST_F(StackStatics, EachAccountStaticMakesItsOwnCallWithBothHandlesFirst) {
    // Bytes serve here as a certificate, a message body and a snapshot; each time they must arrive
    // with length 3 and so compare equal to the text "DER".
    static const std::uint8_t bytes[] = {'D', 'E', 'R'};
    // Its 32 bytes show up as the capacity num(32) in the freeze row, between the buffer and the
    // out length.
    static std::array<std::uint8_t, 32> snapshot{};
    // Static so that the span of one header in the "add" row still points at a live object when
    // the row runs.
    static const KelvorHeader header{"X-Line", "2"};
    // Headers are no argument of their own in the "add" row: they travel inside the config record,
    // so only three arguments are expected. The announce rows carry two out handles before the
    // time, and "announce any" differs from "announce call" by having no target.
    const StaticRow rows[] = {
        {"add", [] { (void)Kelvor::accountAdd(41, Kelvor::sized<kelvor_account_config_t>(), std::span(&header, 1)); },
         {"kelvor_account_add", {num(41), some(), some()}}},
        {"register", [] { Kelvor::accountRegister(41, 7, 9100); },
         {"kelvor_account_register", {num(41), num(7), num(9100)}}},
        {"unregister", [] { Kelvor::accountUnregister(41, 7, 9101); },
         {"kelvor_account_unregister", {num(41), num(7), num(9101)}}},
        {"refresh binding", [] { Kelvor::accountRefreshBinding(41, 7, 9102); },
         {"kelvor_account_refresh_binding", {num(41), num(7), num(9102)}}},
        {"registration state", [] { (void)Kelvor::accountRegistrationState(41, 7); },
         {"kelvor_account_registration_state", {num(41), num(7), some()}}},
        {"remove", [] { Kelvor::accountRemove(41, 7); }, {"kelvor_account_remove", {num(41), num(7)}}},
        {"access token", [] { Kelvor::accountSetAccessToken(41, 7, "eyJ0"); },
         {"kelvor_account_set_access_token", {num(41), num(7), text("eyJ0")}}},
        {"check certificate", [] { (void)Kelvor::accountCheckCertificate(41, 7, bytes, 1700000000); },
         {"kelvor_account_check_certificate", {num(41), num(7), text("DER"), num(1700000000), some()}}},
        {"announce", [] { (void)Kelvor::accountAnnounce(41, 7, "sip:bob@example.com", 9103); },
         {"kelvor_account_announce", {num(41), num(7), text("sip:bob@example.com"), some(), some(), num(9103)}}},
        {"announce call", [] { (void)Kelvor::accountAnnounceCall(41, 7, "sip:bob@example.com", "c1", 9104); },
         {"kelvor_account_announce_call",
          {num(41), num(7), text("sip:bob@example.com"), text("c1"), some(), some(), num(9104)}}},
        {"announce any", [] { (void)Kelvor::accountAnnounceAny(41, 7, "c1", 9105); },
         {"kelvor_account_announce_any", {num(41), num(7), text("c1"), some(), some(), num(9105)}}},
        {"rebind", [] { Kelvor::accountRebind(41, 7, 65, "192.0.2.1:5060", "sip:300@10.0.0.2:5062", 9106); },
         {"kelvor_account_rebind",
          {num(41), num(7), num(65), text("192.0.2.1:5060"), text("sip:300@10.0.0.2:5062"), num(9106)}}},
        {"retarget", [] { Kelvor::accountRetarget(41, 7, "192.0.2.2:5060", 9107); },
         {"kelvor_account_retarget", {num(41), num(7), text("192.0.2.2:5060"), num(9107)}}},
        {"looked up", [] { Kelvor::accountLookedUp(41, 7, "_sip._udp.example.com", 33, 1, "10 1 5060 pbx", 9108); },
         {"kelvor_account_looked_up",
          {num(41), num(7), text("_sip._udp.example.com"), num(33), num(1), text("10 1 5060 pbx"), num(9108)}}},
        {"subscribe", [] { (void)Kelvor::accountSubscribe(41, 7, Kelvor::sized<kelvor_subscribe_config_t>(), 9109); },
         {"kelvor_account_subscribe", {num(41), num(7), some(), some(), num(9109)}}},
        {"publish presence", [] { Kelvor::accountPublishPresence(41, 7, Kelvor::sized<kelvor_presence_t>(), 9110); },
         {"kelvor_account_publish_presence", {num(41), num(7), some(), num(9110)}}},
        {"unpublish presence", [] { Kelvor::accountUnpublishPresence(41, 7, 9111); },
         {"kelvor_account_unpublish_presence", {num(41), num(7), num(9111)}}},
        {"message", [] { (void)Kelvor::accountMessage(41, 7, "sip:bob@example.com", "text/plain", bytes, 9112); },
         {"kelvor_account_message",
          {num(41), num(7), text("sip:bob@example.com"), text("text/plain"), text("DER"), some(), num(9112)}}},
        {"freeze", [] { (void)Kelvor::accountFreeze(41, 7, snapshot, 9113); },
         {"kelvor_account_freeze", {num(41), num(7), some(), num(32), some(), num(9113)}}},
        {"thaw", [] { Kelvor::accountThaw(41, 7, bytes, 60000, 9114); },
         {"kelvor_account_thaw", {num(41), num(7), text("DER"), num(60000), num(9114)}}},
        {"time to ready", [] { (void)Kelvor::accountTimeToReady(41, 7); },
         {"kelvor_account_time_to_ready", {num(41), num(7), some(), some()}}},
        {"push echo", [] { (void)Kelvor::accountPushEcho(41, 7); },
         {"kelvor_account_push_echo", {num(41), num(7), some()}}},
    };
    for (const auto& row : rows) {
        fake_kelvor::reset();
        row.invoke();
        auto calls = fake_kelvor::calls();
        // Matched by name alone, since no row in this table makes that call itself. The size is
        // tested first so that a lone call is left to be compared.
        if (calls.size() > 1 && calls.front().name == "kelvor_abi_check") calls.erase(calls.begin());
        ASSERT_EQ(calls.size(), 1u) << row.what;
        EXPECT_EQ(calls.front(), row.expected) << row.what;
    }
}

// Covers what the argument table cannot: what the config record holds while it is lent, and how
// two out values come back as one pair.
TEST_F(StackStatics, AnAccountsHeadersAreLentThroughTheCopyAndOutHandlesComeBack) {
    fake_kelvor::on("kelvor_account_add", [](const Call& c) -> std::uint32_t {
        // out() is used here to read a record the caller passed in, because it gives a typed
        // pointer to the argument.
        const auto* config = c.out<kelvor_account_config_t>(1);
        // The caller passed a blank config and a separate span of one header, so a length of 1
        // means the static joined the two before calling. This is checked inside the handler,
        // while the loan surely lasts.
        EXPECT_EQ(config->headers_len, 1u);
        // The name is read through its pointer and length, with no reliance on a terminator.
        EXPECT_EQ(std::string_view(config->headers[0].name, config->headers[0].name_len), "X-Line");
        *c.out<std::uint64_t>(2) = 0x200000003;
        return 0;
    });
    fake_kelvor::on("kelvor_account_announce_call", [](const Call& c) -> std::uint32_t {
        *c.out<std::uint64_t>(4) = 0;
        *c.out<std::uint64_t>(5) = 0x300000009;  // the call is here already
        return 0;
    });
    // The two out values differ in width, 32 bits for the first and 64 for the second, so each
    // must be written through its own type.
    fake_kelvor::on("kelvor_account_time_to_ready", [](const Call& c) -> std::uint32_t {
        *c.out<std::uint32_t>(2) = 1;
        *c.out<std::uint64_t>(3) = 1500;
        return 0;
    });
    fake_kelvor::on("kelvor_stack_resolved", [](const Call&) { return fake_kelvor::refuse(7, "no such dialog"); });
    const KelvorHeader header{"X-Line", "2"};
    // A handle above 32 bits must come back whole; cut short it would be 3.
    EXPECT_EQ(Kelvor::accountAdd(41, Kelvor::sized<kelvor_account_config_t>(), std::span(&header, 1)), 0x200000003u);
    // The pair keeps the order of the out arguments. A first handle of 0 is a valid answer and
    // must not be taken for a failure.
    EXPECT_EQ(Kelvor::accountAnnounceCall(41, 7, "sip:bob@example.com", "c1", 1),
              (std::pair<Kelvor::Handle, Kelvor::Handle>{0, 0x300000009}));
    EXPECT_EQ(Kelvor::accountTimeToReady(41, 7), (std::pair<std::uint32_t, std::uint64_t>{1, 1500}));
    // A static that returns nothing still has to turn a nonzero status into an exception, or its
    // caller would not hear of the refusal.
    EXPECT_THROW(Kelvor::stackResolved(41, 5, "192.0.2.9:5060", 1), KelvorError);
}

TEST_F(StackStatics, ARefusalIsThrownOnceAndNothingIsReturned) {
    // Writes the needed count and refuses, as an engine does when a buffer is too small. The
    // static has to report this, not grow a buffer the caller owns.
    fake_kelvor::on("kelvor_stack_codec_order", [](const Call& c) -> std::uint32_t {
        *c.out<std::size_t>(3) = 9;  // what the buffer would have needed
        return fake_kelvor::refuse(5, "the buffer holds 2 codecs and the stack offers 9");
    });
    std::array<std::uint32_t, 2> codecs{};
    // Caught by hand and not with EXPECT_THROW, since the status and the engine's own message both
    // matter. FAIL returns from the test and throws nothing, so the handler below cannot swallow
    // it.
    try {
        (void)Kelvor::stackCodecOrder(41, codecs);
        FAIL() << "no error";
    } catch (const KelvorError& e) {
        // Status 5 maps to bufferTooSmall, and the message must arrive as the engine worded it.
        EXPECT_EQ(e, KelvorError(KelvorStatus::bufferTooSmall, "the buffer holds 2 codecs and the stack offers 9"));
    }
    fake_kelvor::on("kelvor_stack_poll", [](const Call&) { return fake_kelvor::refuse(24, "behind"); });
    EXPECT_THROW((void)Kelvor::stackPoll(41, 1), KelvorError);
    // One call each: the needed count of 9 did not lead to a second try with more room, and
    // neither did the refused poll.
    EXPECT_EQ(fake_kelvor::count("kelvor_stack_codec_order"), 1u);
    EXPECT_EQ(fake_kelvor::count("kelvor_stack_poll"), 1u);
}

// Without the network layer these statics must still link and refuse by themselves, so a caller
// gets an error it can handle.
TEST_F(StackStatics, TheNetworkLayerIsNotInThisBuild) {
    std::array<char, 64> buffer{};
    const std::int16_t samples[160] = {};
    const auto& config = *reinterpret_cast<const kelvor_network_config_t*>(buffer.data());
    const std::pair<const char*, std::function<void()>> rows[] = {
        {"start", [&] { Kelvor::networkStart(41, config, 1); }},
        {"run", [] { Kelvor::networkRun(41, 1, 50); }},
        {"stop", [] { Kelvor::networkStop(41); }},
        {"locate", [&] { (void)Kelvor::networkLocate(config, "sip:example.com", 1, buffer); }},
        {"media open", [&] { (void)Kelvor::networkMediaOpen(41, buffer); }},
        {"media attach", [] { Kelvor::networkMediaAttach(41, "10.0.0.2:40000", 5, 6); }},
        {"media capture", [&] { Kelvor::networkMediaCapture(41, 6, 1, samples); }},
        {"media close", [] { Kelvor::networkMediaClose(41, "10.0.0.2:40000"); }},
    };
    for (const auto& [what, invoke] : rows) {
        // Each row has its own try block and uses ADD_FAILURE, so one static that does not throw
        // is reported and the others still run.
        try {
            invoke();
            ADD_FAILURE() << what << ": no error";
        } catch (const KelvorError& e) {
            // The status tells a caller that the function is missing from this build and that
            // trying again is of no use.
            EXPECT_EQ(e.status(), KelvorStatus::notSupported) << what;
            EXPECT_FALSE(e.message().empty()) << what;
        }
    }
    // The refusals come from the binding itself: not one of the eight reached the engine.
    EXPECT_TRUE(fake_kelvor::made().empty());
}

// ---- settings and counters -----------------------------------------------------------------

kelvor_stack_settings_t settingsRecord() {
    // Fields not set below stay zero, and a zero toggle reads as false; the first row of the
    // settings test relies on that for silenceSuppression.
    auto r = Kelvor::sized<kelvor_stack_settings_t>();
    r.transport = 1;
    r.retransmits = 1;
    r.timer_t1_ms = 500;
    r.timer_t2_ms = 4000;
    r.timer_t4_ms = 5000;
    r.codec_count = 7;
    r.frame_ms = 20;
    r.offer_dtmf = 1;
    r.offer_rtcp_mux = 1;
    r.media_stall_ms = 30000;
    r.registrar_keepalive_ms = 0;
    r.max_dialogs = 128;
    r.max_server_transactions = 512;
    r.diagnostic_decisions = 64;
    r.diagnostic_records = 256;
    // Both ends are nonzero and in order, which the reader needs to report a range; the rows below
    // break one of these conditions at a time.
    r.rtp_port_min = 16384;
    r.rtp_port_max = 32766;
    r.path_mtu = 1400;
    // Matches the two suites the settings test passes along. The test that reads from the engine
    // raises it to 3.
    r.srtp_suite_count = 2;
    return r;
}

// Each row changes a fresh record and asks a predicate about the result, so a row states only the
// fields it is about.
TEST(StackSettings, ToggleTransportAndPortRangeReading) {
    struct Row {
        const char* what;
        std::function<void(kelvor_stack_settings_t&)> change;
        std::function<bool(const KelvorSettings&)> holds;
    };
    // Toggles are on only at exactly 1, so 2 and 3 read false, while retransmits is true for any
    // nonzero value. A port range is missing when both ends are 0 or the lower is above the upper:
    // 30000 to 20000 gives none, but 0 to 20000 is kept. Transport 0 and an unknown 9 both give an
    // empty optional.
    const Row rows[] = {
        {"as reported",
         [](auto&) {},
         [](const KelvorSettings& s) {
             return s.transport == KelvorTransport::udp && s.retransmits && s.timerT2Ms == 4000 && s.codecCount == 7 &&
                    s.offerDtmf && s.offerRtcpMux && !s.silenceSuppression && s.maxServerTransactions == 512 &&
                    s.rtpPorts == KelvorPortRange{16384, 32766} && s.pathMtu == 1400;
         }},
        {"offer_dtmf off (2) reads false", [](auto& r) { r.offer_dtmf = 2; }, [](const KelvorSettings& s) { return !s.offerDtmf; }},
        {"a toggle of 3 reads false", [](auto& r) { r.referrals = 3; }, [](const KelvorSettings& s) { return !s.referrals; }},
        {"each toggle on reads true",
         [](auto& r) {
             r.silence_suppression = r.g729_annex_b = r.referrals = r.pseudonym_salted = r.diagnostic_trace =
                 r.system_echo_cancellation = 1;
         },
         [](const KelvorSettings& s) {
             return s.silenceSuppression && s.g729AnnexB && s.referrals && s.pseudonymSalted && s.diagnosticTrace &&
                    s.systemEchoCancellation;
         }},
        {"retransmits is any non-zero", [](auto& r) { r.retransmits = 2; }, [](const KelvorSettings& s) { return s.retransmits; }},
        {"no RTP range", [](auto& r) { r.rtp_port_min = r.rtp_port_max = 0; },
         [](const KelvorSettings& s) { return !s.rtpPorts; }},
        {"one end of the range set", [](auto& r) { r.rtp_port_min = 0, r.rtp_port_max = 20000; },
         [](const KelvorSettings& s) { return s.rtpPorts == KelvorPortRange{0, 20000}; }},
        {"a range upside down holds no port", [](auto& r) { r.rtp_port_min = 30000, r.rtp_port_max = 20000; },
         [](const KelvorSettings& s) { return !s.rtpPorts; }},
        {"transport 5 is wss", [](auto& r) { r.transport = 5; },
         [](const KelvorSettings& s) { return s.transport == KelvorTransport::wss; }},
        {"transport 0 is none", [](auto& r) { r.transport = 0; }, [](const KelvorSettings& s) { return !s.transport; }},
        {"an unknown transport is none", [](auto& r) { r.transport = 9; },
         [](const KelvorSettings& s) { return !s.transport; }},
    };
    // The suites come beside the record, not in it, and in order of preference: 6 then 1 must stay
    // in that order after conversion.
    const std::uint32_t suites[] = {6, 1};
    for (const auto& row : rows) {
        // Built anew for each row, so a change does not carry over into the next.
        auto record = settingsRecord();
        row.change(record);
        const auto settings = KelvorSettings::from(record, suites);
        EXPECT_TRUE(row.holds(settings)) << row.what;
        // Checked for every row, because no change to the record may disturb the suites.
        EXPECT_EQ(settings.srtpSuites, (std::vector{KelvorSrtpSuite::aeadAes128Gcm, KelvorSrtpSuite::aesCm80}));
    }
    // A number the binding does not know becomes unknown and keeps its place. Dropping it would
    // shorten the list and hide that the engine offers something more.
    const std::uint32_t newer[] = {7, 42};
    EXPECT_EQ(KelvorSettings::from(settingsRecord(), newer).srtpSuites,
              (std::vector{KelvorSrtpSuite::aeadAes256Gcm, KelvorSrtpSuite::unknown}));
}

// Reading takes two calls that depend on each other: the settings report how many suites there
// are, and the second call lends room for that many.
TEST_F(StackStatics, SettingsReadTheRecordAndTheSuiteOrderWithRoomForEverySuite) {
    fake_kelvor::on("kelvor_stack_settings", [](const Call& c) -> std::uint32_t {
        *c.out<kelvor_stack_settings_t>(1) = settingsRecord();
        // Raised above the 2 of the common record, so room for a fixed two suites would meet the
        // refusal below.
        c.out<kelvor_stack_settings_t>(1)->srtp_suite_count = 3;
        return 0;
    });
    fake_kelvor::on("kelvor_stack_srtp_suite_order", [](const Call& c) -> std::uint32_t {
        // Refusing less than three places makes a reader that ignores the reported count fail with
        // an exception.
        if (c.args[2].number < 3) return fake_kelvor::refuse(5, "too small");
        auto* out = c.out<std::uint32_t>(1);
        out[0] = 7, out[1] = 6, out[2] = 1;
        *c.out<std::size_t>(3) = 3;
        return 0;
    });
    const auto settings = KelvorSettings::read(41);
    EXPECT_EQ(settings.srtpSuites,
              (std::vector{KelvorSrtpSuite::aeadAes256Gcm, KelvorSrtpSuite::aeadAes128Gcm, KelvorSrtpSuite::aesCm80}));
    // The record passed here says 2 suites and the one the engine gave says 3, yet the results are
    // equal: the settings carry the list of suites and not the record's count.
    EXPECT_EQ(settings, KelvorSettings::from(settingsRecord(), std::array<std::uint32_t, 3>{7, 6, 1}));
    const auto made = fake_kelvor::made();
    // Exactly two calls, so the size was not found by trying and being refused. The assertion is
    // fatal because made[1] is read next.
    ASSERT_EQ(made.size(), 2u);
    // The capacity is exactly the reported 3, not a larger buffer of fixed size.
    EXPECT_EQ(made[1], (Call{"kelvor_stack_srtp_suite_order", {num(41), some(), num(3), some()}}));
}

// The engine's counters record in its field order; kelvor.h gives the real one.
struct CountersRecord {
    // The size comes first and 28 counters of 64 bits follow. Their order matters, because the
    // test below fills them by position.
    std::size_t size;
    std::uint64_t registrations_attempted, registrations_succeeded, registrations_failed_rejected,
        registrations_failed_bad_credentials, registrations_failed_unreachable, registrations_failed_redirected,
        calls_ended_local_hangup, calls_ended_remote_hangup, calls_ended_refused, calls_ended_cancelled,
        calls_ended_unreachable, calls_ended_fork_lost, calls_ended_abandoned, calls_ended_expired, media_gaps,
        jitter_buffer_events, stream_transport_wanted, active_calls, events_dropped, farewells_dropped,
        screened_refused_by_policy, screened_refused_by_rate, screened_refused_by_crowding,
        screened_refused_by_replaces, requests_retransmitted, responses_retransmitted, transactions_timed_out,
        requests_refused_at_limit;
};
// Eight bytes of size and 28 times 8 bytes of counters make 232, which holds where size_t has 64
// bits. A counter added or removed here stops the build until the numbers below are changed too.
static_assert(sizeof(CountersRecord) == 232);

// Gives every counter a value of its own and compares the result by position, so two fields
// swapped in the conversion are caught along with one left out.
TEST(StackCounters, EveryCounterLandsInItsOwnField) {
    CountersRecord record{};
    // Steps over the size field, so values[0] is registrations_attempted and values[27] is
    // requests_refused_at_limit.
    auto* values = reinterpret_cast<std::uint64_t*>(reinterpret_cast<char*>(&record) + sizeof(std::size_t));
    for (std::uint64_t i = 0; i < 28; ++i) values[i] = 100 + i;
    const auto counters = KelvorCounters::from(record);
    // Shows that the converted type holds 28 counters and no padding; without this the copy below
    // could leave bytes out or run past the array.
    static_assert(sizeof(KelvorCounters) == 28 * sizeof(std::uint64_t));
    std::array<std::uint64_t, 28> read{};
    std::memcpy(read.data(), &counters, sizeof counters);
    // Starting at 100 keeps a field that was left at zero from looking like a converted one.
    for (std::uint64_t i = 0; i < 28; ++i) EXPECT_EQ(read[i], 100 + i) << "counter " << i;
    // The loop proves only the order. These three tie names to positions at the start, inside and
    // at the end: active_calls has index 17 and so reads 117.
    EXPECT_EQ(counters.registrationsAttempted, 100u);
    EXPECT_EQ(counters.activeCalls, 117u);
    EXPECT_EQ(counters.requestsRefusedAtLimit, 127u);
    EXPECT_EQ(counters, KelvorCounters::from(record));
    // Changes active_calls alone, from 117 to 0, in the record already converted. The comparison
    // must notice a difference in a single field.
    values[17] = 0;
    EXPECT_NE(counters, KelvorCounters::from(record));
}

}  // namespace
