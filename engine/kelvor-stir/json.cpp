#include "kelvor-stir/json.hpp"
#include "kelvor-base/text.hpp"

#include <algorithm>

namespace kelvor::json {
namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool json_digit(char c) { return c >= '0' && c <= '9'; }


// Strict UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0, min = 0;
        if (b < 0x80) { ++i; continue; }
        if ((b & 0xE0) == 0xC0) { n = 1; cp = b & 0x1F; min = 0x80; }
        else if ((b & 0xF0) == 0xE0) { n = 2; cp = b & 0x0F; min = 0x800; }
        else if ((b & 0xF8) == 0xF0) { n = 3; cp = b & 0x07; min = 0x10000; }
        else return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size()) return false;
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

}  // namespace


std::optional<Value> Value::parse(std::string_view bytes) {
    Reader reader(bytes);
    reader.skip_space();
    auto v = reader.value(0);
    if (!v) return std::nullopt;
    reader.skip_space();
    if (!reader.at_end()) return std::nullopt;
    return v;
}

const Value* Value::get(std::string_view key) const {
    const Object* o = as_object();
    if (o == nullptr) return nullptr;
    for (const auto& [k, v] : *o) {
        if (k == key) return &v;
    }
    return nullptr;
}

std::string Value::canonical() const {
    std::string out;
    write_canonical(out);
    return out;
}

void Value::write_canonical(std::string& out) const {
    if (is_null()) {
        out += "null";
    } else if (const bool* b = as_bool()) {
        out += *b ? "true" : "false";
    } else if (const Number* n = as_number()) {
        out += n->text;
    } else if (const std::string* s = as_string()) {
        append_json_string(out, *s);
    } else if (const Array* a = as_array()) {
        out += '[';
        for (std::size_t i = 0; i < a->size(); ++i) {
            if (i) out += ',';
            (*a)[i].write_canonical(out);
        }
        out += ']';
    } else if (const Object* o = as_object()) {
        std::vector<const Member*> sorted;
        sorted.reserve(o->size());
        for (const auto& m : *o) sorted.push_back(&m);
        // std::string compares as unsigned bytes (char_traits<char>::lt), a prefix first.
        std::sort(sorted.begin(), sorted.end(), [](const Member* x, const Member* y) { return x->first < y->first; });
        out += '{';
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            if (i) out += ',';
            append_json_string(out, sorted[i]->first);
            out += ':';
            sorted[i]->second.write_canonical(out);
        }
        out += '}';
    }
}

void Reader::skip_space() {
    while (pos_ < in_.size() && json_space(in_[pos_])) ++pos_;
}

std::optional<Value> Reader::value(unsigned depth) {
    if (at_end()) return std::nullopt;
    ++depth;
    const char c = in_[pos_];
    if (c == '"') {
        ++pos_;
        auto s = string();
        if (!s) return std::nullopt;
        return Value(std::move(*s));
    }
    if (c == '-' || json_digit(c)) return number();
    if (c == '[') {
        if (depth > kMaxDepth) return std::nullopt;
        ++pos_;
        skip_space();
        Value::Array items;
        if (pos_ < in_.size() && in_[pos_] == ']') {
            ++pos_;
            return Value(std::move(items));
        }
        for (;;) {
            skip_space();
            auto item = value(depth);
            if (!item) return std::nullopt;
            items.push_back(std::move(*item));
            skip_space();
            if (at_end()) return std::nullopt;
            const char sep = in_[pos_++];
            if (sep == ']') return Value(std::move(items));
            if (sep != ',') return std::nullopt;
        }
    }
    if (c == '{') {
        if (depth > kMaxDepth) return std::nullopt;
        ++pos_;
        skip_space();
        Value::Object members;
        if (pos_ < in_.size() && in_[pos_] == '}') {
            ++pos_;
            return Value(std::move(members));
        }
        for (;;) {
            skip_space();
            if (at_end() || in_[pos_] != '"') return std::nullopt;
            ++pos_;
            auto key = string();
            if (!key) return std::nullopt;
            for (const auto& m : members) {
                if (m.first == *key) return std::nullopt;
            }
            skip_space();
            if (at_end() || in_[pos_] != ':') return std::nullopt;
            ++pos_;
            skip_space();
            auto item = value(depth);
            if (!item) return std::nullopt;
            members.emplace_back(std::move(*key), std::move(*item));
            skip_space();
            if (at_end()) return std::nullopt;
            const char sep = in_[pos_++];
            if (sep == '}') return Value(std::move(members));
            if (sep != ',') return std::nullopt;
        }
    }
    if (c == 't') return literal("true", Value(true));
    if (c == 'f') return literal("false", Value(false));
    if (c == 'n') return literal("null", Value(Value::Null{}));
    return std::nullopt;
}

std::optional<Value> Reader::literal(std::string_view word, Value value) {
    if (in_.substr(pos_, word.size()) != word) return std::nullopt;
    pos_ += word.size();
    return value;
}

std::optional<unsigned> Reader::hex4() {
    if (in_.size() - pos_ < 4) return std::nullopt;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = in_[pos_++];
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        v = v << 4 | d;
    }
    return v;
}

std::optional<std::string> Reader::string() {
    std::string out;
    bool ascii = true;
    for (;;) {
        // The bytes up to the next quotation mark, backslash or control character go
        // across in one piece.
        const std::size_t run = pos_;
        while (pos_ < in_.size()) {
            const auto u = static_cast<unsigned char>(in_[pos_]);
            if (u == '"' || u == '\\' || u < 0x20) break;
            ascii &= u < 0x80;
            ++pos_;
        }
        out.append(in_.data() + run, pos_ - run);
        if (at_end()) return std::nullopt;
        const char c = in_[pos_++];
        if (c == '"') break;
        if (c != '\\') return std::nullopt;  // a control character
        if (at_end()) return std::nullopt;
        const char e = in_[pos_++];
        switch (e) {
            case '"': case '/': case '\\': out += e; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto unit = hex4();
                if (!unit) return std::nullopt;
                std::uint32_t cp = *unit;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (in_.size() - pos_ < 2 || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') return std::nullopt;
                    pos_ += 2;
                    auto low = hex4();
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
                    cp = 0x10000 + (cp - 0xD800) * 0x400 + (*low - 0xDC00);
                }
                append_utf8(out, cp);
                ascii &= cp < 0x80;
                break;
            }
            default: return std::nullopt;
        }
    }
    if (!ascii && !valid_utf8(out)) return std::nullopt;
    return out;
}

std::optional<Value> Reader::number() {
    const std::size_t start = pos_;
    if (in_[pos_] == '-') ++pos_;
    if (at_end() || !json_digit(in_[pos_])) return std::nullopt;
    if (in_[pos_] == '0') {
        ++pos_;
    } else {
        while (pos_ < in_.size() && json_digit(in_[pos_])) ++pos_;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
        ++pos_;
        if (at_end() || !json_digit(in_[pos_])) return std::nullopt;
        while (pos_ < in_.size() && json_digit(in_[pos_])) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
        if (at_end() || !json_digit(in_[pos_])) return std::nullopt;
        while (pos_ < in_.size() && json_digit(in_[pos_])) ++pos_;
    }
    return Value(Value::Number{std::string(in_.substr(start, pos_ - start))});
}

}  // namespace kelvor::json
