// One small function per socket operation; each failure carries its
// system error.
#pragma once

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fd.h"
#include "ip_address.h"

// A TCP stream socket, close-on-exec from its creation (or right after it,
// where the kernel refuses SOCK_CLOEXEC as invalid).
Result<Fd> create_stream_socket(int family);
Status set_reuse_address(int fd);
// On: closing the socket resets the connection (SO_LINGER with a zero
// time) instead of ending it in order; off: the plain close again.
Status set_reset_on_close(int fd, bool on);
Status bind_to(int fd, const sockaddr* address, socklen_t length);
Status listen_on(int fd, int backlog);
// An integer socket option (SO_TYPE, SO_ACCEPTCONN, ...).
Result<int> socket_int_option(int fd, int level, int name);
// The local address of an IPv4 or IPv6 socket.
Result<SocketAddress> local_address(int fd);

struct Accepted {
  Fd connection;  // blocking, close-on-exec
  SocketAddress peer;
};

// One accept on a listener: accept4 with SOCK_CLOEXEC where the C library
// has it (looked up once at run time), else accept and FIOCLEX. EINTR is
// retried; an empty backlog on a non-blocking listener is WouldBlock.
Result<Accepted> accept_connection(int listener);

// One recv(2) without flags.
Result<std::size_t> receive(int fd, std::span<char> buffer);

// poll(2): waits at most `timeout` (a negative one: without end) until one
// of the descriptors has an event; the number that have.
Result<std::size_t> wait_readable(std::span<pollfd> fds, std::chrono::milliseconds timeout);

// A readiness set (epoll), close-on-exec.
Result<Fd> create_readiness_set();
// Adds `fd` to the set, level-triggered, for readability; its events carry
// `key`.
Status watch_readable(int set, int fd, std::uint64_t key);
// Waits at most `timeout` (0: only looks; a negative one: without end)
// until a member of the set is ready; the number of `events` filled in.
Result<std::size_t> wait_ready(int set, std::span<epoll_event> events, std::chrono::milliseconds timeout);
