// REFERs outside any call: the engine offers each as a referral event naming a handle of its
// call table; accepting places the referred call from here with a media socket of this
// stack's, refusing answers the REFER. The engine spends the referral's handle once settled.
#include "binding/calls/call.hpp"
#include "binding/statics/call_statics.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/events/event.hpp"
#include "binding/stack/stack.hpp"
#include "binding/stack/udp_socket.hpp"

namespace {

void mustBeAReferral(const KelvorEvent& referral) {
    if (referral.kind != KelvorEventKind::referral || referral.call == 0 || !referral.referralData ||
        referral.referralData->statusCode != 0) {
        throw KelvorError(KelvorStatus::invalidArgument,
                          "only a waiting referral's event is accepted or refused: a lapsed one is settled already");
    }
}

}  // namespace

std::shared_ptr<Kelvor::Call> KelvorStack::acceptReferral(const KelvorEvent& referral,
                                                          std::optional<std::string> mediaHostGiven,
                                                          std::uint16_t mediaPort) {
    mustBeAReferral(referral);
    auto owner = account(referral.account);
    const std::string host = mediaHost(mediaHostGiven, owner.get(), std::nullopt);
    auto media = openMediaSocket(host, mediaPort);
    try {
        (void)mapMediaSocket(*media);
        const std::string local = media->localAddress();
        auto c = Kelvor::sized<kelvor_call_config_t>();
        c.media_address = local.data();
        c.media_address_len = local.size();
        const std::uint64_t placed = placing([&] {
            return command([&] { return Kelvor::callAcceptTransfer(handle_, referral.call, c, {}, nowMs()); });
        });
        std::shared_ptr<Kelvor::Call> call;
        try {
            call = std::make_shared<Kelvor::Call>(*this, placed, std::move(media), std::nullopt, nullptr);
        } catch (...) {
            forgetCall(placed);
            throw;
        }
        registerPlacedCall(call);
        return call;
    } catch (...) {
        // Once the call holds the socket it is the call's to give back.
        if (media) giveBackMediaSocket(*media);
        throw;
    }
}

void KelvorStack::rejectReferral(const KelvorEvent& referral, std::uint32_t code) {
    mustBeAReferral(referral);
    command([&] { Kelvor::callRejectTransfer(handle_, referral.call, code, nowMs()); });
}
