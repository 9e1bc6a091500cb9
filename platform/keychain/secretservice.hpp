#pragma once
// The desktop's Secret Service (GNOME Keyring, KWallet and the like), reached over the
// session D-Bus through QtKeychain. Each call waits for its answer, never longer than the
// timeout; once a call has gone unanswered, later calls answer at once that the service
// cannot be asked, until retry() or until another daemon serves the Secret Service's name.
// When one does, calls reach it over a fresh connection. It needs a Qt application object, as QtKeychain runs on
// Qt's event loop.
#include "keychain/keychain.hpp"

#include <QString>

#include <optional>

namespace platform::keychain {

class SecretServiceKeychain : public Keychain {
public:
    explicit SecretServiceKeychain(int timeoutMs = 3000);

    // Whether a session bus is there to ask at all (without one nothing is tried).
    static bool sessionBusPresent();

    ReadResult copyMatching(std::string_view service, std::string_view account) const override;
    std::int32_t add(std::string_view service, std::string_view account,
                     std::span<const std::uint8_t> value) override;
    std::int32_t remove(std::string_view service, std::string_view account) override;
    Backend backend() const override { return Backend::secretService; }
    // The session bus answers and a Secret Service is on it or can be started by it.
    bool reachable() const override;
    // Also forgets the connection to the service: the next call opens one with whoever serves
    // the Secret Service's name then.
    void retry() override;
    bool mayWait() const override { return true; }
    // The Secret Service's name gaining an owner, and its collections changing (a keyring
    // unlocked or locked).
    std::shared_ptr<void> watch(std::function<void()> changed) override;
    Trouble trouble() const override { return trouble_; }

private:
    void meetCurrentService() const;
    void noteService() const;
    // What a call's status means for trouble(): asked after the call, so that a service that
    // failed to start shows as one that is not running.
    std::int32_t noteTrouble(std::int32_t status) const;

    int timeoutMs_;
    mutable bool unanswered_ = false;
    mutable Trouble trouble_ = Trouble::none;
    // The unique bus name of the daemon the last call reached (empty: none served the name).
    mutable std::optional<QString> servedBy_;
};

}  // namespace platform::keychain
