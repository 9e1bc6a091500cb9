#pragma once
// The Contact each account last registered, kept in a file of the state folder so that the
// next run can withdraw a binding this one never took back: after a crash or a kill the
// registrar still holds it until it expires, and forks calls to a phone that is gone.
// Reads and writes block on the disk: call them off the main thread. Safe from any thread.
#include <QString>
#include <QUuid>

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class RegisteredContacts {
public:
    // The most accounts kept; the one noted longest ago goes first.
    static constexpr std::size_t maxAccounts = 32;

    // `file` empty keeps nothing.
    explicit RegisteredContacts(QString file) : file_(std::move(file)) {}
    // In the state folder.
    static QString defaultFile();

    // The Contact the account registered last, in this run or an earlier one.
    std::optional<QString> last(const QUuid& account);
    // The account has registered `contact`; written when it changed.
    void note(const QUuid& account, const QString& contact);
    // The account took its binding back.
    void forget(const QUuid& account);

private:
    void load();
    void save();

    const QString file_;
    std::mutex mutex_;
    bool loaded_ = false;
    std::vector<std::pair<QUuid, QString>> contacts_;  // oldest first
};
