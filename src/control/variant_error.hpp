#pragma once
// An error that is one of several refusals, each a struct of its own. The refusals are declared
// in a struct of their own that the error derives from, so that they are named
// `SomeError::Refusal`; the error derives from VariantError too and gives `to_string()`.
//
//   struct ParseRefusals {
//       struct TooLong { ... };
//       struct BadDigit { ... };
//       using Alternatives = std::variant<TooLong, BadDigit>;
//   };
//   class ParseError : public ParseRefusals, public VariantError<ParseError, ParseRefusals::Alternatives> {
//   public:
//       using VariantError::VariantError;
//       std::string to_string() const;
//   };

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"

namespace qv::control {

template <class Derived, class Alternatives>
class VariantError {
public:
    using Variant = Alternatives;

    template <class T>
    requires std::is_constructible_v<Variant, T&&> VariantError(T&& v)
        : v_(std::forward<T>(v)) {}  // NOLINT: implicit from any refusal

    // The refusal's position among the alternatives; callers rely on it, so the order of the
    // alternatives must not change.
    std::size_t index() const { return v_.index(); }
    const Variant& variant() const { return v_; }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(v_);
    }
    template <class T>
    const T& get() const {
        return std::get<T>(v_);
    }

    Error to_error() const { return Error(static_cast<const Derived&>(*this).to_string()); }

    friend bool operator==(const VariantError&, const VariantError&) = default;

protected:
    Variant v_;
};

}  // namespace qv::control
