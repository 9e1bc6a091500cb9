#include "settings/models/json.hpp"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QTimeZone>

#include <climits>
#include <cmath>
#include <limits>

namespace json {
namespace {
// 2001-01-01 00:00:00 UTC in Unix seconds.
constexpr qint64 kReferenceEpoch = 978307200;
}

QString uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

std::optional<QUuid> uuidFromText(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral(
        "^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    if (!pattern.match(text).hasMatch()) return std::nullopt;
    return QUuid::fromString(text);
}

double referenceSeconds(const QDateTime& when) {
    return static_cast<double>(when.toMSecsSinceEpoch() - kReferenceEpoch * 1000) / 1000.0;
}

QDateTime fromReferenceSeconds(double seconds) {
    const double ms = std::round(seconds * 1000.0) + static_cast<double>(kReferenceEpoch) * 1000.0;
    // A stored number past what a 64-bit millisecond count holds (or not a number at all)
    // is no date: converting it would be undefined.
    if (!(ms > -9.2e18 && ms < 9.2e18)) return QDateTime();
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms), Qt::UTC);
}

std::optional<qint64> integerValue(const QJsonValue& v) {
    if (!v.isDouble()) return std::nullopt;
    bool exact = true;
    const qint64 i = v.toInteger(LLONG_MIN);
    if (i == LLONG_MIN) exact = v.toDouble() == static_cast<double>(LLONG_MIN);
    if (!exact) return std::nullopt;
    return i;
}

void setError(QString* error, const QString& text) {
    if (error) *error = text;
}

// ---- Lenient ----

QString Lenient::string(const char* key, const QString& fallback) const {
    const QJsonValue v = o_.value(QLatin1String(key));
    if (!v.isString()) return mistyped(key, v), fallback;
    return v.toString();
}

bool Lenient::boolean(const char* key, bool fallback) const {
    const QJsonValue v = o_.value(QLatin1String(key));
    if (!v.isBool()) return mistyped(key, v), fallback;
    return v.toBool();
}

int Lenient::integer(const char* key, int fallback) const {
    return optInteger(key).value_or(fallback);
}

double Lenient::number(const char* key, double fallback) const {
    return optNumber(key).value_or(fallback);
}

QStringList Lenient::stringList(const char* key, const QStringList& fallback) const {
    const QJsonValue v = o_.value(QLatin1String(key));
    if (!v.isArray()) return mistyped(key, v), fallback;
    QStringList out;
    for (const QJsonValue& item : v.toArray()) {
        if (!item.isString()) return markUnreadable(key), fallback;
        out.push_back(item.toString());
    }
    return out;
}

std::optional<QString> Lenient::optString(const char* key) const {
    const QJsonValue v = o_.value(QLatin1String(key));
    if (!v.isString()) return mistyped(key, v), std::nullopt;
    return v.toString();
}

std::optional<double> Lenient::optNumber(const char* key) const {
    const QJsonValue v = o_.value(QLatin1String(key));
    if (!v.isDouble()) return mistyped(key, v), std::nullopt;
    return v.toDouble();
}

std::optional<int> Lenient::optInteger(const char* key) const {
    const QJsonValue v = o_.value(QLatin1String(key));
    const auto i = integerValue(v);
    if (!i || *i < INT_MIN || *i > INT_MAX) return mistyped(key, v), std::nullopt;
    return static_cast<int>(*i);
}

// ---- Strict ----

void Strict::fail(const char* key, const QString& why) {
    if (!ok_) return;
    ok_ = false;
    error_ = QStringLiteral("key '") + QLatin1String(key) + QStringLiteral("': ") + why;
}

QJsonValue Strict::required(const char* key) {
    const QJsonValue v = o_.value(QLatin1String(key));
    if (v.isUndefined()) fail(key, QStringLiteral("no value associated with key"));
    else if (v.isNull()) fail(key, QStringLiteral("expected a value but found null"));
    return v;
}

QString Strict::string(const char* key) {
    const QJsonValue v = required(key);
    if (!ok_) return {};
    if (!v.isString()) fail(key, QStringLiteral("expected a string"));
    return v.toString();
}

bool Strict::boolean(const char* key) {
    const QJsonValue v = required(key);
    if (!ok_) return false;
    if (!v.isBool()) fail(key, QStringLiteral("expected a Boolean"));
    return v.toBool();
}

qint64 Strict::integer(const char* key) {
    const QJsonValue v = required(key);
    if (!ok_) return 0;
    const auto i = integerValue(v);
    if (!i) fail(key, QStringLiteral("expected a whole number"));
    return i.value_or(0);
}

double Strict::number(const char* key) {
    const QJsonValue v = required(key);
    if (!ok_) return 0;
    if (!v.isDouble()) fail(key, QStringLiteral("expected a number"));
    return v.toDouble();
}

QUuid Strict::uuid(const char* key) {
    const QString text = string(key);
    if (!ok_) return {};
    const auto id = uuidFromText(text);
    if (!id) fail(key, QStringLiteral("attempted to decode UUID from invalid UUID string"));
    return id.value_or(QUuid());
}

std::optional<QString> Strict::optString(const char* key) {
    const QJsonValue v = o_.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    if (!v.isString()) {
        fail(key, QStringLiteral("expected a string"));
        return std::nullopt;
    }
    return v.toString();
}

std::optional<bool> Strict::optBool(const char* key) {
    const QJsonValue v = o_.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    if (!v.isBool()) {
        fail(key, QStringLiteral("expected a Boolean"));
        return std::nullopt;
    }
    return v.toBool();
}

std::optional<qint64> Strict::optInteger(const char* key) {
    const QJsonValue v = o_.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    const auto i = integerValue(v);
    if (!i) fail(key, QStringLiteral("expected a whole number"));
    return i;
}

std::optional<QUuid> Strict::optUuid(const char* key) {
    const auto text = optString(key);
    if (!text) return std::nullopt;
    const auto id = uuidFromText(*text);
    if (!id) fail(key, QStringLiteral("attempted to decode UUID from invalid UUID string"));
    return id;
}

// A file cut short (a crash or a full disk in the middle of a write elsewhere, a copy that
// stopped), or damaged at some byte: what was whole before the damage, or none when the bytes
// do not start as a JSON list or object. A list keeps its whole entries and leaves out the one
// the damage went through; an object keeps its whole members, and a member whose value is an
// object or list cut short keeps what of it is whole in turn, except a record inside a list,
// which is left out whole (half an entry is not one). An entry or member is whole once the
// comma after it, or the closing bracket of its list or object, has been read. *cutThrough is
// the path of member names down to the innermost object or list kept in part.
QJsonDocument wholePartOf(const QByteArray& bytes, qsizetype end, QStringList* cutThrough) {
    struct Open {
        char bracket;          // '[' or '{'
        qsizetype lastWhole;   // where what is whole in it ends
        qsizetype start;       // just after its opening bracket
        QString member;        // the member name it is the value of, in an object
    };
    QList<Open> open;
    qsizetype i = 0;
    while (i < end && QChar::isSpace(static_cast<unsigned char>(bytes[i]))) ++i;
    if (i == end || (bytes[i] != '[' && bytes[i] != '{')) return {};
    bool inString = false, escaped = false;
    qsizetype stringStart = -1;
    QString lastString;  // the last string read: a member's name when a ':' follows it
    QString pendingName;
    for (; i < end; ++i) {
        const char c = bytes[i];
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') {
                inString = false;
                const QJsonArray name =
                    QJsonDocument::fromJson("[" + bytes.mid(stringStart, i + 1 - stringStart) + "]").array();
                lastString = name.isEmpty() ? QString() : name.first().toString();
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            stringStart = i;
        } else if (c == ':') {
            pendingName = lastString;
        } else if (c == '[' || c == '{') {
            open.push_back({c, i + 1, i + 1, open.isEmpty() || open.back().bracket == '[' ? QString() : pendingName});
        } else if (c == ']' || c == '}') {
            open.pop_back();
            if (open.isEmpty()) {
                // The whole document closed: what follows it is not read.
                if (cutThrough) cutThrough->clear();
                return QJsonDocument::fromJson(bytes.left(i + 1));
            }
            open.back().lastWhole = i + 1;
        } else if (c == ',' && !open.isEmpty()) {
            open.back().lastWhole = i;
        }
    }
    if (open.isEmpty()) return {};
    // How deep the cut part is kept: not into a record that is an entry of a list.
    qsizetype keep = 0;
    while (keep + 1 < open.size() && !(open[keep + 1].bracket == '{' && open[keep].bracket == '['))
        ++keep;
    // One with nothing whole in it yet is not read in part: it is left out.
    while (keep > 0 && open[keep].lastWhole == open[keep].start) --keep;
    QByteArray whole = bytes.left(open[keep].lastWhole);
    while (!whole.isEmpty() && (whole.back() == ',' || QChar::isSpace(static_cast<unsigned char>(whole.back()))))
        whole.chop(1);
    for (qsizetype k = keep; k >= 0; --k) whole += open[k].bracket == '[' ? ']' : '}';
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(whole, &error);
    // Nothing whole before the damage: nothing was read.
    if (document.isNull() || (document.isArray() && document.array().isEmpty()) ||
        (document.isObject() && document.object().isEmpty()))
        return {};
    if (cutThrough) {
        cutThrough->clear();
        for (qsizetype k = 1; k <= keep; ++k) {
            if (open[k].member.isEmpty()) break;
            cutThrough->push_back(open[k].member);
        }
    }
    return document;
}

}  // namespace json
