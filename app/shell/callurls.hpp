#pragma once
// What a URL handed to the application asks for: a number to dial (tel:, sip:, callto:), a
// provisioning link (talvane-phone://provision?token=...) or a command (talvane:verb/arg).
// Pure text work: nothing here acts.
#include <QString>

#include <variant>

namespace callurls {

struct Dial {
    QString number;  // empty when the URL had nothing dialable
};
struct Provision {
    QString token;  // empty when the link had no usable token
};
struct Command {
    QString verb;  // lower-cased; empty when none
    QString argument;
};
using Route = std::variant<Dial, Provision, Command>;

// Routes by prefix, case-sensitively: "tel:", "sip:", "callto:", "talvane-phone://", "talvane:".
// Anything else is a Dial with nothing dialable.
Route route(const QString& url);

// The scheme as logged: the text before the first ":" (all of it when none), lower-cased.
QString schemeForLog(const QString& url);

// The dialable characters of a text, in order: digits of any script (written as ASCII
// digits), "+", "*" and "#". A number sign without a digit value (a fraction, a Roman
// numeral) is dropped.
QString dialableNumber(const QString& text);

// Splits "talvane:" + rest into the verb (lower-cased) and its argument, as written.
Command parseCommand(const QString& url);

// The number a command's argument ("talvane:call/ARG", "talvane:transfer/ARG") dials: read as
// a tel: URL's number is, percent-escapes decoded and parameters cut before the dialable
// characters are picked. A number longer than kMaxCommandDigits is none: a question the user
// cannot read whole is no question.
inline constexpr qsizetype kMaxCommandDigits = 32;
QString commandNumber(const QString& argument);

// At most the first 8 characters of a token, for a log line; the rest never leaves here.
QString tokenPrefix(const QString& token);

// Command verbs that act on calls and so need the user's confirmation.
bool verbActs(const QString& verb);

}  // namespace callurls
