#pragma once
// The JSON of PASSporT headers and claims: a strict reader (at most 16 nested
// containers, no duplicate keys, numbers kept as their exact text) and the
// canonical writer signatures are computed over.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelvor::json {

// Appends `text` as a quoted JSON string in the canonical escaping.
void write_string(std::string& out, std::string_view text);

class Value {
public:
    struct Null {
        friend bool operator==(Null, Null) = default;
    };
    struct Number {
        std::string text;  // exactly as read or formatted
        friend bool operator==(const Number&, const Number&) = default;
    };
    using Array = std::vector<Value>;
    using Member = std::pair<std::string, Value>;
    using Object = std::vector<Member>;  // in reading or building order, keys unique

    Value() = default;
    Value(Null) {}
    Value(bool b) : v_(b) {}
    Value(Number n) : v_(std::move(n)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    // The whole text as one value, or nothing on any fault.
    static std::optional<Value> parse(std::string_view bytes);

    bool is_null() const { return std::holds_alternative<Null>(v_); }
    const bool* as_bool() const { return std::get_if<bool>(&v_); }
    const Number* as_number() const { return std::get_if<Number>(&v_); }
    const std::string* as_string() const { return std::get_if<std::string>(&v_); }
    const Array* as_array() const { return std::get_if<Array>(&v_); }
    const Object* as_object() const { return std::get_if<Object>(&v_); }

    // The member named `key` of an object; nothing for a missing key or a non-object.
    const Value* get(std::string_view key) const;

    std::string canonical() const;
    void write_canonical(std::string& out) const;

    friend bool operator==(const Value&, const Value&) = default;

private:
    std::variant<Null, bool, Number, std::string, Array, Object> v_;
};

// The reading cursor of `Value::parse`.
class Reader {
public:
    static constexpr unsigned kMaxDepth = 16;
    explicit Reader(std::string_view bytes) : in_(bytes) {}

    std::optional<Value> value(unsigned depth);
    // After the opening quotation mark, up to and including the closing one.
    std::optional<std::string> string();
    std::optional<unsigned> hex4();
    std::optional<Value> literal(std::string_view word, Value value);
    void skip_space();
    bool at_end() const { return pos_ == in_.size(); }

private:
    std::optional<Value> number();
    std::string_view in_;
    std::size_t pos_ = 0;
};

}  // namespace kelvor::json
