// Error values of failed file, socket and thread operations, their kinds
// and the text that messages show for them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

enum class ErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Other,
  UnexpectedEof,
};

// The kind a system error number maps to; numbers without a kind of their
// own are Other.
ErrorKind kind_from_errno(int code);
// The kind's own name, as in "NotFound".
std::string_view kind_name(ErrorKind kind);
// The text that stands for an error that is a bare kind.
std::string_view kind_text(ErrorKind kind);

// One of three forms: a system error number, a bare kind, or a kind with a
// message of its own (always a static text).
class IoError {
 public:
  enum class Form : std::uint8_t { Os, Bare, Message };

  static IoError os(int code) { return IoError(Form::Os, code, kind_from_errno(code), nullptr); }
  static IoError last_os();
  static IoError bare(ErrorKind kind) { return IoError(Form::Bare, 0, kind, nullptr); }
  static IoError with_message(ErrorKind kind, const char* message) {
    return IoError(Form::Message, 0, kind, message);
  }

  Form form() const { return form_; }
  ErrorKind kind() const { return kind_; }
  // The system error number of the Os form, 0 otherwise.
  int code() const { return code_; }
  std::string_view message() const { return message_ ? message_ : ""; }

  // The text a message shows: the system's description and
  // " (os error N)", the kind's text, or the message alone.
  std::string text() const;
  // The details a fatal stop shows, as in
  // Os { code: 2, kind: NotFound, message: "No such file or directory" }.
  std::string details() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Form form, int code, ErrorKind kind, const char* message)
      : form_(form), kind_(kind), code_(code), message_(message) {}

  Form form_;
  ErrorKind kind_;
  int code_;
  const char* message_;
};

inline constexpr const char* WRITE_WHOLE_BUFFER_MESSAGE = "failed to write whole buffer";
inline constexpr const char* WRITE_BUFFERED_MESSAGE = "failed to write the buffered data";
inline constexpr const char* INVALID_UTF8_MESSAGE = "stream did not contain valid UTF-8";

// The description that XSI strerror_r gives for a system error number.
std::string os_description(int code);

inline std::string to_text(const IoError& error) { return error.text(); }

// The result of an operation: its value or the error that stopped it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(IoError error) : v_(error) {}       // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const IoError& error() const { return std::get<1>(v_); }
  // The value, taken, or `fallback` where it failed: for what may be missed.
  T value_or(T fallback) && { return ok() ? std::move(value()) : std::move(fallback); }

 private:
  std::variant<T, IoError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(IoError error) : error_(error), failed_(true) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const IoError& error() const { return error_; }

 private:
  IoError error_ = IoError::bare(ErrorKind::Other);
  bool failed_ = false;
};

using Status = Result<void>;

// Calls `call` (returning a Result) again for as long as it fails as
// Interrupted; returns its last result.
template <class Call>
auto retry_interrupted(Call call) {
  for (;;) {
    auto result = call();
    if (result || result.error().kind() != ErrorKind::Interrupted) return result;
  }
}
