// Error values shared by every layer.
//
// An Error is an immutable value: a message, an optional cause chain, an
// optional list of joined errors and an optional typed payload. Wrapping adds
// a lower-case prefix ("read local config: <cause>") and keeps the cause
// inspectable, so callers test conditions by identity (`is`), by payload
// type (`as<T>`) or by kind (`errorKind`) through every layer, never by text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <typeindex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace cv {

class Error {
 public:
  // A fresh error with the given text. Every call creates a new identity.
  explicit Error(std::string message);

  // "prefix: <this error's text>", keeping this error as the cause.
  [[nodiscard]] Error wrap(std::string_view prefix) const;

  // A new error with its own text that keeps `cause` inspectable (like %w in
  // the middle of a sentence).
  static Error withCause(std::string message, const Error& cause);

  // Several independent errors reported together, one per line.
  static Error join(std::vector<Error> errors);

  // An error that carries a typed payload, found again with `as<T>()`.
  template <class T>
  static Error typed(T payload, std::string message) {
    Error e(std::move(message));
    e.setPayload(std::make_shared<const T>(std::move(payload)), typeid(T));
    return e;
  }
  template <class T>
  static Error typed(T payload, std::string message, const Error& cause) {
    Error e = withCause(std::move(message), cause);
    e.setPayload(std::make_shared<const T>(std::move(payload)), typeid(T));
    return e;
  }

  const std::string& message() const;
  const char* what() const { return message().c_str(); }

  // True when `target` is this error or appears anywhere in its causes or
  // joined errors (identity, not text).
  bool is(const Error& target) const;

  // The first payload of type T in this error's chain, or nullptr.
  template <class T>
  const T* as() const {
    return static_cast<const T*>(findPayload(typeid(T)));
  }

  // The wrapped cause, or nullptr.
  const Error* cause() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  void setPayload(std::shared_ptr<const void> payload, std::type_index type);
  const void* findPayload(std::type_index type) const;

  std::shared_ptr<Node> node_;
};

// "prefix<cause's text>", keeping the cause inspectable.
Error withText(std::string_view prefix, const Error& cause);

// The value a function produced, or the error that stopped it. The class
// exists to carry [[nodiscard]]: a caller that drops a result gets a compiler
// warning (an error in this build) and must handle it or cast it to void.
// Everything else is std::expected's own.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// What kind of failure an error is, for the callers that answer with a
// state or a status rather than a sentence. The kind travels as the error's
// typed payload, so wrapping keeps it; `errorKind` finds the first one in the
// chain and answers `internal` when there is none.
enum class ErrorKind {
  internal,
  cancelled,
  operationLocked,
  awaitingRecovery,
  gameRunning,
  incompatibleGame,
  notEnoughSpace,
  integrity,  // bytes that do not match what was approved
  upstream,   // the service or a provider host failed or refused
  invalidInput,
};

inline Error kindError(ErrorKind kind, std::string message) { return Error::typed(kind, std::move(message)); }
inline Error kindError(ErrorKind kind, std::string message, const Error& cause) {
  return Error::typed(kind, std::move(message), cause);
}
template <class... Args>
std::unexpected<Error> failKind(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(kindError(kind, fmt::format(f, std::forward<Args>(args)...)));
}
ErrorKind errorKind(const Error& e);
// `e` itself when its chain has a kind already (a cancellation stays one);
// otherwise the same sentence with `kind`, keeping `e` as the cause.
Error withKind(ErrorKind kind, const Error& e);

// An operating-system error: the system's code with the operation and the
// path ("open /x/config.json: no such file or directory"). The code keeps its
// category, so conditions compare the same way on every system.
struct SystemError {
  std::error_code code;
  std::string op;
  std::string path;
};

Error systemError(std::string_view op, std::string_view path, std::error_code code);
// `errnoValue` is a C library errno value.
Error systemError(std::string_view op, std::string_view path, int errnoValue);
Error systemError(std::string_view op, int errnoValue);
// A Windows error code (GetLastError, WSAGetLastError). Codes with an errno
// counterpart read and compare as on POSIX; others use `systemText`, the
// system's own sentence.
Error windowsError(std::string_view op, std::string_view path, int windowsCode, std::string_view systemText);

// True when the error (anywhere in its chain) is an operating-system error
// meaning "does not exist" / "already exists".
bool isNotExist(const Error& e);
bool isExist(const Error& e);

}  // namespace cv

template <>
struct fmt::formatter<cv::Error> : fmt::formatter<std::string_view> {
  auto format(const cv::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
