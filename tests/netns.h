// Network namespaces for whole-program tests: hosts of their own, joined by
// virtual links, each with its own addresses, routes and firewall, so that
// several servers can share one port number and peers can come from many
// addresses. Free of any test framework: failures come back as texts.
//
// A namespace is held by a descriptor only, never by a name in /run/netns:
// nothing can collide with a parallel test, and whatever a test leaves
// behind (links, addresses, nftables rules) goes with the namespace once
// its object and the last process inside it are gone, even if the test
// process is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"

namespace netns {

// The full path of a system tool (ip, nft), looked for in PATH and in the
// sbin directories; empty when it is not installed.
std::string find_tool(std::string_view name);

// What a command run in a namespace did: its exit status (-1 when it did
// not exit normally) and everything it wrote, standard output first.
struct Outcome {
  int status = -1;
  std::string output;
  bool ok() const { return status == 0; }
};

class Namespace {
 public:
  // A fresh network namespace with its loopback up. `label` names it in
  // messages. Check valid(); error() says why it could not be made.
  explicit Namespace(std::string label);
  Namespace(Namespace&&) = default;
  Namespace& operator=(Namespace&&) = default;
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;
  ~Namespace() = default;

  bool valid() const { return fd_.valid(); }
  const std::string& error() const { return error_; }
  const std::string& label() const { return label_; }
  // A path that opens this namespace from any process while the object
  // lives ("ip link ... netns PATH", "nsenter --net=PATH").
  const std::string& path() const { return path_; }

  // Runs a program inside the namespace and waits for it; argv[0] is
  // looked up with find_tool.
  Outcome run(std::vector<std::string> argv) const;
  // Runs `ip` with these arguments; the failure as a text, empty on success.
  std::string ip(std::vector<std::string> arguments) const;
  // Loads an nftables ruleset (nft -f FILE); the failure as a text.
  std::string nft(std::string_view ruleset) const;
  // Writes a value under /proc/sys/net of this namespace
  // ("ipv4/ip_forward"); the failure as a text.
  std::string sysctl(std::string_view key, std::string_view value) const;

  // For harness::ServerOptions::in_child: moves the child into this
  // namespace before exec, and has it killed if the test process dies
  // (strictly: when the thread that started it ends, so start servers from
  // the test's own thread). Ends the child with status 125 when the move
  // fails.
  std::function<void()> joiner() const;

 private:
  std::string label_;
  std::string path_;
  std::string error_;
  Fd fd_;
};

// Runs the calling thread in a namespace while the object lives: sockets
// made meanwhile belong to that namespace (and keep belonging to it after).
class ThreadIn {
 public:
  explicit ThreadIn(const Namespace& target);
  ~ThreadIn();
  ThreadIn(const ThreadIn&) = delete;
  ThreadIn& operator=(const ThreadIn&) = delete;
  bool entered() const { return entered_; }

 private:
  Fd home_;
  bool entered_ = false;
};

// Why the namespace tests cannot run here (not root, no namespaces, no
// ip), or empty when they can.
std::string why_unavailable();
// The same for nftables, tried in a namespace of its own.
std::string why_no_nftables();

// A virtual Ethernet link between two namespaces: device `name_a` in `a`,
// `name_b` in `b`, both up, with fixed MAC addresses made from `number`
// (02:00:00:00:NUMBER:01 and :02) so that neighbour entries can be set
// without asking. The failure as a text.
std::string link(const Namespace& a, std::string_view name_a, const Namespace& b, std::string_view name_b,
                 std::uint8_t number);
// The MAC address that link() gave end 1 (in a) or 2 (in b).
std::string link_mac(std::uint8_t number, int end);

// A bridge `name` in `ns` with MAC address `mac`, up, holding the devices
// `ports` of that namespace.
std::string add_bridge(const Namespace& ns, std::string_view name, std::string_view mac,
                       const std::vector<std::string>& ports);

// Adds an address ("192.0.2.1/24", "2001:db8::1/64") to a device; IPv6
// addresses skip duplicate detection, so they are usable at once.
std::string add_address(const Namespace& ns, std::string_view device, std::string_view address);
// A permanent neighbour entry: `address` is reached at `mac` on `device`,
// so that no packet waits for address resolution.
std::string add_neighbour(const Namespace& ns, std::string_view device, std::string_view address,
                          std::string_view mac);

// Connection attempts made all at once from `from`, one from each entry of
// `sources` (bound as the local address), and what became of them.
struct Attempts {
  std::vector<Fd> connected;  // non-blocking, connected
  int refused = 0;            // answered by a reset
  int unanswered = 0;         // still waiting when the time was up (then closed)
  std::vector<std::string> failures;
};
Attempts connect_all(const Namespace& from, std::string_view host, std::uint16_t port,
                     const std::vector<std::string>& sources, std::chrono::steady_clock::duration wait);

}  // namespace netns
