#pragma once
// The readers of a downloaded company phonebook: JSON (the address book's own form, or a
// list of objects with a name and a number), XML (entries with a name and a number) and
// CSV (a header row naming the columns, then one entry a row). Each gives at most
// kMaxEntries entries.
#include "main-window/contactsmanager.hpp"

#include <QByteArray>
#include <QList>
#include <QString>

namespace remotephonebook {

inline constexpr qsizetype kMaxEntries = 20'000;
inline constexpr qint64 kMaxBytes = 8 * 1024 * 1024;

// Picks the reader by the answer's Content-Type and the text's first character.
QList<LocalContact> parse(const QString& text, const QString& contentType);
QList<LocalContact> parseJSON(const QString& text);
QList<LocalContact> parseXML(const QString& text);
QList<LocalContact> parseCSV(const QString& text);

}  // namespace remotephonebook
