// Socket helpers over the POSIX calls.
#include "sockets.h"

#include <dlfcn.h>
#include <netinet/in.h>

namespace {

using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);

// Resolved by name at run time, so the program needs no accept4 in the C library to start; without
// it the result is null. The static is initialised once, even when threads call at the same
// moment.
Accept4 lookup_accept4() {
  static const Accept4 accept4_call = [] {
    void* symbol = ::dlsym(RTLD_DEFAULT, "accept4");
    return reinterpret_cast<Accept4>(symbol);
  }();
  return accept4_call;
}

// Plain accept, then close-on-exec; a failure to mark the socket closes it.
Result<Fd> accept_then_mark(int listener, sockaddr* address, socklen_t* length) {
  // Between this accept and the marking below, a fork and exec in another thread could inherit the
  // descriptor; accept4 leaves no such gap.
  Fd connection(retry_eintr([&] { return ::accept(listener, address, length); }));
  if (!connection.valid()) return IoError::last_os();
  if (Status status = set_cloexec(connection.get()); !status) return status.error();
  return connection;
}

Result<Fd> accept_cloexec(int listener, sockaddr* address, socklen_t* length) {
  if (Accept4 accept4_call = lookup_accept4()) {
    int fd = retry_eintr([&] { return accept4_call(listener, address, length, SOCK_CLOEXEC); });
    if (fd >= 0) return Fd(fd);
    // ENOSYS means that the library has the function but the kernel does not; no connection was
    // taken, so plain accept can still fetch it. Other errors, such as EAGAIN from an empty
    // backlog, go to the caller.
    if (errno != ENOSYS) return IoError::last_os();
  }
  return accept_then_mark(listener, address, length);
}

}  // namespace

Result<Fd> create_stream_socket(int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) return Fd(fd);
  // If the EINVAL has another cause than the flag, the plain call below fails as well and reports
  // its own error.
  if (errno != EINVAL) return IoError::last_os();
  Fd plain(::socket(family, SOCK_STREAM, 0));
  if (!plain.valid()) return IoError::last_os();
  if (Status status = set_cloexec(plain.get()); !status) return status.error();
  return plain;
}

// Has to be called before bind_to to affect that bind.
Status set_reuse_address(int fd) {
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) return IoError::last_os();
  return {};
}

Status set_reset_on_close(int fd, bool on) {
  linger setting{on ? 1 : 0, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &setting, sizeof setting) < 0) return IoError::last_os();
  return {};
}

Status bind_to(int fd, const sockaddr* address, socklen_t length) {
  if (::bind(fd, address, length) < 0) return IoError::last_os();
  return {};
}

Status listen_on(int fd, int backlog) {
  if (::listen(fd, backlog) < 0) return IoError::last_os();
  return {};
}

// Suits options whose value is an int; a structure such as the one of SO_LINGER does not fit
// `value`.
Result<int> socket_int_option(int fd, int level, int name) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, name, &value, &length) < 0) return IoError::last_os();
  return value;
}

Result<SocketAddress> local_address(int fd) {
  // Large enough for either family, which is known only after the call.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) return IoError::last_os();
  std::optional<SocketAddress> local = socket_address_from(reinterpret_cast<const sockaddr*>(&address));
  // getsockname succeeded, so errno says nothing about this case and the error is made by hand.
  if (!local) return IoError::os(EAFNOSUPPORT);
  return *local;
}

Result<Accepted> accept_connection(int listener) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  Result<Fd> connection = accept_cloexec(listener, reinterpret_cast<sockaddr*>(&address), &length);
  if (!connection) return connection.error();
  std::optional<SocketAddress> peer = socket_address_from(reinterpret_cast<const sockaddr*>(&address));
  if (!peer) return IoError::os(EAFNOSUPPORT);
  return Accepted{std::move(*connection), *peer};
}

// A result of 0 is the peer's orderly end, or an empty buffer. An interrupted call comes back as
// an error: unlike the accepts, it is not retried.
Result<std::size_t> receive(int fd, std::span<char> buffer) {
  ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
  if (n < 0) return IoError::last_os();
  return static_cast<std::size_t>(n);
}

// A result of 0 means that the time ran out. A signal handled meanwhile ends the wait with an
// error, and a caller that waits again must work out the time left.
Result<std::size_t> wait_readable(std::span<pollfd> fds, std::chrono::milliseconds timeout) {
  int ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
  if (ready < 0) return IoError::last_os();
  return static_cast<std::size_t>(ready);
}

Result<Fd> create_readiness_set() {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return IoError::last_os();
  return Fd(fd);
}

// Adding a descriptor that is already in the set fails with EEXIST.
Status watch_readable(int set, int fd, std::uint64_t key) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = key;
  if (::epoll_ctl(set, EPOLL_CTL_ADD, fd, &event) < 0) return IoError::last_os();
  return {};
}

// `events` needs room for at least one entry, or the call fails with EINVAL. Ready members that do
// not fit are left for later calls.
Result<std::size_t> wait_ready(int set, std::span<epoll_event> events, std::chrono::milliseconds timeout) {
  int ready = ::epoll_wait(set, events.data(), static_cast<int>(events.size()), static_cast<int>(timeout.count()));
  if (ready < 0) return IoError::last_os();
  return static_cast<std::size_t>(ready);
}
