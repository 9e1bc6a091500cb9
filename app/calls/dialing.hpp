#pragma once
// What a destination the user typed, clicked or was handed becomes before an outgoing call
// is placed: the number the dial rules see and the SIP address the INVITE goes to. A
// destination that would dial nothing, or something other than what was written, is
// refused here, before any call exists.
#include <QString>

#include <expected>
#include <functional>

// Keeps, in order, each character that is a number (any Unicode number character), '+',
// '*' and '#'.
QString cleanDialledDigits(const QString& destination);

// Whether cleanDialledDigits keeps the character.
bool isDialChar(QChar c);

// The dialled number: a phone number is cleaned to its digits and passed through
// `applyDialRules`; a SIP address ("sip:user@host", "sips:...") or a "user@host" address is
// kept whole (as a "sip:" URI) and skips the rules, which only know numbers. Refused with
// the user-facing reason when nothing would be dialled, when a bare name would lose its
// letters, or when the address is malformed.
std::expected<QString, QString> dialledNumber(const QString& destination,
                                              const std::function<QString(const QString&)>& applyDialRules);

// Whether the text holds a control character or a line or paragraph separator (CR, LF and NUL
// among them): such a text would end a URI inside a header line.
bool holdsControlCharacters(const QString& text);

// "sip:" + user + "@" + host, for a number or an extension the user typed. Refused when the
// user text holds a control character or a line break, which would end the URI inside a
// header line, or when it or the host is empty.
std::expected<QString, QString> sipUserUri(const QString& user, const QString& host);

// The SIP URI the INVITE goes to: a dialled SIP address unchanged, else
// "sip:" + number + "@" + domain, followed by ":" + port unless the port is 5060.
// Refused when the result would name no user or no host, or the number holds control characters.
std::expected<QString, QString> callTargetUri(const QString& dialled, const QString& domain, int port);
