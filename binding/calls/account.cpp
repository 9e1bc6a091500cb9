/*
 * Drives one account's registration and keeps the Contact and registrar address the engine was
 * last given. Most engine calls run through stack_.command. When the network changes, reach and
 * rebind work out a new Contact, send it, and store it only after the command returns, so a failed
 * send leaves the old value in place. The mutex state_ guards the registrar address, the Contact
 * and the registration wish, and is not held during engine calls.
 */
#include "binding/calls/account.hpp"

#include <algorithm>
#include <ctime>

#include "binding/statics/account_statics.hpp"

#include "binding/c/c_interface.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"
#include "binding/c/text.hpp"
#include "binding/stack/udp_socket.hpp"

namespace Kelvor {
namespace {

// The characters that can continue a host name or IPv4 address. A colon is not among them, so a
// port ends the host.
bool hostCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '_';
}

}  // namespace

Account::Account(KelvorStack& stack, std::uint64_t handle, std::string aor, std::string registrarAddress,
                 std::optional<std::string> serverUri, std::optional<KelvorTransport> streamProtocol,
                 std::optional<std::string> givenContact, std::string contact)
    : stack_(stack),
      handle_(handle),
      aor_(std::move(aor)),
      serverUri_(std::move(serverUri)),
      streamProtocol_(streamProtocol),
      givenContact_(std::move(givenContact)),
      registrarAddress_(std::move(registrarAddress)),
      contact_(std::move(contact)) {}

std::string Account::registrarAddress() const {
    std::lock_guard lock(state_);
    return registrarAddress_;
}

std::string Account::contact() const {
    std::lock_guard lock(state_);
    return contact_;
}

bool Account::wantsRegistration() const {
    std::lock_guard lock(state_);
    return wantsRegistration_;
}

std::string Account::contactParameters() const {
    // The account's own stream protocol wins over the stack's: tcp on a TLS stack gives
    // ";transport=tcp". An absent protocol is read as udp, and both fall through to the stack's
    // signalling below.
    switch (streamProtocol_.value_or(KelvorTransport::udp)) {
        case KelvorTransport::tcp: return ";transport=tcp";
        case KelvorTransport::tls: return ";transport=tls";
        case KelvorTransport::ws: return ";transport=ws";
        case KelvorTransport::wss: return ";transport=wss";
        default: break;
    }
    switch (stack_.signalling()) {
        case KelvorTransport::tcp: return ";transport=tcp";
        case KelvorTransport::tls: return ";transport=tls";
        default: return "";
    }
}

void Account::registerBinding() {
    {
        // The wish is recorded before the engine is asked, so it stays true when the link is down
        // and the transportDown error below is swallowed.
        std::lock_guard lock(state_);
        wantsRegistration_ = true;
    }
    try {
        stack_.command([&] { call(kelvor_account_register, stack_.handle(), handle_, stack_.nowMs()); });
    } catch (const KelvorError& error) {
        if (error.status() != KelvorStatus::transportDown) throw;
    }
}

void Account::unregister() {
    {
        // Cleared first, so the account no longer wants registration even if the command throws.
        std::lock_guard lock(state_);
        wantsRegistration_ = false;
    }
    stack_.command([&] { call(kelvor_account_unregister, stack_.handle(), handle_, stack_.nowMs()); });
}

std::optional<KelvorRegistrationState> Account::registrationState() {
    const std::uint32_t raw = stack_.command([&] {
        std::uint32_t out = 0;
        call(kelvor_account_registration_state, stack_.handle(), handle_, &out);
        return out;
    });
    return kelvor_enum_case<KelvorRegistrationState>(raw);
}

void Account::refreshBinding() {
    stack_.command([&] { accountRefreshBinding(stack_.handle(), handle_, stack_.nowMs()); });
}

void Account::setAccessToken(const std::optional<std::string>& token) {
    // An absent token is passed as an empty text, so absent and empty mean the same here.
    stack_.command([&] { accountSetAccessToken(stack_.handle(), handle_, token.value_or(std::string())); });
}

std::optional<PinnedCertificate> Account::checkCertificate(std::span<const std::uint8_t> certificate,
                                                           std::optional<std::uint64_t> unixSeconds) {
    // std::time returns -1 on failure, which would become a huge unsigned number; the clamp turns
    // it into 0.
    const std::uint64_t at = unixSeconds.value_or(static_cast<std::uint64_t>(std::max<std::time_t>(std::time(nullptr), 0)));
    const auto record =
        stack_.command([&] { return accountCheckCertificate(stack_.handle(), handle_, certificate, at); });
    if (record.pinned == 0) return std::nullopt;
    return PinnedCertificate{record.not_before, record.not_after, record.expired != 0, record.not_yet_valid != 0};
}

std::optional<std::uint64_t> Account::timeToReadyMs() {
    const auto [hasValue, ms] = stack_.command([&] { return accountTimeToReady(stack_.handle(), handle_); });
    // The separate flag keeps a wait of 0 ms apart from no answer.
    if (hasValue == 0) return std::nullopt;
    return ms;
}

void Account::remove() {
    // If the engine refuses, the throw skips the next line and the stack keeps its entry for the
    // account.
    call(kelvor_account_remove, stack_.handle(), handle_);
    stack_.forgetAccount(handle_);
}

// givenContact_ is not consulted here, so a caller must check contactGiven() first to leave an
// application's Contact alone.
void Account::reach(std::string_view at, std::string_view remote) {
    const std::string next = defaultContact(aor_, at, contactParameters());
    if (next == contact()) return;
    stack_.command([&] {
        call(kelvor_account_rebind, stack_.handle(), handle_, 0u, lent(remote), remote.size(), lent(next), next.size(),
             stack_.nowMs());
    });
    std::lock_guard lock(state_);
    contact_ = next;
}

void Account::rebind(std::string_view local, std::optional<std::string> previous) {
    std::string next;
    // Three cases: a default Contact is rebuilt around the new address, a given one has only its
    // host swapped, and a given one with no known previous host is sent again unchanged. The swap
    // starts from the current contact(), not givenContact_, so that successive moves build on each
    // other.
    if (!givenContact_) {
        next = defaultContact(aor_, local, contactParameters());
    } else if (previous && !previous->empty()) {
        next = replaceHost(contact(), *previous, UDPSocket::parse(local).host);
    } else {
        next = contact();
    }
    stack_.command([&] {
        const std::string remote = registrarAddress();
        call(kelvor_account_rebind, stack_.handle(), handle_, 0u, lent(remote), remote.size(), lent(next), next.size(),
             stack_.nowMs());
    });
    std::lock_guard lock(state_);
    contact_ = next;
}

void Account::withdraw(std::string_view contact) {
    stack_.command([&] { call(kelvor_account_withdraw, stack_.handle(), handle_, lent(contact), contact.size()); });
}

// Only stores the address; the next rebind reads it as its remote.
void Account::located(std::string at) {
    std::lock_guard lock(state_);
    registrarAddress_ = std::move(at);
}

std::string Account::defaultContact(std::string_view aor, std::string_view bindAddress, std::string_view parameters) {
    const auto colon = aor.find(':');
    // With no scheme to split off, the text comes back as it is, without address or parameters.
    if (colon == std::string_view::npos) return std::string(aor);
    const std::string_view scheme = aor.substr(0, colon);
    const std::string_view rest = aor.substr(colon + 1);
    const auto at = rest.find('@');
    std::string out(scheme);
    out += ':';
    if (at != std::string_view::npos) {
        out += rest.substr(0, at);
        out += '@';
    }
    out += bindAddress;
    out += parameters;
    return out;
}

std::string Account::replaceHost(std::string_view contact, std::string_view previous, std::string_view host) {
    // An empty search text would match at the same position forever, and the loop below would not
    // end.
    if (previous.empty()) return std::string(contact);
    std::string out;
    std::size_t from = 0;
    for (;;) {
        const auto found = contact.find(previous, from);
        if (found == std::string_view::npos) break;
        const std::size_t end = found + previous.size();
        // Only a whole host: 10.0.0.1 stands in 10.0.0.12 and in a.10.0.0.1 without being one.
        const bool whole = (found == 0 || !hostCharacter(contact[found - 1])) &&
                           (end == contact.size() || !hostCharacter(contact[end]));
        out += contact.substr(from, found - from);
        out += whole ? host : previous;
        from = end;
    }
    out += contact.substr(from);
    return out;
}

}  // namespace Kelvor
