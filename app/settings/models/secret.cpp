#include "settings/models/secret.hpp"

#include <QHashFunctions>
#include <QRandomGenerator>

#include <array>
#include <optional>

SecretText SecretText::fromUtf8(std::string_view utf8) {
    SecretText s;
    s.bytes_.append(utf8);
    return s;
}

SecretText SecretText::fromString(const QString& text) {
    QByteArray utf8 = text.toUtf8();
    SecretText s = fromUtf8({utf8.constData(), static_cast<std::size_t>(utf8.size())});
    // The temporary QByteArray would otherwise give its memory back with the secret still in it.
    kelvor::crypto::secure_wipe(utf8.data(), static_cast<std::size_t>(utf8.size()));
    return s;
}

namespace {

// The length of the UTF-8 sequence a lead byte opens (the texts here are well-formed).
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    // A byte that opens no sequence counts as one, so a walk over the text still moves forward.
    return 1;
}

// Goes by the size of the view and not by the lead byte, so a sequence cut short at the end of the
// text is not read past its end. The bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9.
char32_t decodeScalar(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    switch (s.size()) {
        case 1: return b(0);
        case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
                   (b(3) & 0x3F);
    }
}

// Writes the lead byte with the top bits, then six bits to each following byte: U+20AC becomes E2
// 82 AC.
void appendUtf8(SecretText& out, char32_t c) {
    std::array<char, 4> b{};
    std::size_t n = 0;
    if (c < 0x80) {
        b[n++] = static_cast<char>(c);
    } else if (c < 0x800) {
        b[n++] = static_cast<char>(0xC0 | (c >> 6));
        b[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        b[n++] = static_cast<char>(0xE0 | (c >> 12));
        b[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        b[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        b[n++] = static_cast<char>(0xF0 | (c >> 18));
        b[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        b[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        b[n++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    out.append({b.data(), n});
    // The array held a character of a secret and lies on the stack, which is not cleared on
    // return.
    kelvor::crypto::secure_wipe(b.data(), b.size());
}

}  // namespace

SecretText SecretText::without(bool (*drop)(char32_t)) const {
    SecretText out;
    // The result cannot be longer than the source, so one reservation holds it.
    out.reserve(bytes_.size());
    const std::string_view text = utf8();
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = std::min(sequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
        const std::string_view piece = text.substr(i, n);
        if (!drop(decodeScalar(piece))) out.append(piece);
        i += n;
    }
    return out;
}

// Hashes the same bytes that operator== compares, so equal secrets hash alike under the same seed.
size_t qHash(const SecretText& secret, size_t seed) {
    const std::string_view bytes = secret.utf8();
    return qHashBits(bytes.data(), bytes.size(), seed);
}

namespace secrets {

namespace {

thread_local SealedSecrets* currentSecrets = nullptr;

// Stand-ins are "\u0001tvp-secret-<random>-<n>\u0002", which Qt's JSON writes with the
// control characters escaped.
constexpr std::string_view kStandInJsonSuffix = R"(\u0002")";

// A record that gains a secret under a new key needs that key here, or takeSecrets leaves its
// value in the text handed to Qt.
bool isSecretKey(std::string_view key) { return key == "password" || key == "apiSecret" || key == "sessionToken"; }
// An object whose every text value is a secret: a CRM integration's settings, where
// credentials sit beside addresses under names each kind chooses.
bool isSecretObjectKey(std::string_view key) { return key == "settings"; }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end (one past the closing quote) of the JSON string opening at `from`, or none.
std::optional<std::size_t> stringEnd(std::string_view json, std::size_t from) {
    for (std::size_t i = from + 1; i < json.size(); ++i) {
        // Steps over the escaped character, so a quote written as \" does not end the string.
        if (json[i] == '\\') ++i;
        else if (json[i] == '"') return i + 1;
    }
    return std::nullopt;
}

std::optional<unsigned> hex4(std::string_view s) {
    if (s.size() < 4) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = s[i];
        v <<= 4;
        if (c >= '0' && c <= '9') v |= unsigned(c - '0');
        else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
        else return std::nullopt;
    }
    return v;
}

// The text of a JSON string literal (quotes included), or none when it is not well formed.
std::optional<SecretText> decodeString(std::string_view literal) {
    SecretText out;
    out.reserve(literal.size());
    const std::string_view body = literal.substr(1, literal.size() - 2);
    for (std::size_t i = 0; i < body.size();) {
        const char c = body[i];
        if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
        if (c != '\\') {
            const std::size_t start = i;
            while (i < body.size() && body[i] != '\\' && static_cast<unsigned char>(body[i]) >= 0x20) ++i;
            out.append(body.substr(start, i - start));
            continue;
        }
        if (i + 1 >= body.size()) return std::nullopt;
        const char e = body[i + 1];
        i += 2;
        switch (e) {
            case '"': out.append("\""); break;
            case '\\': out.append("\\"); break;
            case '/': out.append("/"); break;
            case 'b': out.append("\b"); break;
            case 'f': out.append("\f"); break;
            case 'n': out.append("\n"); break;
            case 'r': out.append("\r"); break;
            case 't': out.append("\t"); break;
            case 'u': {
                auto unit = hex4(body.substr(i));
                if (!unit) return std::nullopt;
                i += 4;
                char32_t scalar = *unit;
                if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                    // A high half is accepted only with a low half escaped right behind it; either
                    // half alone makes the literal malformed.
                    if (body.substr(i, 2) != "\\u") return std::nullopt;
                    auto low = hex4(body.substr(i + 2));
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
                    i += 6;
                    // The halves d83d and de00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    scalar = 0x10000 + ((char32_t(*unit) - 0xD800) << 10) + (char32_t(*low) - 0xDC00);
                } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
                    return std::nullopt;
                }
                appendUtf8(out, scalar);
                break;
            }
            default: return std::nullopt;
        }
    }
    return out;
}

// The secret as a JSON string literal, written into `out` from `at`; returns the length, and
// only measures when `out` is null.
std::size_t encodeString(std::string_view text, char* out) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t n = 0;
    const auto put = [&](char c) {
        // Counts whether or not it writes, so the measured length and the written length come from
        // the same steps.
        if (out) out[n] = c;
        ++n;
    };
    put('"');
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            put('\\');
            put(c);
        } else if (u < 0x20) {
            for (const char e : {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0xF]}) put(e);
        } else {
            put(c);
        }
    }
    put('"');
    return n;
}

}  // namespace

SealedSecrets::SealedSecrets() : previous_(currentSecrets) {
    const QString tag = QString::number(QRandomGenerator::global()->generate64(), 16);
    prefix_ = QStringLiteral("\u0001tvp-secret-") + tag + u'-';
    jsonPrefix_ = QByteArrayLiteral("\"\\u0001tvp-secret-") + tag.toLatin1() + '-';
    currentSecrets = this;
}

SealedSecrets::~SealedSecrets() { currentSecrets = previous_; }

SealedSecrets* SealedSecrets::current() { return currentSecrets; }

QString SealedSecrets::standIn(const SecretText& secret) {
    items_.push_back(secret);
    return prefix_ + QString::number(items_.size() - 1) + QChar(0x0002);
}

// The pointer leads into items_, so a later standIn may invalidate it when the vector grows; copy
// the secret before adding another.
const SecretText* SealedSecrets::find(const QString& text) const {
    if (!text.startsWith(prefix_) || !text.endsWith(QChar(0x0002))) return nullptr;
    bool ok = false;
    const auto index = text.mid(prefix_.size(), text.size() - prefix_.size() - 1).toULongLong(&ok);
    if (!ok || index >= items_.size()) return nullptr;
    return &items_[index];
}

QByteArray SealedSecrets::takeSecrets(const QByteArray& bytes) {
    const std::string_view json(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    QByteArray out;
    out.reserve(bytes.size());
    std::size_t copied = 0;
    bool secretValueNext = false;
    bool secretObjectNext = false;
    int depth = 0;
    // For {"settings":{"url":"x"}} the inner brace raises depth to 2 and this becomes 2. The key
    // "url" is met at depth 2, so "x" is taken, and the closing brace sets this back to -1.
    int secretObjectDepth = -1;  // the depth inside an object of secret values, if in one
    for (std::size_t i = 0; i < json.size();) {
        const char c = json[i];
        if (c != '"') {
            if (c == '{' || c == '[') {
                ++depth;
                if (c == '{' && secretObjectNext && secretObjectDepth < 0) secretObjectDepth = depth;
            } else if (c == '}' || c == ']') {
                // Compared before depth is lowered, because the closing bracket still belongs to
                // the object it ends.
                if (depth == secretObjectDepth) secretObjectDepth = -1;
                --depth;
            }
            // Only blanks and the colon may stand between a key and its string. Any other
            // character, such as a comma, a digit or an opening bracket, ends the wait for a
            // secret value.
            if (!isBlank(c) && c != ':') {
                secretValueNext = false;
                secretObjectNext = false;
            }
            ++i;
            continue;
        }
        const auto end = stringEnd(json, i);
        // An unclosed string stops the scan, and the append after the loop copies the rest
        // unchanged.
        if (!end) break;
        const std::string_view literal = json.substr(i, *end - i);
        std::size_t next = *end;
        while (next < json.size() && isBlank(json[next])) ++next;
        if (next < json.size() && json[next] == ':') {
            // A key: its raw text is compared, as the records write their keys unescaped.
            const std::string_view name = literal.substr(1, literal.size() - 2);
            secretValueNext = isSecretKey(name) || depth == secretObjectDepth;
            secretObjectNext = isSecretObjectKey(name);
        } else if (secretValueNext) {
            secretValueNext = false;
            if (auto secret = decodeString(literal)) {
                out.append(bytes.constData() + copied, static_cast<qsizetype>(i - copied));
                const QString name = standIn(*secret);
                out.append(jsonPrefix_);
                out.append(name.mid(prefix_.size(), name.size() - prefix_.size() - 1).toLatin1());
                out.append("\\u0002\"");
                copied = *end;
            }
        }
        i = *end;
    }
    out.append(bytes.constData() + copied, bytes.size() - static_cast<qsizetype>(copied));
    return out;
}

QByteArray SealedSecrets::putSecrets(const QByteArray& bytes) const {
    const std::string_view json(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    const std::string_view standInPrefix(jsonPrefix_.constData(), static_cast<std::size_t>(jsonPrefix_.size()));
    // Two passes over the stand-ins: one to measure, one to write into storage allocated once,
    // so no growing buffer leaves a copy of a secret behind.
    const auto walk = [&](char* out) {
        std::size_t n = 0;
        std::size_t i = 0;
        while (i < json.size()) {
            const std::size_t at = json.find(standInPrefix, i);
            std::size_t digitsEnd = at == std::string_view::npos ? at : at + standInPrefix.size();
            while (digitsEnd < json.size() && json[digitsEnd] >= '0' && json[digitsEnd] <= '9') ++digitsEnd;
            std::size_t index = 0;
            const bool standIn = at != std::string_view::npos && digitsEnd > at + standInPrefix.size() &&
                                 json.substr(digitsEnd, kStandInJsonSuffix.size()) == kStandInJsonSuffix &&
                                 [&] {
                                     for (std::size_t k = at + standInPrefix.size(); k < digitsEnd; ++k)
                                         index = index * 10 + std::size_t(json[k] - '0');
                                     return index < items_.size();
                                 }();
            const std::size_t plainEnd = at == std::string_view::npos ? json.size()
                                         : standIn                    ? at
                                                                      : at + 1;
            if (out) std::copy(json.begin() + i, json.begin() + plainEnd, out + n);
            n += plainEnd - i;
            i = plainEnd;
            if (standIn) {
                n += encodeString(items_[index].utf8(), out ? out + n : nullptr);
                i = digitsEnd + kStandInJsonSuffix.size();
            }
        }
        return n;
    };
    QByteArray out(static_cast<qsizetype>(walk(nullptr)), Qt::Uninitialized);
    walk(out.data());
    return out;
}

QJsonValue jsonValue(const SecretText& secret) {
    if (auto* sealed = SealedSecrets::current()) return sealed->standIn(secret);
    return secret.toString();
}

SecretText fromJson(const QJsonValue& value, const SecretText& fallback) {
    if (!value.isString()) return fallback;
    const QString text = value.toString();
    if (auto* sealed = SealedSecrets::current())
        if (const SecretText* secret = sealed->find(text)) return *secret;
    return SecretText::fromString(text);
}

}  // namespace secrets
