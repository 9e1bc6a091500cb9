#pragma once
// JSON conventions of the stored records: UUIDs as 36-character upper-case text, dates
// as seconds since 2001-01-01 00:00:00 UTC, enumerations as their raw value text.
// Two reading styles: Lenient (a bad key takes its default) and Strict (a bad key fails
// the record, and the first failure is kept as the error text).
#include "settings/models/enums.hpp"

#include <QByteArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace json {

QString uuidText(const QUuid& id);
// Accepts only the hyphenated 36-character form, hexadecimal digits in either case.
std::optional<QUuid> uuidFromText(const QString& text);

double referenceSeconds(const QDateTime& when);
QDateTime fromReferenceSeconds(double seconds);

// A whole number that fits, from a JSON number (never from text).
std::optional<qint64> integerValue(const QJsonValue& v);

// Lenient reading: each accessor gives the fallback for a missing, null or mistyped key.
// A key that is there with a value that does not read (mistyped, out of range, unknown) is
// remembered, so a caller can tell a default it chose from one it had to put in.
class Lenient {
public:
    explicit Lenient(const QJsonObject& o) : o_(o) {}
    QString string(const char* key, const QString& fallback) const;
    bool boolean(const char* key, bool fallback) const;
    int integer(const char* key, int fallback) const;
    double number(const char* key, double fallback) const;
    QStringList stringList(const char* key, const QStringList& fallback) const;
    std::optional<QString> optString(const char* key) const;
    std::optional<double> optNumber(const char* key) const;
    std::optional<int> optInteger(const char* key) const;
    template <class E>
    E enumValue(const char* key, E fallback) const {
        const QJsonValue v = o_.value(QLatin1String(key));
        if (!v.isString()) return mistyped(key, v), fallback;
        const auto e = fromRawValue<E>(v.toString());
        if (!e) markUnreadable(key);
        return e.value_or(fallback);
    }
    bool has(const char* key) const { return o_.contains(QLatin1String(key)); }
    QJsonValue value(const char* key) const { return o_.value(QLatin1String(key)); }

    // The keys read so far that were there but did not read; a caller reading a key itself
    // adds it with markUnreadable.
    const QStringList& unreadable() const { return unreadable_; }
    void markUnreadable(const char* key) const { unreadable_.push_back(QLatin1String(key)); }

private:
    // A missing or null value is no value; anything else that was refused did not read.
    void mistyped(const char* key, const QJsonValue& v) const {
        if (!v.isUndefined() && !v.isNull()) markUnreadable(key);
    }

    QJsonObject o_;
    mutable QStringList unreadable_;
};

// Strict reading: a required key must be present and typed; an optional key may be missing
// or null but, when present, must be typed. The first failure is remembered.
class Strict {
public:
    explicit Strict(const QJsonObject& o) : o_(o) {}
    QString string(const char* key);
    bool boolean(const char* key);
    qint64 integer(const char* key);
    double number(const char* key);
    QUuid uuid(const char* key);
    std::optional<QString> optString(const char* key);
    std::optional<bool> optBool(const char* key);
    std::optional<qint64> optInteger(const char* key);
    std::optional<QUuid> optUuid(const char* key);
    template <class E>
    E enumValue(const char* key) {
        const QString text = string(key);
        if (!ok_) return E{};
        if (auto e = fromRawValue<E>(text)) return *e;
        fail(key, "cannot initialize from invalid raw value '" + text + "'");
        return E{};
    }
    QJsonValue required(const char* key);
    void fail(const char* key, const QString& why);
    bool ok() const { return ok_; }
    const QString& error() const { return error_; }

private:
    QJsonObject o_;
    bool ok_ = true;
    QString error_;
};

void setError(QString* error, const QString& text);

// Reads one record: `fields(r, o, record)` reads the record's fields from its object `o`
// through the strict reader `r`, and the first field that does not read fails the record, with
// its reason in `error`; a value that is no object fails too. Once r.ok() after its strict
// fields, `fields` may go on to read others leniently, which cannot fail the record.
template <class T, class Fields>
std::optional<T> readRecord(const QJsonValue& v, QString* error, Fields fields) {
    if (!v.isObject()) {
        setError(error, QStringLiteral("expected an object"));
        return std::nullopt;
    }
    const QJsonObject o = v.toObject();
    Strict r(o);
    T record;
    fields(r, o, record);
    if (!r.ok()) {
        setError(error, r.error());
        return std::nullopt;
    }
    return record;
}

// A JSON array of records read element by element, as the stores read their lists: one
// element that fails costs that element alone. `dropped` holds the elements left out, as they
// were, and `error` the first one's reason.
template <class T>
struct EachDecoded {
    QList<T> items;
    QList<QJsonValue> dropped;
    QString error;
};

template <class T>
std::optional<EachDecoded<T>> decodeEach(const QJsonValue& v, QString* error = nullptr) {
    if (!v.isArray()) {
        setError(error, QStringLiteral("expected an array"));
        return std::nullopt;
    }
    EachDecoded<T> out;
    const QJsonArray array = v.toArray();
    out.items.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        QString why;
        if (auto item = T::fromJson(array.at(i), &why)) {
            out.items.push_back(std::move(*item));
            continue;
        }
        if (out.dropped.isEmpty()) out.error = QStringLiteral("element %1: ").arg(i) + why;
        out.dropped.push_back(array.at(i));
    }
    setError(error, out.error);
    return out;
}

// Decodes a JSON array of records; one element that fails fails the whole list.
template <class T>
std::optional<QList<T>> decodeList(const QJsonValue& v, QString* error = nullptr) {
    auto each = decodeEach<T>(v, error);
    if (!each || !each->dropped.isEmpty()) return std::nullopt;
    return std::move(each->items);
}

template <class T>
QJsonArray encodeList(const QList<T>& items) {
    QJsonArray array;
    for (const auto& item : items) array.append(item.toJson());
    return array;
}

// A file cut short or damaged at some byte (only the first `end` bytes are looked at): what
// is whole in it, or none when nothing whole starts it as a JSON list or object (see json.cpp).
// *cutThrough is the path of member names down to the innermost object or list kept in part.
QJsonDocument wholePartOf(const QByteArray& bytes, qsizetype end, QStringList* cutThrough = nullptr);

}  // namespace json
