#pragma once
// One table of fields per record drives both its JSON encoding and its lenient decoding, so a
// key is named once. A field is a JSON key and a member; decoding takes each key on its own
// and puts the fallback record's value in place of a missing or mistyped one.
#include "settings/models/json.hpp"
#include "settings/models/secret.hpp"

#include <array>
#include <optional>
#include <type_traits>

namespace json {

template <class R>
struct Field {
    const char* key;
    void (*write)(const R& record, QJsonObject& out, const char* key);
    void (*read)(const Lenient& in, R& record, const R& fallback, const char* key);
};

namespace detail {

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
    using Record = R;
    using Type = T;
};

template <class T>
QJsonValue encode(const T& v) {
    if constexpr (std::is_enum_v<T>) return rawValue(v);
    else if constexpr (std::is_same_v<T, QStringList>) return QJsonArray::fromStringList(v);
    else if constexpr (std::is_same_v<T, float>) return static_cast<double>(v);
    else if constexpr (std::is_same_v<T, SecretText>) return secrets::jsonValue(v);
    else return QJsonValue(v);
}

template <class T>
T decode(const Lenient& in, const char* key, const T& fallback) {
    if constexpr (std::is_enum_v<T>) return in.enumValue(key, fallback);
    else if constexpr (std::is_same_v<T, QString>) return in.string(key, fallback);
    else if constexpr (std::is_same_v<T, SecretText>) return secrets::fromJson(in.value(key), fallback);
    else if constexpr (std::is_same_v<T, bool>) return in.boolean(key, fallback);
    else if constexpr (std::is_same_v<T, int>) return in.integer(key, fallback);
    else if constexpr (std::is_same_v<T, float>) return static_cast<float>(in.number(key, fallback));
    else if constexpr (std::is_same_v<T, double>) return in.number(key, fallback);
    else if constexpr (std::is_same_v<T, QStringList>) return in.stringList(key, fallback);
    else static_assert(sizeof(T) == 0, "no JSON form for this member type");
}

}  // namespace detail

// field<&Record::member>("key")
template <auto Member>
constexpr auto field(const char* key) {
    using Info = detail::MemberOf<decltype(Member)>;
    using R = typename Info::Record;
    using T = typename Info::Type;
    Field<R> f{key, nullptr, nullptr};
    if constexpr (std::is_same_v<T, std::optional<QString>>) {
        // Written only when present.
        f.write = [](const R& r, QJsonObject& o, const char* k) {
            if (r.*Member) o.insert(QLatin1String(k), *(r.*Member));
        };
        f.read = [](const Lenient& in, R& r, const R&, const char* k) { r.*Member = in.optString(k); };
    } else {
        f.write = [](const R& r, QJsonObject& o, const char* k) { o.insert(QLatin1String(k), detail::encode(r.*Member)); };
        f.read = [](const Lenient& in, R& r, const R& fallback, const char* k) {
            r.*Member = detail::decode(in, k, fallback.*Member);
        };
    }
    return f;
}

template <class R, std::size_t N>
QJsonObject writeFields(const R& record, const std::array<Field<R>, N>& fields) {
    QJsonObject o;
    for (const auto& f : fields) f.write(record, o, f.key);
    return o;
}

// The record from an object; none (with the error) when the value is not an object.
template <class R, std::size_t N>
std::optional<R> readFields(const QJsonValue& v, const std::array<Field<R>, N>& fields, const R& fallback,
                            QString* error) {
    if (!v.isObject()) {
        setError(error, QStringLiteral("expected an object"));
        return std::nullopt;
    }
    const Lenient in(v.toObject());
    R out = fallback;
    for (const auto& f : fields) f.read(in, out, fallback, f.key);
    return out;
}

}  // namespace json
