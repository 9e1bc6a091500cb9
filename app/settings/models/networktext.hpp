#pragma once
// Text that arrives from the network (the agent relay, the CRM systems) or from a file (names
// in the call history, the address book and the vCard folder) as the application keeps it:
// plain characters only, and bounded, so a peer or a file cannot fill memory or forge the
// look of a line with control or direction characters.
#include <QString>

namespace networktext {

// Longest text kept from one field of a peer's answer.
inline constexpr qsizetype kMaxFieldChars = 1024;

// Longest name kept from a peer (a caller's display name, who answered, a busy-lamp label):
// enough for any real name, short enough that no view is filled by one.
inline constexpr qsizetype kMaxNameChars = 64;

// One line of text: each run of line breaks and tabs (line feed, carriage return, vertical
// tab, form feed, next line, the line and paragraph separators U+2028 and U+2029) becomes one
// blank between the words on either side (none where a blank is there already, nor at the
// start or the end); other control and format characters
// (bidirectional overrides and isolates, zero-width marks) are dropped; the rest is cut to
// `maxChars` without splitting a surrogate pair.
QString plain(const QString& text, qsizetype maxChars = kMaxFieldChars);

// A name from a peer as it is kept: plain, blanks at its ends trimmed, at most kMaxNameChars.
QString name(const QString& text);

// Longest text shown from one message (the longest a messaging service sends).
inline constexpr qsizetype kMaxMessageChars = 65536;

// A text from outside that is read as a whole, such as a message, as it is shown: its line
// breaks (also carriage returns and the line and paragraph separators) become "\n" and tabs
// stay; every bidirectional embedding, override and isolate and their ends is shown as a
// visible mark ("[U+202E]"), so none can turn the text after it around; the direction marks
// (U+200E, U+200F, U+061C) and the joiners scripts and emoji need (U+200C, U+200D) stay; other
// control and format characters are dropped; cut at `maxChars` without splitting a pair.
QString message(const QString& text, qsizetype maxChars = kMaxMessageChars);

}  // namespace networktext
