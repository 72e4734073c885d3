// Result values: an operation gives a value or one error sentence, never both.
// Library code returns these; App turns them into the text the page shows.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qv {

struct Error {
    std::string text;
};

inline Error err(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor): a value converts
    Result(Error e) : v_(std::move(e)) {}      // NOLINT(google-explicit-constructor): an error converts

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // By value, so that `for (auto& x : f().value())` does not dangle.
    T value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }

    const std::string& error() const { return std::get<1>(v_).text; }
    Error takeError() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : e_(std::move(e.text)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return *e_; }
    Error takeError() && { return Error{std::move(*e_)}; }

private:
    std::optional<std::string> e_;
};

using Status_ = Result<void>;

}  // namespace qv
