/*
 * Turns the text of a phone book, in JSON, XML or CSV, into a list of LocalContact. parse picks
 * the format from the content type and the first character, then hands the whole text to one of
 * three parsers. JSON is tried first as the address book's own form, which keeps its ids, and then
 * as looser objects. Those, like XML and CSV rows, go through entry, which makes the id. Each
 * parser stops at kMaxEntries, and unreadable input gives an empty or shorter list with no error
 * reported. No state is kept between calls.
 */
#include "main-window/remotephonebook.hpp"

#include "settings/models/networktext.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUuid>
#include <QXmlStreamReader>

namespace remotephonebook {
namespace {

// The id is random, so parsing the same text twice gives the same person two different ids.
LocalContact entry(const QString& name, const QString& number, std::optional<QString> company = std::nullopt) {
    LocalContact c;
    c.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    c.name = networktext::name(name);
    // The company and the number are shown where a name is missing: plain as a name is.
    if (company) c.company = networktext::name(*company);
    c.phoneNumbers = {networktext::plain(number)};
    return c;
}

// Strips spaces and tabs only, unlike QString::trimmed; line breaks at the ends stay.
QString trimBlanks(const QString& s) {
    qsizetype begin = 0, end = s.size();
    while (begin < end && (s[begin] == u' ' || s[begin] == u'\t')) ++begin;
    while (end > begin && (s[end - 1] == u' ' || s[end - 1] == u'\t')) --end;
    return s.mid(begin, end - begin);
}

// The address book's own form: every element an object with a text "id".
std::optional<QList<LocalContact>> ownForm(const QJsonArray& array) {
    QList<LocalContact> out;
    // One element that doesn't fit rejects the whole array, so the caller can read it again in the
    // looser form. An empty array fits and gives an empty list, not nullopt.
    for (const QJsonValue& v : array) {
        const QJsonObject o = v.toObject();
        if (!v.isObject() || !o.value("id").isString() || !o.value("name").isString() || !o.value("phoneNumbers").isArray() ||
            !o.value("emails").isArray())
            return std::nullopt;
        LocalContact c;
        c.id = o.value("id").toString();
        c.name = networktext::name(o.value("name").toString());
        if (o.value("company").isString()) c.company = networktext::name(o.value("company").toString());
        for (const QJsonValue& p : o.value("phoneNumbers").toArray()) {
            if (!p.isString()) return std::nullopt;
            c.phoneNumbers.push_back(networktext::plain(p.toString()));
        }
        for (const QJsonValue& e : o.value("emails").toArray()) {
            if (!e.isString()) return std::nullopt;
            c.emails.push_back(e.toString());
        }
        if (o.value("notes").isString()) c.notes = o.value("notes").toString();
        out.push_back(c);
        if (out.size() >= kMaxEntries) break;
    }
    return out;
}

}  // namespace

QList<LocalContact> parseJSON(const QString& text) {
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (!doc.isArray()) return {};
    const QJsonArray array = doc.array();
    if (auto own = ownForm(array)) return *own;
    QList<LocalContact> out;
    // Checked before any entry is made: a single string or number among the objects empties the
    // whole result.
    for (const QJsonValue& v : array)
        if (!v.isObject()) return {};
    for (const QJsonValue& v : array) {
        const QJsonObject o = v.toObject();
        // The first key that holds a string wins, even an empty one: with "phone" as "" and
        // "number" as "12" the result is "", and the entry is skipped. A number written without
        // quotes isn't a string and is passed over.
        const auto first = [&o](std::initializer_list<const char*> keys) {
            for (const char* k : keys)
                if (o.value(QLatin1String(k)).isString()) return o.value(QLatin1String(k)).toString();
            return QString();
        };
        const QString number = first({"phone", "Phone", "number"});
        if (number.isEmpty()) continue;
        std::optional<QString> company;
        if (o.value("company").isString()) company = o.value("company").toString();
        out.push_back(entry(first({"name", "Name"}), number, company));
        if (out.size() >= kMaxEntries) break;
    }
    return out;
}

QList<LocalContact> parseXML(const QString& text) {
    QList<LocalContact> out;
    QXmlStreamReader xml(text);
    QString element, name, phone;
    // atEnd also turns true on a parse error, so broken XML still yields the entries closed before
    // the break.
    while (!xml.atEnd() && out.size() < kMaxEntries) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartElement:
            element = xml.name().toString().toLower();
            break;
        case QXmlStreamReader::Characters:
            // Text in a CDATA section is left out. Other text is appended, as the reader may
            // deliver one element's text in several pieces.
            if (xml.isCDATA()) break;
            // Bounded like the whole answer: a text longer than a name or number is no entry's.
            if (element == QLatin1String("name") && name.size() < 4096) name += xml.text();
            else if ((element == QLatin1String("telephone") || element == QLatin1String("phone") ||
                      element == QLatin1String("number")) && phone.size() < 4096)
                phone += xml.text();
            break;
        case QXmlStreamReader::EndElement: {
            const QString ended = xml.name().toString().toLower();
            // The closing tag completes an entry. Both texts are cleared even when there was no
            // number, or a name would run into the next entry.
            if (ended == QLatin1String("directoryentry") || ended == QLatin1String("entry") || ended == QLatin1String("contact")) {
                const QString n = name.trimmed(), p = phone.trimmed();
                if (!p.isEmpty()) out.push_back(entry(n, p));
                name.clear();
                phone.clear();
            }
            // Without this, the white space after a closing tag would be added to the name or
            // number just read.
            element.clear();
            break;
        }
        default:
            break;
        }
    }
    return out;
}

QList<LocalContact> parseCSV(const QString& text) {
    // A CRLF pair splits twice and leaves an empty line between, which the blank test below drops.
    static const QRegularExpression breaks(QStringLiteral("[\\n\\r\\x{000B}\\x{000C}\\x{0085}\\x{2028}\\x{2029}]"));
    QStringList lines;
    for (const QString& line : text.split(breaks))
        if (!trimBlanks(line).isEmpty()) lines.push_back(line);
    // The first line is always taken as the header, so a list needs at least one more.
    if (lines.size() < 2) return {};
    const QChar separator = lines.first().contains(u';') ? u';' : u',';
    QStringList header;
    for (const QString& cell : lines.first().split(separator, Qt::SkipEmptyParts)) header.push_back(trimBlanks(cell).toLower());
    // The leftmost matching column wins, whatever the order of the names. For "Nume;Telefon;Firma"
    // the three lookups give 0, 1 and 2; with no known title, name and number fall back to columns
    // 0 and 1.
    const auto column = [&header](std::initializer_list<const char*> names) -> qsizetype {
        for (qsizetype i = 0; i < header.size(); ++i)
            for (const char* n : names)
                if (header[i] == QLatin1String(n)) return i;
        return -1;
    };
    qsizetype nameAt = column({"name", "nume"});
    if (nameAt < 0) nameAt = 0;
    qsizetype numberAt = column({"phone", "telefon", "number", "telephone"});
    if (numberAt < 0) numberAt = 1;
    const qsizetype companyAt = column({"company", "firma", "organization"});
    QList<LocalContact> out;
    for (qsizetype i = 1; i < lines.size() && out.size() < kMaxEntries; ++i) {
        QStringList fields = lines[i].split(separator);
        for (QString& f : fields) f = trimBlanks(f);
        // With name at 0 and number at 1, a row needs two fields or more. A missing company field
        // doesn't drop the row.
        if (fields.size() <= std::max(nameAt, numberAt) || fields[numberAt].isEmpty()) continue;
        std::optional<QString> company;
        if (companyAt >= 0 && companyAt < fields.size()) company = fields[companyAt];
        out.push_back(entry(fields[nameAt], fields[numberAt], company));
    }
    return out;
}

QList<LocalContact> parse(const QString& text, const QString& contentType) {
    const QString start = trimBlanks(text);
    // JSON is tested before XML, so a content type naming json decides even when the text starts
    // with "<".
    if (contentType.contains(QLatin1String("json")) || start.startsWith(u'[') || start.startsWith(u'{')) return parseJSON(text);
    if (contentType.contains(QLatin1String("xml")) || start.startsWith(u'<')) return parseXML(text);
    return parseCSV(text);
}

}  // namespace remotephonebook
