#pragma once
// An optional value kept on the heap: what a record holds for a member that is mostly absent
// and large when present. It reads as std::optional does (has_value, a test, *, ->, value,
// emplace, reset, assignment from a value or std::nullopt), copies its value whole, and takes
// a pointer's room in the record, so building, moving and dropping the record while the
// member is absent touches none of the value's bytes.
#include <memory>
#include <optional>
#include <utility>

namespace Kelvor {

template <class T>
class OutOfLine {
public:
    using value_type = T;

    OutOfLine() noexcept = default;
    OutOfLine(std::nullopt_t) noexcept {}
    OutOfLine(const T& value) : value_(std::make_unique<T>(value)) {}
    OutOfLine(T&& value) : value_(std::make_unique<T>(std::move(value))) {}
    OutOfLine(const OutOfLine& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
    OutOfLine(OutOfLine&&) noexcept = default;
    OutOfLine& operator=(const OutOfLine& other) {
        if (this != &other) {
            if (!other.value_) value_.reset();
            else if (value_) *value_ = *other.value_;
            else value_ = std::make_unique<T>(*other.value_);
        }
        return *this;
    }
    OutOfLine& operator=(OutOfLine&&) noexcept = default;
    OutOfLine& operator=(std::nullopt_t) noexcept {
        value_.reset();
        return *this;
    }
    OutOfLine& operator=(const T& value) {
        if (value_) *value_ = value;
        else value_ = std::make_unique<T>(value);
        return *this;
    }
    OutOfLine& operator=(T&& value) {
        if (value_) *value_ = std::move(value);
        else value_ = std::make_unique<T>(std::move(value));
        return *this;
    }

    template <class... Args>
    T& emplace(Args&&... args) {
        value_ = std::make_unique<T>(std::forward<Args>(args)...);
        return *value_;
    }
    void reset() noexcept { value_.reset(); }

    bool has_value() const noexcept { return value_ != nullptr; }
    explicit operator bool() const noexcept { return value_ != nullptr; }
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }
    T* operator->() { return value_.get(); }
    const T* operator->() const { return value_.get(); }
    T& value() & {
        if (!value_) throw std::bad_optional_access();
        return *value_;
    }
    const T& value() const& {
        if (!value_) throw std::bad_optional_access();
        return *value_;
    }

    friend bool operator==(const OutOfLine& a, std::nullopt_t) noexcept { return !a.value_; }
    friend bool operator==(const OutOfLine& a, const OutOfLine& b)
        requires requires(const T& x) { x == x; }
    {
        if (!a.value_ || !b.value_) return !a.value_ && !b.value_;
        return *a.value_ == *b.value_;
    }
    friend bool operator==(const OutOfLine& a, const T& b)
        requires requires(const T& x) { x == x; }
    {
        return a.value_ && *a.value_ == b;
    }

private:
    std::unique_ptr<T> value_;
};

}  // namespace Kelvor
