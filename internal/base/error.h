#pragma once
// Errors as values. Fallible functions return Result<T>: the value, or an Error that carries a
// message chain ("decode x: open x: no such file or directory") and, when the cause is a
// platform error, its std::error_code, so callers can ask what went wrong (IsNotExist).
//
//   Result<Site> Load(std::string_view name) {
//     std::string text = TRY(ReadFile(path));           // propagates the error unchanged
//     return TRY_WRAP(Decode(text), "decode {}", name);  // adds context on failure
//   }

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

namespace panel::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::error_code code = {})
      : msg(std::move(message)), ec(code) {}

  const std::string& message() const { return msg; }
  // The platform cause, if any; kept through every Wrap.
  std::error_code code() const { return ec; }

  // "<context>: <message>", keeping the cause: Go's fmt.Errorf("<context>: %w", err).
  Error Wrap(std::string_view context) const {
    return Error(std::string(context) + ": " + msg, ec);
  }

 private:
  std::string msg;
  std::error_code ec;
};

// The outcome of fallible work. It must be looked at: an outcome deliberately not examined is
// written `(void)f();` or `base::Ignore(f())` so that a reader sees it was meant.
template <class T = void>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  Result() = default;
  Result(const tl::expected<T, Error>& e) : tl::expected<T, Error>(e) {}
  Result(tl::expected<T, Error>&& e) : tl::expected<T, Error>(std::move(e)) {}
};

template <class T>
void Ignore(Result<T>&&) {}

namespace detail {
// The value of a successful result, for TRY; nothing for Result<void>.
template <class R>
decltype(auto) unwrap(R&& r) {
  if constexpr (!std::is_void_v<typename std::decay_t<R>::value_type>) return *std::forward<R>(r);
}
}  // namespace detail

// An error result with a formatted message: return base::Err("invalid name {}", Quote(name));
template <class... Args>
tl::unexpected<Error> Err(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}
inline tl::unexpected<Error> Err(Error e) { return tl::unexpected(std::move(e)); }

// An error for a failed system call: "<context>: <strerror(errnum)>" with the errno as its code.
Error ErrnoError(std::string_view context, int errnum);
// The same for the current errno.
Error ErrnoError(std::string_view context);

// Whether the cause is the platform's "no such file or directory".
bool IsNotExist(const Error& e);
// Whether the cause is the platform's "file exists".
bool IsExist(const Error& e);

}  // namespace panel::base

// Evaluates a Result expression; on failure returns its error from the enclosing function, else
// yields its value.
#define TRY(expr)                                                              \
  ({                                                                           \
    auto&& try_result_ = (expr);                                               \
    if (!try_result_) return ::tl::unexpected(std::move(try_result_).error()); \
    ::panel::base::detail::unwrap(std::move(try_result_));                     \
  })

// As TRY, but the propagated error reads "<formatted context>: <cause>".
#define TRY_WRAP(expr, ...)                                                          \
  ({                                                                                 \
    auto&& try_result_ = (expr);                                                     \
    if (!try_result_)                                                                \
      return ::tl::unexpected(try_result_.error().Wrap(::fmt::format(__VA_ARGS__))); \
    ::panel::base::detail::unwrap(std::move(try_result_));                           \
  })
