#pragma once
// The changes made to a stored list (SIP accounts, CRM integrations) while the stored list
// could not be read for want of its key: kept in order, so that once the stored list is read
// they are made again on it, and neither replaces the other. Encoded only within a
// SealedSecrets (the records carry passwords).
#include <QJsonArray>
#include <QJsonObject>
#include <QList>

#include <optional>

template <class T>
struct ListEdit {
    enum class Kind { add, update, remove, makeDefault };
    Kind kind = Kind::add;
    T record;  // remove and makeDefault use only its id
    // An update that left the record's default flag as it was listed: made again on another
    // list, the record keeps the flag it has there.
    bool flagAsListed = false;

    QJsonObject toJson() const {
        static constexpr const char* names[] = {"add", "update", "remove", "makeDefault"};
        return {{"edit", QLatin1String(names[static_cast<int>(kind)])},
                {"record", record.toJson()},
                {"flagAsListed", flagAsListed}};
    }
    static std::optional<ListEdit> fromJson(const QJsonValue& v) {
        const QJsonObject o = v.toObject();
        const QString name = o.value(QLatin1String("edit")).toString();
        ListEdit e;
        if (name == QLatin1String("add")) e.kind = Kind::add;
        else if (name == QLatin1String("update")) e.kind = Kind::update;
        else if (name == QLatin1String("remove")) e.kind = Kind::remove;
        else if (name == QLatin1String("makeDefault")) e.kind = Kind::makeDefault;
        else return std::nullopt;
        auto record = T::fromJson(o.value(QLatin1String("record")));
        if (!record) return std::nullopt;
        e.record = std::move(*record);
        e.flagAsListed = o.value(QLatin1String("flagAsListed")).toBool();
        return e;
    }
};

template <class T>
QJsonArray encodeEdits(const QList<ListEdit<T>>& edits) {
    QJsonArray out;
    for (const auto& e : edits) out.push_back(e.toJson());
    return out;
}

// None when any edit does not read: a part of the changes is not made at all.
template <class T>
std::optional<QList<ListEdit<T>>> decodeEdits(const QJsonValue& v) {
    if (!v.isArray()) return std::nullopt;
    QList<ListEdit<T>> out;
    for (const QJsonValue& item : v.toArray()) {
        auto e = ListEdit<T>::fromJson(item);
        if (!e) return std::nullopt;
        out.push_back(std::move(*e));
    }
    return out;
}
