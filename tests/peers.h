// Helpers for tests about connections: how the server writes a peer, the
// lines it prints about one, and which file it gave to which peer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "harness.h"

namespace harness {

// The client's socket address as the server writes it: a client on an IPv4
// socket reaching a wildcard [::] listener arrives IPv4-mapped.
inline std::string peer_text(const Fd& client, bool via_wildcard) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&address), &length);
  char text[INET6_ADDRSTRLEN] = {};
  std::string peer;
  std::uint16_t port = 0;
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
    if (!via_wildcard) return peer.append(text).append(":").append(std::to_string(port));
    peer.append("[::ffff:");
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
    peer.append("[");
  }
  return peer.append(text).append("]:").append(std::to_string(port));
}

inline std::string receiving_line(std::string_view name, std::string_view peer, std::uint16_t port) {
  return "-i- receiving " + std::string(name) + " from " + std::string(peer) + " on port " +
         std::to_string(port) + "...\n";
}

// The mode line printed at start-up for a "p" port.
inline std::string local_only_line(std::uint16_t port) {
  return "-i- accepting only local connections on port " + std::to_string(port) + "\n";
}

inline std::string finished_line(std::string_view name) {
  return "-i- finished receiving " + std::string(name) + "\n";
}

inline std::string log_line(std::string_view name, std::string_view peer, std::uint16_t port) {
  return std::string(name) + ": " + std::string(peer) + " via port " + std::to_string(port) + "\n";
}

// Peer text -> file name, from the "-i- receiving" lines of `out`.
inline std::map<std::string, std::string> names_by_peer(std::string_view out) {
  std::map<std::string, std::string> names;
  constexpr std::string_view head = "-i- receiving ";
  for (const std::string& line : lines_of(out)) {
    if (line.rfind(head, 0) != 0) continue;
    std::size_t from = line.find(" from ", head.size());
    std::size_t on = line.rfind(" on port ");
    if (from == std::string::npos || on == std::string::npos || on < from) continue;
    names[line.substr(from + 6, on - from - 6)] = line.substr(head.size(), from - head.size());
  }
  return names;
}

// Connects from `source` (any loopback address when empty), sends
// `payload`, half-closes and waits until the server has recorded it all.
// Returns the name the server gave the connection, or "" on failure.
inline std::string record_one(const Server& server, std::string_view host, std::uint16_t port,
                              std::string_view payload, bool via_wildcard, std::string_view source = {}) {
  Fd client = connect_to(host, port, source);
  if (!client.valid()) return {};
  std::string peer = peer_text(client, via_wildcard);
  send_all(client, payload);
  shut_write(client);
  (void)read_until_closed(client);
  if (!server.wait_out(" from " + peer + " on port ")) return {};
  std::string name = names_by_peer(server.out())[peer];
  if (!server.wait_out(finished_line(name))) return {};
  return name;
}

}  // namespace harness
