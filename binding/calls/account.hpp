#pragma once
// binding/calls/: what a stack's user works with: accounts and their registration (this
// header, with push registration), calls and their callers (call.hpp, identity.hpp),
// subscriptions, referrals (transfers) and the registration snapshots kept across a sleep.
//
// One SIP identity of a stack: registration, the Contact it advertises and its moves.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/c/enums.hpp"

class KelvorStack;
class KelvorSubscription;
struct Presence;
struct KelvorPushEcho;

// What an account's pinned-certificate check found: the certificate's validity dates in
// seconds since 1970 (0 when it could not be read that far) and where now stands to them.
struct PinnedCertificate {
    std::uint64_t notBefore = 0;
    std::uint64_t notAfter = 0;
    bool expired = false;
    bool notYetValid = false;
    friend bool operator==(const PinnedCertificate&, const PinnedCertificate&) = default;
};

namespace Kelvor {

class Account {
public:
    Account(KelvorStack& stack, std::uint64_t handle, std::string aor, std::string registrarAddress,
            std::optional<std::string> serverUri, std::optional<KelvorTransport> streamProtocol,
            std::optional<std::string> givenContact, std::string contact);

    KelvorStack& stack() const { return stack_; }
    std::uint64_t handle() const { return handle_; }
    const std::string& aor() const { return aor_; }
    std::string registrarAddress() const;
    std::string contact() const;
    bool wantsRegistration() const;
    std::string contactParameters() const;
    // The application gave the Contact; the host never changes it to follow a route.
    bool contactGiven() const { return givenContact_.has_value(); }

    // A final transportDown is not an error: the registration follows when the link is back.
    void registerBinding();
    void unregister();
    std::optional<KelvorRegistrationState> registrationState();
    // Sends a REGISTER refresh now, before the binding's own refresh is due.
    void refreshBinding();
    void remove();
    // The bearer token the account's requests carry from now on; none carries none.
    void setAccessToken(const std::optional<std::string>& token);
    // Checks a server's DER certificate against the account's pin at `unixSeconds` (absent:
    // the wall clock's now). None when the account pins nothing (the platform's checks
    // apply); a certificate the pin does not match is refused (certificateRefused).
    std::optional<PinnedCertificate> checkCertificate(std::span<const std::uint8_t> certificate,
                                                      std::optional<std::uint64_t> unixSeconds = std::nullopt);
    // How long until the account can take calls, as the engine sees it; none when it cannot say.
    std::optional<std::uint64_t> timeToReadyMs();
    // The stack learned where the server is: a new Contact at `at`, sent only when it changed.
    void reach(std::string_view at, std::string_view remote);
    // The local address changed to `local`; a given Contact has its host `previous`
    // replaced where it stands as the URI's whole host.
    void rebind(std::string_view local, std::optional<std::string> previous);
    // A Contact an earlier run registered and never took back: the next REGISTER withdraws it
    // before it binds this account's own.
    void withdraw(std::string_view contact);
    void located(std::string at);

    static std::string defaultContact(std::string_view aor, std::string_view bindAddress, std::string_view parameters);
    // `contact` with every occurrence of the host `previous` that stands as a whole host
    // (not part of a longer name or address) replaced by `host`.
    static std::string replaceHost(std::string_view contact, std::string_view previous, std::string_view host);

    // ---- subscriptions, presence and push (subscriptions.cpp)
    // `package` is sent exactly as written; an absent `accept` sends none (the package's
    // default body), 0 seconds asks for one hour, an absent `destination` sends where the
    // account registers.
    std::shared_ptr<KelvorSubscription> subscribe(const std::string& to, const std::string& package,
                                                  const std::optional<std::string>& accept,
                                                  std::uint32_t expiresSeconds,
                                                  const std::optional<std::string>& destination);
    std::shared_ptr<KelvorSubscription> watchPresence(const std::string& of, std::uint32_t expiresSeconds,
                                                      const std::optional<std::string>& destination);
    void publishPresence(const Presence& presence);
    void unpublishPresence();
    KelvorPushEcho pushEcho();
    // ---- the registration across a suspension (snapshots.cpp)
    // The engine's opaque note of the live registration; wrongState when there is none
    // worth writing down.
    std::vector<std::uint8_t> freeze();
    // Gives a note back after `asleepMs` of sleep; the engine decides what still holds.
    void thaw(std::span<const std::uint8_t> snapshot, std::uint64_t asleepMs);

    // ---- a push woke the host for a call (account_push.cpp)
    struct Announced {
        std::optional<std::uint64_t> announcement;
        std::optional<std::uint64_t> call;  // when the engine already holds the call
    };
    // Tells the engine an incoming call is expected, by caller, by Call-ID or both.
    Announced announce(const std::optional<std::string>& caller, const std::optional<std::string>& callId);

private:
    KelvorStack& stack_;
    const std::uint64_t handle_;
    const std::string aor_;
    const std::optional<std::string> serverUri_;
    const std::optional<KelvorTransport> streamProtocol_;
    const std::optional<std::string> givenContact_;
    mutable std::mutex state_;
    std::string registrarAddress_;
    std::string contact_;
    bool wantsRegistration_ = false;
};

}  // namespace Kelvor
