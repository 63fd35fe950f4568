// The error of a filter translator: the kind says which Python error the
// binding raises (ValueError, TypeError or NotImplementedError).
#pragma once

#include <stdexcept>
#include <string>

namespace vorn::core {

enum class TranslationErrorKind { Value, Type, NotImplemented };

class TranslationError : public std::runtime_error {
 public:
  TranslationError(TranslationErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  TranslationErrorKind kind() const { return kind_; }

 private:
  TranslationErrorKind kind_;
};

}  // namespace vorn::core
