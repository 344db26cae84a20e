// A network for the tests of the accept loop and the recorder, beside the
// fake disk: listeners whose peers arrive when the test says (between any
// two calls too), connections that send what the test gives them and then
// end or fail, a readiness set and a poll that report as the kernel's do,
// workers that run when the test says, each on a thread of its own, and a
// clock that moves only while the loop waits. Every call is counted by the
// fault plan it shares with the fake disk and can be made to fail; its
// descriptors are the plan's, under the plan's descriptor limit, and the
// plan sees them closed.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fault_plan.h"
#include "ip_address.h"
#include "net.h"

class FakeNet final : public Net {
 public:
  enum class Call {
    Accept,
    Receive,
    SetResetOnClose,
    CreateReadinessSet,
    WatchReadable,
    WaitReady,
    Poll,
    SpareDescriptor,
    CreateNotice,
    StartWorker,
    Pause,
  };
  static constexpr const char* CALL_NAMES[] = {
      "net.accept",  "net.receive",          "net.set_reset_on_close", "net.create_readiness_set",
      "net.watch_readable", "net.wait_ready", "net.poll", "net.spare_descriptor", "net.create_notice",
      "net.start_worker",   "net.pause"};
  // How the plan names a call: "net.accept" and so on.
  static std::string_view call_name(Call call) { return CALL_NAMES[static_cast<std::size_t>(call)]; }

  // What a peer does once its connection is accepted: it sends the blocks
  // in turn (each received in pieces of at most the receiver's buffer),
  // then ends its stream, or, with an `end` error, the receive after the
  // last block fails so (ECONNRESET for a reset).
  struct Peer {
    SocketAddress address;
    std::vector<std::string> blocks;
    int end = 0;
  };

  // An accepted connection, as the test looks at it afterwards.
  struct Connection {
    std::string what;  // how the plan's closes name it: "connection 1", ...
    SocketAddress peer;
    std::string sent;            // every byte its peer sends
    std::size_t received = 0;    // bytes handed to a receive so far
    bool reset_on_close = false;  // as last set: how a close ends it
  };

  // A wait that was to sleep: how long it was asked for (FOREVER too), and
  // how long it slept before something was ready or its time passed.
  struct Wait {
    bool on_listeners;
    Timeout asked;
    Timeout slept;
  };

  // Its own count of calls, or one shared with the fake disk.
  FakeNet() : FakeNet(own_plan_) {}
  explicit FakeNet(FaultPlan& plan) : plan_(plan) { plan_.see_closes(); }
  FakeNet(const FakeNet&) = delete;
  FakeNet& operator=(const FakeNet&) = delete;
  ~FakeNet() override {
    // What the workers never run hold is closed as their threads would
    // close it: the file first, the connection last.
    workers_.clear();
  }

  // ---- what tests arrange ----

  // A listening socket's descriptor, to be given to the loop; the test
  // names the listener by its number.
  Fd listen() {
    Result<Fd> fd = plan_.descriptor("listener " + std::to_string(listeners_.size() + 1));
    if (fd) listeners_[fd->get()] = {};
    return std::move(fd).value_or(Fd());
  }
  // A peer connects to the listener and waits in its backlog.
  void arrive(int listener, Peer peer) {
    Listening& listening = listeners_[listener];
    if (listening.backlog.empty()) ready_order_.push_back(listener);
    listening.backlog.push_back(std::move(peer));
  }
  // The first waiting peer gives up before its connection is accepted.
  void withdraw(int listener) {
    Listening& listening = listeners_[listener];
    if (listening.backlog.empty()) return;
    listening.backlog.pop_front();
    if (listening.backlog.empty()) not_ready(listener);
  }
  std::size_t waiting(int listener) const {
    auto found = listeners_.find(listener);
    return found == listeners_.end() ? 0 : found->second.backlog.size();
  }
  // Another party acts just before the next call of the kind `call` (once).
  void before_next(Call call, std::function<void()> act) { before_.add(call, std::move(act)); }
  // Another party acts `after` into the next wait that would sleep (a
  // recorder ends, a peer arrives): the wait ends then if that makes
  // something ready. Acts are met in the order given.
  void during_next_wait(Timeout after, std::function<void()> act) {
    during_.push_back({after, std::move(act)});
  }

  // ---- the workers ----

  // How a worker is run: by default on a thread of its own, joined.
  void set_runner(std::function<void(Work&)> runner) { runner_ = std::move(runner); }
  // Runs every worker started so far, in the order started; returns once
  // they have ended, with how many there were.
  std::size_t run_workers() {
    std::vector<std::unique_ptr<Work>> starting = std::exchange(workers_, {});
    for (std::unique_ptr<Work>& work : starting) {
      if (runner_) {
        runner_(*work);
      } else {
        std::thread thread([&work] { (*work)(); });
        thread.join();
      }
      work.reset();
    }
    return starting.size();
  }

  // ---- what tests look at ----

  const std::vector<Connection>& connections() const { return connections_; }
  bool listener_resets(int listener) const {
    auto found = listeners_.find(listener);
    return found != listeners_.end() && found->second.reset_on_close;
  }
  const std::vector<Wait>& waits() const { return waits_; }
  // The waits that were not on listeners: the pauses of the back-off.
  std::vector<Timeout> pauses() const {
    std::vector<Timeout> pauses;
    for (const Wait& wait : waits_) {
      if (!wait.on_listeners) pauses.push_back(wait.slept);
    }
    return pauses;
  }
  // Waits without a time-out that nothing would have ended: a real loop
  // would sleep there until a peer came. Each returned as if woken.
  int endless_waits() const { return endless_waits_; }
  // Waits that returned at once a thousand times in a row, as a loop that
  // never takes what woke it would: each was then made to sleep its time.
  int spins() const { return spins_; }

  // The `n`-th call from now fails with `error` (see FaultPlan).
  void fail_call(std::uint64_t n, int error, int times = 1) { plan_.fail_call(n, error, times); }

  // ---- the Net calls ----

  Result<Accepted> accept(int listener) override {
    if (std::optional<IoError> error = enter(Call::Accept)) return *error;
    if (Status room = plan_.room_for_one(false); !room) return room.error();
    auto found = listeners_.find(listener);
    if (found == listeners_.end()) return IoError::os(ENOTSOCK);
    Listening& listening = found->second;
    if (listening.backlog.empty()) return IoError::os(EAGAIN);
    std::string what = "connection " + std::to_string(connections_.size() + 1);
    Result<Fd> fd = plan_.descriptor(what);
    if (!fd) return fd.error();
    Peer peer = std::move(listening.backlog.front());
    listening.backlog.pop_front();
    if (listening.backlog.empty()) not_ready(listener);
    std::string sent;
    for (const std::string& block : peer.blocks) sent += block;
    connections_.push_back({what, peer.address, sent, 0, listening.reset_on_close});
    open_.insert_or_assign(fd->get(), Receiving{connections_.size() - 1, std::move(peer)});
    return Accepted{std::move(*fd), connections_.back().peer};
  }

  Result<std::size_t> receive(int connection, std::span<char> buffer) override {
    if (std::optional<IoError> error = enter(Call::Receive)) return *error;
    auto found = open_.find(connection);
    if (found == open_.end()) return IoError::os(EBADF);
    Receiving& receiving = found->second;
    while (receiving.block < receiving.peer.blocks.size() &&
           receiving.offset == receiving.peer.blocks[receiving.block].size()) {
      ++receiving.block;
      receiving.offset = 0;
    }
    if (receiving.block == receiving.peer.blocks.size()) {
      if (receiving.peer.end != 0) return IoError::os(receiving.peer.end);
      return std::size_t{0};
    }
    const std::string& block = receiving.peer.blocks[receiving.block];
    std::size_t n = std::min(buffer.size(), block.size() - receiving.offset);
    std::copy_n(block.data() + receiving.offset, n, buffer.data());
    receiving.offset += n;
    connections_[receiving.index].received += n;
    return n;
  }

  Status set_reset_on_close(int socket, bool on) override {
    if (std::optional<IoError> error = enter(Call::SetResetOnClose)) return *error;
    if (auto listener = listeners_.find(socket); listener != listeners_.end()) {
      listener->second.reset_on_close = on;
    } else if (auto connection = open_.find(socket); connection != open_.end()) {
      connections_[connection->second.index].reset_on_close = on;
    } else {
      return IoError::os(EBADF);
    }
    return {};
  }

  Result<Fd> create_readiness_set() override {
    if (std::optional<IoError> error = enter(Call::CreateReadinessSet)) return *error;
    Result<Fd> set = plan_.descriptor("readiness set");
    if (set) sets_[set->get()] = {};
    return set;
  }

  Status watch_readable(int set, int fd, std::uint64_t key) override {
    if (std::optional<IoError> error = enter(Call::WatchReadable)) return *error;
    auto found = sets_.find(set);
    if (found == sets_.end()) return IoError::os(EBADF);
    if (!found->second.emplace(fd, key).second) return IoError::os(EEXIST);
    return {};
  }

  // Reports the members in the order they became ready, as a
  // level-triggered set with room for all of them does.
  Result<std::size_t> wait_ready(int set, std::span<epoll_event> events, Timeout timeout) override {
    if (std::optional<IoError> error = enter(Call::WaitReady)) return *error;
    auto found = sets_.find(set);
    if (found == sets_.end()) return IoError::os(EBADF);
    const std::map<int, std::uint64_t>& members = found->second;
    auto ready = [&] {
      std::size_t count = 0;
      for (int listener : ready_order_) {
        auto member = members.find(listener);
        if (member == members.end() || count == events.size()) continue;
        events[count] = epoll_event{};
        events[count].events = EPOLLIN;
        events[count].data.u64 = member->second;
        ++count;
      }
      return count;
    };
    return sleep_until(true, timeout, ready);
  }

  // Listeners are ready while peers wait on them; any other descriptor (the
  // recorders' eventfd) is asked of the system, without waiting.
  Result<std::size_t> poll(std::span<pollfd> fds, Timeout timeout) override {
    if (std::optional<IoError> error = enter(Call::Poll)) return *error;
    bool on_listeners = !fds.empty() && listeners_.contains(fds[0].fd);
    auto ready = [&] {
      std::size_t count = 0;
      for (pollfd& fd : fds) {
        fd.revents = 0;
        if (auto listener = listeners_.find(fd.fd); listener != listeners_.end()) {
          if (!listener->second.backlog.empty()) fd.revents = static_cast<short>(fd.events & POLLIN);
        } else {
          (void)::poll(&fd, 1, 0);
        }
        count += fd.revents != 0 ? 1U : 0U;
      }
      return count;
    };
    return sleep_until(on_listeners, timeout, ready);
  }

  Result<Fd> spare_descriptor() override {
    if (std::optional<IoError> error = enter(Call::SpareDescriptor)) return *error;
    return plan_.descriptor("spare descriptor", true);
  }

  Result<Fd> create_notice() override {
    if (std::optional<IoError> error = enter(Call::CreateNotice)) return *error;
    if (Status room = plan_.room_for_one(false); !room) return room.error();
    // A real eventfd: the recorders' ends write it and the waiter reads it.
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return IoError::last_os();
    return Fd(fd);
  }

  Status start_worker(std::unique_ptr<Work>& work) override {
    if (std::optional<IoError> error = enter(Call::StartWorker)) return *error;
    workers_.push_back(std::move(work));
    return {};
  }

  Clock::time_point now() override { return now_; }

  void pause(Timeout time) override {
    (void)enter(Call::Pause);
    now_ += time;
    waits_.push_back({false, time, time});
  }

 private:
  static constexpr Clock::time_point START = Clock::time_point(std::chrono::hours(1));
  static constexpr int SPIN = 1000;

  struct Listening {
    std::deque<Peer> backlog;
    bool reset_on_close = false;
  };
  struct Receiving {
    std::size_t index;  // in connections_
    Peer peer;
    std::size_t block = 0;
    std::size_t offset = 0;
  };
  struct During {
    Timeout after;
    std::function<void()> act;
  };

  std::optional<IoError> enter(Call call) {
    before_.run(call);
    if (call != Call::WaitReady && call != Call::Poll) at_once_ = 0;
    return plan_.enter(call_name(call));
  }

  void not_ready(int listener) { std::erase(ready_order_, listener); }

  // What is ready now, or, with a time-out, once the acts meant for a wait
  // have made something ready or the time has passed.
  template <class Ready>
  Result<std::size_t> sleep_until(bool on_listeners, Timeout timeout, Ready ready) {
    std::size_t count = ready();
    if (count > 0 || timeout == Timeout(0)) {
      if (count > 0 && timeout != Timeout(0) && ++at_once_ >= SPIN) {
        ++spins_;
        at_once_ = 0;
        if (timeout != FOREVER) now_ += timeout;
        waits_.push_back({on_listeners, timeout, timeout == FOREVER ? Timeout(0) : timeout});
        return std::size_t{0};
      }
      return count;
    }
    at_once_ = 0;
    Timeout slept{0};
    while (!during_.empty() && (timeout == FOREVER || during_.front().after <= timeout)) {
      During next = std::move(during_.front());
      during_.pop_front();
      if (next.after > slept) {
        now_ += next.after - slept;
        slept = next.after;
      }
      next.act();
      if ((count = ready()) > 0) {
        waits_.push_back({on_listeners, timeout, slept});
        return count;
      }
    }
    if (timeout == FOREVER) {
      ++endless_waits_;
      waits_.push_back({on_listeners, timeout, slept});
      return std::size_t{0};
    }
    now_ += timeout - slept;
    waits_.push_back({on_listeners, timeout, timeout});
    return std::size_t{0};
  }

  FaultPlan own_plan_;
  FaultPlan& plan_;
  std::map<int, Listening> listeners_;
  std::vector<int> ready_order_;  // listeners with peers waiting, in the order they became ready
  std::map<int, std::map<int, std::uint64_t>> sets_;  // set -> member -> key
  std::vector<Connection> connections_;
  std::map<int, Receiving> open_;  // by descriptor
  ActsBefore<Call> before_;
  std::deque<During> during_;
  std::vector<std::unique_ptr<Work>> workers_;
  std::function<void(Work&)> runner_;
  std::vector<Wait> waits_;
  Clock::time_point now_ = START;
  int at_once_ = 0;
  int endless_waits_ = 0;
  int spins_ = 0;
};
