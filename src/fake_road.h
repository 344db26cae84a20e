// For the unit tests of the accept loop: the loop built on the fake disk
// and the fake network, which share one fault plan, the peers it serves,
// and every console line it writes, with the thread that wrote it. Both
// console streams go to one pipe, so that their lines keep their order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "accept_loop.h"
#include "console.h"
#include "fake_disk.h"
#include "fake_net.h"
#include "fault_plan.h"
#include "ip_address.h"
#include "kit.h"

struct ConsoleLine {
  std::string thread;  // "main", or "worker N" for the N-th worker run
  std::string text;    // without its line feed

  friend bool operator==(const ConsoleLine&, const ConsoleLine&) = default;
};

inline void PrintTo(const ConsoleLine& line, std::ostream* out) { *out << line.thread << ": " << line.text; }

inline SocketAddress socket_address(std::string_view ip, std::uint16_t port) {
  return {*parse_ip_address(ip), port};
}

class FakeRoad {
 public:
  FakeRoad() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      console_.reset(ends[0]);
      console_end_.reset(ends[1]);
    }
    point_console_at(Stream::Out, console_end_.get());
    point_console_at(Stream::Err, console_end_.get());
    net.set_runner([this](Work& work) {
      take("main");
      std::thread worker([&work] { work(); });
      worker.join();
      take("worker " + std::to_string(++workers_run_));
    });
  }
  ~FakeRoad() {
    point_console_at(Stream::Out, 1);
    point_console_at(Stream::Err, 2);
  }
  FakeRoad(const FakeRoad&) = delete;
  FakeRoad& operator=(const FakeRoad&) = delete;

  FaultPlan plan;
  FakeDisk disk{plan};
  FakeNet net{plan};

  // Makes the loop, which takes its descriptors through the fakes.
  AcceptLoop& loop() {
    if (!loop_) loop_.emplace(disk, net);
    return *loop_;
  }
  // A listener to be served, named by its descriptor number.
  int listen(PortPrivacy privacy, std::uint16_t port) {
    Fd listener = net.listen();
    int fd = listener.get();
    listeners_.push_back({privacy, port, std::move(listener)});
    return fd;
  }
  void serve(AddressSet blocked = {}, AddressSet allowed = {}) {
    loop().serve(std::move(listeners_), std::move(blocked), std::move(allowed));
    take("main");
  }
  void step(int times = 1) {
    for (int i = 0; i < times; ++i) {
      loop().step();
      take("main");
    }
  }
  // Steps, running the workers started, until the loop waits for a peer
  // with none waiting and no worker left to run; false when that takes
  // more than `bound` steps.
  bool settle(int bound = 200) {
    for (int i = 0; i < bound; ++i) {
      int endless = net.endless_waits();
      step();
      bool ran = net.run_workers() > 0;
      if (!ran && net.endless_waits() > endless) return true;
    }
    return false;
  }

  // A peer that arrives now and sends `blocks`, then ends its stream (or
  // fails with `end`).
  SocketAddress arrive(int listener, std::string_view ip, std::uint16_t port,
                       std::vector<std::string> blocks = {"an upload"}, int end = 0) {
    SocketAddress address = socket_address(ip, port);
    net.arrive(listener, {address, std::move(blocks), end});
    return address;
  }

  // Every line so far, in the order each thread wrote them.
  const std::vector<ConsoleLine>& lines() {
    take("main");
    return lines_;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> texts;
    for (const ConsoleLine& line : lines()) texts.push_back(line.text);
    return texts;
  }
  void forget_lines() {
    take("main");
    lines_.clear();
  }

 private:
  void take(const std::string& thread) {
    std::string text;
    char block[4096];
    for (ssize_t n; (n = ::read(console_.get(), block, sizeof block)) > 0;)
      text.append(block, static_cast<std::size_t>(n));
    for (std::string& line : kit::lines_of(text)) lines_.push_back({thread, std::move(line)});
  }

  Fd console_;
  Fd console_end_;
  std::optional<AcceptLoop> loop_;
  std::vector<PortListener> listeners_;
  std::vector<ConsoleLine> lines_;
  int workers_run_ = 0;
};

// The lines of the behaviour, as the tests expect them.
namespace expect {

inline std::string peer_text(const SocketAddress& peer) { return format_socket_address(peer); }

inline ConsoleLine receiving(const std::string& name, const SocketAddress& peer, std::uint16_t port) {
  return {"main",
          "-i- receiving " + name + " from " + peer_text(peer) + " on port " + std::to_string(port) + "..."};
}
inline ConsoleLine finished(const std::string& worker, const std::string& name) {
  return {worker, "-i- finished receiving " + name};
}
inline ConsoleLine blocked(const SocketAddress& peer) {
  return {"main", "-x- connection refused for " + peer_text(peer) + " (address found in .nosorvanes)"};
}
inline ConsoleLine not_allowed(const SocketAddress& peer) {
  return {"main", "-x- connection refused for " + peer_text(peer) + " (address not found in .yesorvanes)"};
}
inline ConsoleLine accept_failure(std::uint16_t port, int error) {
  return {"main", "-!- failed to accept connection on port " + std::to_string(port) + ": " + IoError::os(error).text()};
}

}  // namespace expect
