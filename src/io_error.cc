// Error kinds, the errno table and the texts of errors.
#include "io_error.h"

#include <cerrno>
#include <cstring>

#if defined(__GLIBC__)
// glibc's strerror_r is the GNU variant under _GNU_SOURCE, which g++ always
// defines; the XSI one is available under this name.
extern "C" int __xpg_strerror_r(int errnum, char* buf, std::size_t buflen);
// The XSI form always writes into the caller's buffer, which os_description relies on; the GNU
// form may return a pointer to a text elsewhere and leave the buffer untouched.
#define XSI_STRERROR_R __xpg_strerror_r
#else
#define XSI_STRERROR_R strerror_r
#endif

// Reads errno at once, so call it right after the failed call, before anything else can change
// errno.
IoError IoError::last_os() { return os(errno); }

// InvalidData, WriteZero and UnexpectedEof come from no number here; such errors are built with
// IoError::bare or with_message. The kind decides control flow too: retry_interrupted repeats a
// call only while its error maps to Interrupted.
ErrorKind kind_from_errno(int code) {
  switch (code) {
    case ENOENT: return ErrorKind::NotFound;
    case EPERM:
    case EACCES: return ErrorKind::PermissionDenied;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case ENOTCONN: return ErrorKind::NotConnected;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EAGAIN: return ErrorKind::WouldBlock;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EINTR: return ErrorKind::Interrupted;
    default: return ErrorKind::Other;
  }
}

namespace {

struct KindNames {
  std::string_view name;
  std::string_view text;
};

// Indexed by the value of ErrorKind, so the rows must keep the order of the enumerators:
// WouldBlock is 10 and finds row 10, "operation would block".
constexpr KindNames KIND_NAMES[] = {
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"AddrInUse", "address in use"},
    {"AddrNotAvailable", "address not available"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"Interrupted", "operation interrupted"},
    {"Other", "other os error"},
    {"UnexpectedEof", "unexpected end of file"},
};
// Compares the count only, so two swapped rows would still compile. A kind added after
// UnexpectedEof needs its own row and must be named here instead.
static_assert(std::size(KIND_NAMES) == static_cast<std::size_t>(ErrorKind::UnexpectedEof) + 1);

}  // namespace

std::string_view kind_name(ErrorKind kind) { return KIND_NAMES[static_cast<std::size_t>(kind)].name; }

std::string_view kind_text(ErrorKind kind) { return KIND_NAMES[static_cast<std::size_t>(kind)].text; }

// The text is built in a local buffer, so threads can call this at the same time without sharing
// one.
std::string os_description(int code) {
  char buffer[128] = {};
  // On failure (an unknown number, a text too long) the buffer still holds
  // whatever the library wrote, which is what is shown.
  (void)XSI_STRERROR_R(code, buffer, sizeof buffer);
  // Guarantees an end for the string built from the buffer, whatever the library wrote; at most
  // 127 characters are kept.
  buffer[sizeof buffer - 1] = '\0';
  return buffer;
}

std::string IoError::text() const {
  switch (form_) {
    // On Linux with glibc's English texts, code 32 gives "Broken pipe (os error 32)".
    case Form::Os: return os_description(code_) + " (os error " + std::to_string(code_) + ")";
    case Form::Bare: return std::string(kind_text(kind_));
    case Form::Message: return std::string(message());
  }
  // Reached only if form_ holds none of the three values, since each case above returns.
  return {};
}

std::string IoError::details() const {
  switch (form_) {
    // Unlike text(), this form shows the kind as well, so a number mapped to Other can be told
    // from one with its own kind.
    case Form::Os:
      return "Os { code: " + std::to_string(code_) + ", kind: " + std::string(kind_name(kind_)) +
             ", message: \"" + os_description(code_) + "\" }";
    case Form::Bare: return "Kind(" + std::string(kind_name(kind_)) + ")";
    case Form::Message:
      return "Custom { kind: " + std::string(kind_name(kind_)) + ", error: \"" + std::string(message()) +
             "\" }";
  }
  return {};
}
