#pragma once
// Texts a caller or a far end chose (From and asserted URIs, display names, reason phrases),
// turned into what the application shows and what its log may carry.
#include <QString>

#include <cstdint>
#include <optional>

// The user part of a SIP address: blanks and line breaks trimmed, one pair of enclosing
// angle brackets dropped, everything up to the first "sip:" (any case) and from the first
// '@' dropped, the remaining angle brackets removed. May be empty.
QString parseSIPUri(const QString& text);

// A caller text fit for display: trimmed, stripped of brackets and quotes that enclose the
// whole text or stand unpaired at an end (a name's own "(Sales)" or "[HQ]" stays); a short
// or bracketed text keeps only its digits and + * # when any are left; "Unknown" when
// nothing is left.
QString cleanCallerInfo(const QString& text);

// Why an outgoing call that was never answered failed, from the last SIP status of its
// INVITE and the reason the engine gave: "404 Not Found", "486 Busy Here", "603 Decline"
// (the far end's phrase, or the usual one when it gave none), "no response — INVITE timed
// out" when nothing answered, or the engine's own text when the call could not be placed.
// None when the caller gave up (487 after a CANCEL, a local hang-up) or nothing failed.
std::optional<QString> callFailureText(std::uint32_t lastStatus, const QString& lastReason);

// A SIP status as the user reads it: the code and its usual phrase ("408 Request Timeout"),
// or the code alone when it has none here.
QString sipStatusText(std::uint32_t status);
