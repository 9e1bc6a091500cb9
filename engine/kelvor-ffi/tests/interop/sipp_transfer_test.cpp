// An attended transfer through kelvor.h between two SIPp callees: the host calls the
// transferee, consults the target, and asks the transferee to replace the consultation.
// The transferee (SIPp) takes the REFER only when its Refer-To carries Replaces with both
// tags, and reports the transfer done; the host ends both calls.
#include <gtest/gtest.h>

#include <string>

#include "call_host.hpp"

namespace kelvor::ffi::test {
namespace sipp_transfer {

using namespace call_host;

TEST(FfiSippTransfer, AnAttendedTransferAsksTheTransfereeToReplaceTheConsultation) {
    if (!SippProcess::installed()) GTEST_SKIP() << SippProcess::kPath << " is not installed";
    Host host;
    ASSERT_TRUE(host.ready()) << last_error();
    const auto transferee_port = interop::free_udp_port();
    ASSERT_TRUE(transferee_port);
    std::string error;
    auto transferee = start_sipp({"-sf", scenario("uas_transferee_replaces.xml")}, *transferee_port, error);
    ASSERT_TRUE(transferee) << error;
    const auto target_port = interop::free_udp_port();
    ASSERT_TRUE(target_port);
    auto target = start_sipp({"-sf", scenario("uas_answers_media.xml")}, *target_port, error);
    ASSERT_TRUE(target) << error;

    AccountRecord alice;
    alice.contact = "sip:alice@127.0.0.1:" + std::to_string(host.port);
    alice.registrar_address = "127.0.0.1:" + std::to_string(*transferee_port);
    std::uint64_t account = 0;
    ASSERT_EQ(kelvor_account_add(host.h(), alice.get(), &account), KELVOR_STATUS_OK) << last_error();

    auto config = [](const std::string& to, const std::string* destination) {
        kelvor_call_config_t c{};
        c.size = sizeof c;
        c.target = to.data();
        c.target_len = to.size();
        c.sdp = reinterpret_cast<const std::uint8_t*>(kAnswerSdp.data());
        c.sdp_len = kAnswerSdp.size();
        if (destination) {
            c.destination = destination->data();
            c.destination_len = destination->size();
        }
        return c;
    };
    const std::string transferee_uri = "sip:sipp@127.0.0.1:" + std::to_string(*transferee_port);
    const kelvor_call_config_t first = config(transferee_uri, nullptr);
    std::uint64_t call = 0;
    ASSERT_EQ(kelvor_call_place(host.h(), account, &first, &call, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    auto confirmed = [&](std::uint64_t which) {
        for (const Seen& s : host.config.events.seen) {
            if (s.kind == KELVOR_EVENT_KIND_CALL_CONFIRMED && s.call == which) return true;
        }
        return false;
    };
    ASSERT_TRUE(host.run_until([&] { return confirmed(call); }, 10s)) << host.log;

    const std::string target_uri = "sip:target@127.0.0.1:" + std::to_string(*target_port);
    const std::string target_at = "127.0.0.1:" + std::to_string(*target_port);
    const kelvor_call_config_t second = config(target_uri, &target_at);
    std::uint64_t consultation = 0;
    ASSERT_EQ(kelvor_call_consult(host.h(), call, &second, &consultation, host.now_ms()), KELVOR_STATUS_OK)
        << last_error();
    ASSERT_TRUE(host.run_until([&] { return confirmed(consultation); }, 10s)) << host.log;

    ASSERT_EQ(kelvor_call_transfer_to(host.h(), call, consultation, host.now_ms()), KELVOR_STATUS_OK) << last_error();
    ASSERT_TRUE(host.run_until([&] { return host.last(KELVOR_EVENT_KIND_TRANSFER_DONE) != nullptr; }, 10s))
        << host.log << transferee->report();
    EXPECT_EQ(host.last(KELVOR_EVENT_KIND_TRANSFER_DONE)->payload.transfer.status_code, 200u);
    const auto refers = host.sent_starting("REFER ");
    ASSERT_FALSE(refers.empty());
    const std::string consultation_id = field_of(host.sent_starting("INVITE " + target_uri).front(), "Call-ID");
    EXPECT_NE(field_of(refers.back(), "Refer-To").find("Replaces=" + consultation_id), std::string::npos)
        << refers.back();

    for (std::uint64_t which : {call, consultation}) {
        const std::uint32_t status = kelvor_call_hangup(host.h(), which, host.now_ms());
        EXPECT_TRUE(status == KELVOR_STATUS_OK || status == KELVOR_STATUS_STALE_HANDLE) << last_error();
    }
    std::optional<int> transferee_exit;
    std::optional<int> target_exit;
    host.run_until(
        [&] {
            if (!transferee_exit) transferee_exit = transferee->poll_exit();
            if (!target_exit) target_exit = target->poll_exit();
            return transferee_exit && target_exit;
        },
        15s);
    if (!transferee_exit) transferee->kill_now();
    if (!target_exit) target->kill_now();
    ASSERT_TRUE(transferee_exit && target_exit) << host.log;
    EXPECT_EQ(*transferee_exit, 0) << "the transferee saw no Replaces\n" << host.log << transferee->report();
    EXPECT_EQ(*target_exit, 0) << host.log << target->report();
    EXPECT_EQ(host.config.events.count(KELVOR_EVENT_KIND_CALL_ENDED), 2u) << host.log;
}

}  // namespace sipp_transfer
}  // namespace kelvor::ffi::test
