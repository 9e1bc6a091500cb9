#pragma once
// Typed static calls on one account of a stack: the stack handle and the account handle
// first (accountAdd takes the stack only), then what the C function takes. Each is one C
// call through the C-call layer: the interface check, the call, the out-parameters on
// success and a thrown KelvorError otherwise. None of them retries.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "binding/c/c_interface.hpp"
#include "binding/c/text.hpp"

namespace Kelvor {

using Handle = std::uint64_t;

// The record's own headers and headers_len are replaced by `configHeaders`, lent for the call.
Handle accountAdd(Handle stack, const kelvor_account_config_t& config, std::span<const KelvorHeader> configHeaders);
void accountRegister(Handle stack, Handle account, std::uint64_t nowMs);
void accountUnregister(Handle stack, Handle account, std::uint64_t nowMs);
void accountRefreshBinding(Handle stack, Handle account, std::uint64_t nowMs);
std::uint32_t accountRegistrationState(Handle stack, Handle account);
void accountRemove(Handle stack, Handle account);
void accountSetAccessToken(Handle stack, Handle account, std::string_view token);
kelvor_pinned_certificate_t accountCheckCertificate(Handle stack, Handle account,
                                                    std::span<const std::uint8_t> certificate,
                                                    std::uint64_t unixSeconds);
// (announcement, call): the engine writes the call's handle instead when the call is here already.
std::pair<Handle, Handle> accountAnnounce(Handle stack, Handle account, std::string_view caller, std::uint64_t nowMs);
std::pair<Handle, Handle> accountAnnounceCall(Handle stack, Handle account, std::string_view caller,
                                              std::string_view callId, std::uint64_t nowMs);
std::pair<Handle, Handle> accountAnnounceAny(Handle stack, Handle account, std::string_view callId,
                                             std::uint64_t nowMs);
void accountRebind(Handle stack, Handle account, std::uint32_t transport, std::string_view remote,
                   std::string_view contact, std::uint64_t nowMs);
void accountRetarget(Handle stack, Handle account, std::string_view registrarAddress, std::uint64_t nowMs);
void accountLookedUp(Handle stack, Handle account, std::string_view name, std::uint32_t record, std::uint32_t answer,
                     std::string_view records, std::uint64_t nowMs);
Handle accountSubscribe(Handle stack, Handle account, const kelvor_subscribe_config_t& config, std::uint64_t nowMs);
void accountPublishPresence(Handle stack, Handle account, const kelvor_presence_t& presence, std::uint64_t nowMs);
void accountUnpublishPresence(Handle stack, Handle account, std::uint64_t nowMs);
Handle accountMessage(Handle stack, Handle account, std::string_view target, std::string_view contentType,
                      std::span<const std::uint8_t> body, std::uint64_t nowMs);
// The snapshot written into `buffer`; the length the engine reported.
std::size_t accountFreeze(Handle stack, Handle account, std::span<std::uint8_t> buffer, std::uint64_t nowMs);
void accountThaw(Handle stack, Handle account, std::span<const std::uint8_t> snapshot, std::uint64_t asleepMs,
                 std::uint64_t nowMs);
// (hasValue, ms) as the engine wrote them.
std::pair<std::uint32_t, std::uint64_t> accountTimeToReady(Handle stack, Handle account);
kelvor_push_echo_t accountPushEcho(Handle stack, Handle account);

}  // namespace Kelvor
