#pragma once
// What a call config asks of a call's media, read once for placing, ringing and
// answering, and the call's catalog made from it.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "kelvor.h"
#include "kelvor-base/ip_addr.hpp"
#include "kelvor-ffi/status.hpp"
#include "kelvor-media/codec/codec.hpp"
#include "kelvor-ua/agent.hpp"

namespace kelvor::ffi {

inline constexpr std::size_t call_config_smallest = 152;

// The config's media choices; the texts view the caller's record, which lives for the call.
struct CallChoices {
    kelvor_call_config_t record{};
    std::optional<SocketAddr> media_address;
    std::optional<codec::SrtpPolicy> srtp;
    std::optional<codec::IceMode> ice;
    std::optional<codec::TrickleMode> ice_trickle;
    bool feedback = false;
    std::vector<std::string_view> codecs;
    std::optional<SocketAddr> text_address;
    bool focus = false;
};

struct StackState;

// Where a stack-described call's media socket may be: with an RTP range, an even port of
// it with the odd one above it inside.
Checked<> within_rtp_range(const StackState& state, const SocketAddr& media);

// The record read by its declared size, without its media choices.
Checked<kelvor_call_config_t> read_call_record(const kelvor_call_config_t* given);
// The media choices, in the order a placement checks them.
Checked<CallChoices> read_call_choices(const kelvor_call_config_t& record);

// `base` with the call's overrides; `own` tells whether any applied. A policy below the
// account's, or below the stack's when the account has none of its own, is refused.
Checked<codec::CodecCatalog> call_catalog(const codec::CodecCatalog& base, const CallChoices& choices,
                                          std::optional<codec::SrtpPolicy> account_policy,
                                          codec::SrtpPolicy stack_policy, bool& own);

// What placing, consulting and accepting a transfer share, read from the record: the
// destination and its transport, the forks setting and the header fields (the stack's
// User-Agent first).
Checked<ua::TransferOptions> transfer_options(const StackState& state, const kelvor_call_config_t& config);
// The outgoing call a record describes: target, the application's offer when the session is
// its own, redirects, the transfer options and focus.
Checked<ua::OutgoingCall> outgoing_call(const StackState& state, const CallChoices& choices);
// The new call's identity kept and its handle minted.
Checked<std::uint64_t> mint_call(StackState& state, ua::CallHandle placed);

}  // namespace kelvor::ffi
