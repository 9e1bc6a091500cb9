#pragma once
// Texts a caller or a far end chose (From and asserted URIs, display names, reason phrases),
// turned into what the application shows and what its log may carry.
#include <QString>

// The user part of a SIP address: blanks and line breaks trimmed, one pair of enclosing
// angle brackets dropped, everything up to the first "sip:" (any case) and from the first
// '@' dropped, the remaining angle brackets removed. May be empty.
QString parseSIPUri(const QString& text);

// A caller text fit for display: trimmed, stripped of enclosing brackets and quotes; a short
// or bracketed text keeps only its digits and + * # when any are left; "Unknown" when
// nothing is left.
QString cleanCallerInfo(const QString& text);
