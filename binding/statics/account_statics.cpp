/*
 * Turns each account operation into one call of the matching C function and hands the result back
 * as a plain C++ value. Nothing is kept between calls: out-parameters are locals set before the
 * call, and since a refusal leaves as an exception, the return is reached on success alone. Views
 * travel as pointer and length and records by address, so the caller's memory has to last until
 * the function returns. Time comes in from the caller; no clock is read here.
 */
#include "binding/statics/account_statics.hpp"

#include <vector>

#include "binding/c/ccall.hpp"
#include "binding/c/constants.hpp"
#include "binding/c/text.hpp"

namespace Kelvor {
namespace {

// The shape stack, account and time, nothing out.
void accountAtTime(std::uint32_t (*function)(std::uint64_t, std::uint64_t, std::uint64_t), Handle stack,
                   Handle account, std::uint64_t nowMs) {
    // The typed function pointer admits C functions of exactly this shape; one that also takes a
    // text or an out-parameter does not compile here and goes through `call` on its own.
    call(function, stack, account, nowMs);
}

}  // namespace

Handle accountAdd(Handle stack, const kelvor_account_config_t& config, std::span<const KelvorHeader> configHeaders) {
    // The C header array is lent to this lambda, so the engine call has to happen inside it. The
    // handle the lambda returns comes back through withUnsafeArray as the result.
    return KelvorHeader::withUnsafeArray(configHeaders, [&](std::span<const kelvor_header_t> headers) {
        // The caller's record is const, so the header fields are set in a copy. The copy is
        // shallow: whatever the record points at still belongs to the caller.
        kelvor_account_config_t copy = config;
        copy.headers = headers.data();
        copy.headers_len = headers.size();
        Handle account = handleNone;
        call(kelvor_account_add, stack, &copy, &account);
        return account;
    });
}

void accountRegister(Handle stack, Handle account, std::uint64_t nowMs) {
    accountAtTime(kelvor_account_register, stack, account, nowMs);
}

void accountUnregister(Handle stack, Handle account, std::uint64_t nowMs) {
    accountAtTime(kelvor_account_unregister, stack, account, nowMs);
}

void accountRefreshBinding(Handle stack, Handle account, std::uint64_t nowMs) {
    accountAtTime(kelvor_account_refresh_binding, stack, account, nowMs);
}

std::uint32_t accountRegistrationState(Handle stack, Handle account) {
    std::uint32_t state = 0;
    call(kelvor_account_registration_state, stack, account, &state);
    // The engine's raw number, not mapped to an enum. A 0 is no sign of failure, because a failed
    // call throws before this line.
    return state;
}

void accountRemove(Handle stack, Handle account) { call(kelvor_account_remove, stack, account); }

void accountSetAccessToken(Handle stack, Handle account, std::string_view token) {
    // The length comes from the view, so a token cut out of a longer text goes over at its own
    // length and needs no terminator.
    call(kelvor_account_set_access_token, stack, account, lent(token), token.size());
}

// Time here is Unix seconds, not the milliseconds the other functions take; both are 64-bit
// numbers, so the compiler does not catch a mix-up.
kelvor_pinned_certificate_t accountCheckCertificate(Handle stack, Handle account,
                                                    std::span<const std::uint8_t> certificate,
                                                    std::uint64_t unixSeconds) {
    auto record = sized<kelvor_pinned_certificate_t>();
    call(kelvor_account_check_certificate, stack, account, lent(certificate), certificate.size(), unixSeconds,
         &record);
    return record;
}

std::pair<Handle, Handle> accountAnnounce(Handle stack, Handle account, std::string_view caller, std::uint64_t nowMs) {
    // Both start as handleNone, so a handle the engine leaves unwritten still reads as none: if it
    // writes just 7 into `arrived`, the caller gets {handleNone, 7}. The two pointers have one
    // type, so their order in the call must be kept by hand.
    Handle announcement = handleNone;
    Handle arrived = handleNone;
    call(kelvor_account_announce, stack, account, lent(caller), caller.size(), &announcement, &arrived, nowMs);
    return {announcement, arrived};
}

std::pair<Handle, Handle> accountAnnounceCall(Handle stack, Handle account, std::string_view caller,
                                              std::string_view callId, std::uint64_t nowMs) {
    Handle announcement = handleNone;
    Handle arrived = handleNone;
    call(kelvor_account_announce_call, stack, account, lent(caller), caller.size(), lent(callId), callId.size(),
         &announcement, &arrived, nowMs);
    return {announcement, arrived};
}

std::pair<Handle, Handle> accountAnnounceAny(Handle stack, Handle account, std::string_view callId,
                                             std::uint64_t nowMs) {
    Handle announcement = handleNone;
    Handle arrived = handleNone;
    call(kelvor_account_announce_any, stack, account, lent(callId), callId.size(), &announcement, &arrived, nowMs);
    return {announcement, arrived};
}

void accountRebind(Handle stack, Handle account, std::uint32_t transport, std::string_view remote,
                   std::string_view contact, std::uint64_t nowMs) {
    // `remote` goes before `contact`; both are pointer and length, and swapped they would still
    // compile.
    call(kelvor_account_rebind, stack, account, transport, lent(remote), remote.size(), lent(contact), contact.size(),
         nowMs);
}

void accountRetarget(Handle stack, Handle account, std::string_view registrarAddress, std::uint64_t nowMs) {
    call(kelvor_account_retarget, stack, account, lent(registrarAddress), registrarAddress.size(), nowMs);
}

void accountLookedUp(Handle stack, Handle account, std::string_view name, std::uint32_t record, std::uint32_t answer,
                     std::string_view records, std::uint64_t nowMs) {
    // `record` and `answer` are neighbouring 32-bit numbers, passed on unchecked in this order.
    call(kelvor_account_looked_up, stack, account, lent(name), name.size(), record, answer, lent(records),
         records.size(), nowMs);
}

Handle accountSubscribe(Handle stack, Handle account, const kelvor_subscribe_config_t& config, std::uint64_t nowMs) {
    const kelvor_subscribe_config_t copy = config;
    Handle subscription = handleNone;
    call(kelvor_account_subscribe, stack, account, &copy, &subscription, nowMs);
    return subscription;
}

void accountPublishPresence(Handle stack, Handle account, const kelvor_presence_t& presence, std::uint64_t nowMs) {
    const kelvor_presence_t copy = presence;
    call(kelvor_account_publish_presence, stack, account, &copy, nowMs);
}

void accountUnpublishPresence(Handle stack, Handle account, std::uint64_t nowMs) {
    accountAtTime(kelvor_account_unpublish_presence, stack, account, nowMs);
}

Handle accountMessage(Handle stack, Handle account, std::string_view target, std::string_view contentType,
                      std::span<const std::uint8_t> body, std::uint64_t nowMs) {
    Handle message = handleNone;
    call(kelvor_account_message, stack, account, lent(target), target.size(), lent(contentType), contentType.size(),
         lent(body), body.size(), &message, nowMs);
    return message;
}

std::size_t accountFreeze(Handle stack, Handle account, std::span<std::uint8_t> buffer, std::uint64_t nowMs) {
    std::size_t length = 0;
    // The reported length is returned as it is, not compared with buffer.size().
    call(kelvor_account_freeze, stack, account, buffer.data(), buffer.size(), &length, nowMs);
    return length;
}

void accountThaw(Handle stack, Handle account, std::span<const std::uint8_t> snapshot, std::uint64_t asleepMs,
                 std::uint64_t nowMs) {
    // `asleepMs` is a duration and `nowMs` a point in time, yet they share a type; the duration
    // goes first.
    call(kelvor_account_thaw, stack, account, lent(snapshot), snapshot.size(), asleepMs, nowMs);
}

// Look at the first number before the second: an `ms` of 0 alone does not tell a wait of zero from
// no value.
std::pair<std::uint32_t, std::uint64_t> accountTimeToReady(Handle stack, Handle account) {
    std::uint32_t hasValue = 0;
    std::uint64_t ms = 0;
    call(kelvor_account_time_to_ready, stack, account, &hasValue, &ms);
    return {hasValue, ms};
}

kelvor_push_echo_t accountPushEcho(Handle stack, Handle account) {
    auto record = sized<kelvor_push_echo_t>();
    call(kelvor_account_push_echo, stack, account, &record);
    return record;
}

}  // namespace Kelvor
