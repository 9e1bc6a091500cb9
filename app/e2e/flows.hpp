#pragma once
// Steps a user takes that more than one end-to-end program needs.
#include <QString>

#include <cstdint>

class Application;

namespace talvane::e2e {

struct NewAccount {
    QString name, username, password, domain, port;
};

// Opens the settings window from the main window's gear, adds the account through the
// Accounts page's sheet and waits (at most `ms`) for its lamp to turn green. "" when it did,
// else what went wrong, in words.
QString addAccount(Application& app, const NewAccount& account, int ms = 15000);

// The lamp colour of the account row for `username` on the open Accounts page ("" if none).
QString lampOf(const QString& username);

// The sound card the application plays and records on when the machine has none of its own
// (the audio layer's virtual one, which it makes at launch); 0 on a machine with a real card.
std::uint32_t virtualCard();

}  // namespace talvane::e2e
