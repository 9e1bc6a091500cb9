// A downloaded company phonebook as the application reads it: JSON (the address book's own
// form or a list of objects), XML and CSV, and the reader picked by the answer's Content-Type
// and first character. Each gives at most its bound of entries, and every name it keeps is
// plain text, with no line breaks or other control characters.
//
// Input: byte 0 picks the reader (0-3: by Content-Type, one of four; 4 JSON; 5 XML; 6 and 7
// CSV, by the low three bits); the rest is the phonebook's text in UTF-8.
#include "main-window/remotephonebook.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool plain(const QString& text) {
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    static const QString kTypes[] = {QStringLiteral("application/json; charset=utf-8"), QStringLiteral("text/xml"),
                                     QStringLiteral("text/csv"), QString()};
    QList<LocalContact> got;
    switch (data[0] & 7) {
        case 4: got = remotephonebook::parseJSON(text); break;
        case 5: got = remotephonebook::parseXML(text); break;
        case 6:
        case 7: got = remotephonebook::parseCSV(text); break;
        default: got = remotephonebook::parse(text, kTypes[data[0] & 3]); break;
    }
    check(got.size() <= remotephonebook::kMaxEntries);
    for (const LocalContact& c : got) check(plain(c.name));
    return 0;
}
