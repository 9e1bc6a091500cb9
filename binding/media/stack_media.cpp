// The stack's sending for a call's media: each packet the engine gives a call leaves from
// the socket its media uses.
#include "binding/c/c_interface.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/utf8_text.hpp"
#include "binding/calls/call.hpp"
#include "binding/media/media.hpp"
#include "binding/stack/stack.hpp"

void KelvorStack::sendCallPacket(std::uint64_t handle, std::uint32_t protocol, std::span<const std::uint8_t> payload,
                                 std::string_view destination, bool rtcp) {
    // A packet for a call the stack does not know is dropped.
    auto call = this->call(handle);
    if (!call) return;
    if (protocol == 2 || protocol == 3) {
        // Bytes for the TURN link of the call's media socket; none, and they are dropped.
        writeTurn(call->mediaAddress(), payload);
        return;
    }
    std::string to = kelvor_repaired_utf8(destination.data(), destination.size());
    auto media = call->media();
    if (to.empty()) {
        // No destination named: the far end the call's media last heard from, if any.
        auto remote = media ? media->remoteAddress() : std::nullopt;
        if (!remote) return;
        to = std::move(*remote);
    }
    if (media && rtcp) {
        media->sendRtcp(payload, to);
    } else if (media) {
        media->sendDatagram(payload, to);
    } else {
        call->sendFromMediaSocket(payload, to);
    }
}
