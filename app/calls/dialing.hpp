#pragma once
// What a destination the user typed, clicked or was handed becomes before an outgoing call
// is placed: the number the dial rules see and the SIP address the INVITE goes to. A
// destination that would dial nothing, or something other than what was written, is
// refused here, before any call exists.
#include <QString>

#include <expected>
#include <functional>
#include <optional>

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
// The one reading of a target the user wrote as an address, for the dial field and the
// transfer panel alike: "sip:..." and "sips:..." as written, "user@server" as
// "sip:user@server"; none when the text is no address (a number or a name). Refused, with
// the written text quoted and the reason in the user's words ("'1002@@pbx': it names more
// than one server ..."), when it names no user, no server or more than one, a server that is
// no name or address, or a port that is no number from 1 to 65535.
std::optional<std::expected<QString, QString>> typedAddress(const QString& destination);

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

// The REFER target of a blind transfer to what the user typed: an address as typedAddress
// reads it; a number's digits (blanks and dashes dropped) or a name as "sip:" + it + "@" +
// domain, without a port. Refused in the user's words (starting "Cannot transfer to ") for a
// malformed address, a text with no digits and no letters, or a name with blanks or
// punctuation.
std::expected<QString, QString> transferTargetUri(const QString& to, const QString& domain);
