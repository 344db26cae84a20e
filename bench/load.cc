// The load client: connections to a server on loopback, timed until their
// files are complete.
#include "load.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace bench {

using namespace std::chrono_literals;

namespace {

// Runs timed connections from several threads and gathers their outcomes into one result. run_load
// builds the payload and starts the threads; each runs drive, which claims a connection from a
// shared counter, carries it through one_connection and merges the outcome under the mutex. The
// result is read only after every thread is joined. open_idle stands apart: it opens silent
// connections from the calling thread and hands them over still open.
constexpr auto SYN_RETRY_THRESHOLD = 900ms;
constexpr std::size_t SEND_CHUNK = 1 << 20;
constexpr std::size_t MAX_UNANNOUNCED = 64;

// Failed covers connect and send; Lost means that all bytes were sent but a console line or the
// full file did not appear in time.
enum class Ending { Done, Failed, Lost };

// The ending starts as Failed, so the early returns before the send is complete need not set it.
// The end time has meaning only for Done.
struct Outcome {
  Ending ending = Ending::Failed;
  bool syn_retry = false;
  Clock::time_point start;
  Clock::time_point end;
};

// The references point at run_load's arguments and locals, which outlive the threads because it
// joins them. The counter is atomic; the result and the two optional times are touched under the
// mutex while threads run.
struct Shared {
  const Target& target;
  const LoadSpec& spec;
  const std::vector<char>& payload;
  Clock::time_point deadline;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  LoadResult result;
  std::optional<Clock::time_point> first_start;
  std::optional<Clock::time_point> last_end;
};

// Sends the payload over and over until the count is met: 2.5 MiB from a 1 MiB payload goes as 1,
// 1 and 0.5 MiB. The payload must not be empty, or the count would never fall.
bool send_bytes(int fd, std::size_t count, const std::vector<char>& payload) {
  while (count > 0) {
    std::size_t piece = std::min(count, payload.size());
    if (!write_all(fd, {payload.data(), piece})) return false;
    count -= piece;
  }
  return true;
}

bool wait_size(const std::string& path, std::size_t size, Clock::time_point deadline) {
  for (;;) {
    struct stat st {};
    // The size must match exactly. It is tested before the deadline, so a file that is already
    // complete passes even when the time is up.
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == size) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

Outcome one_connection(const Shared& shared) {
  Outcome outcome;
  outcome.start = Clock::now();
  Result<Fd> connection = connect_loopback(shared.target.port);
  // A lost SYN is commonly sent again after about a second, so a connect slower than this
  // threshold is taken for such a retry.
  outcome.syn_retry = Clock::now() - outcome.start > SYN_RETRY_THRESHOLD;
  if (!connection) return outcome;
  // Read while the socket is still open; this port is how the connection's announcement is found
  // among those of the other clients.
  std::uint16_t source = local_port_of(connection->get());
  if (!send_bytes(connection->get(), shared.spec.bytes_each, shared.payload)) return outcome;
  // Closing tells the server that no more bytes follow, so it comes before the wait for the
  // finished line.
  connection->reset();
  outcome.ending = Ending::Lost;
  // One deadline covers all three waits, so together they take no longer than about wait_timeout.
  Clock::time_point wait_deadline = Clock::now() + shared.spec.wait_timeout;
  std::optional<std::string> name = shared.target.console->take_announced(source, wait_deadline);
  if (!name) return outcome;
  if (!shared.target.console->take_finished(*name, wait_deadline)) return outcome;
  if (!wait_size(shared.target.directory + "/" + *name, shared.spec.bytes_each, wait_deadline))
    return outcome;
  outcome.end = Clock::now();
  outcome.ending = Ending::Done;
  return outcome;
}

void take_outcome(Shared& shared, const Outcome& outcome) {
  std::lock_guard<std::mutex> guard(shared.mutex);
  LoadResult& result = shared.result;
  // Failed and lost connections count for the first start too, while only completed ones move the
  // last end.
  if (!shared.first_start || outcome.start < *shared.first_start) shared.first_start = outcome.start;
  if (outcome.syn_retry) ++result.syn_retries;
  if (outcome.ending == Ending::Failed) ++result.failed;
  if (outcome.ending == Ending::Lost) ++result.lost;
  if (outcome.ending != Ending::Done) return;
  ++result.done;
  if (!shared.last_end || outcome.end > *shared.last_end) shared.last_end = outcome.end;
  // A retried connect still counts as done but would swamp the percentiles with the kernel's
  // timer.
  if (!outcome.syn_retry) {
    result.latencies.push_back(
        std::chrono::duration<double, std::micro>(outcome.end - outcome.start).count());
  }
}

void drive(Shared& shared) {
  for (;;) {
    if (Clock::now() > shared.deadline) {
      std::lock_guard<std::mutex> guard(shared.mutex);
      // The budget counts as hit only if connections are left unclaimed: with 300 wanted and the
      // counter at 300, the flag is false.
      shared.result.budget_hit = shared.next < shared.spec.connections;
      return;
    }
    // The increment claims a connection for this thread alone. Each thread may push the counter
    // one past the end before it leaves.
    if (shared.next++ >= shared.spec.connections) return;
    take_outcome(shared, one_connection(shared));
  }
}

}  // namespace

double LoadResult::percentile(double fraction) const {
  if (latencies.empty()) return 0;
  std::vector<double> sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  // Four latencies at 0.5 give index 2, the third smallest; a fraction of 1 would give index 4 and
  // is held to the last one.
  auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size()));
  return sorted[std::min(index, sorted.size() - 1)];
}

std::string LoadResult::remarks(const LoadSpec& spec) const {
  std::string text;
  auto add = [&](const std::string& piece) { text += (text.empty() ? "" : ", ") + piece; };
  if (done < spec.connections)
    add(std::to_string(done) + " of " + std::to_string(spec.connections) + " done");
  if (budget_hit) add("time budget reached");
  if (failed) add(std::to_string(failed) + " failed");
  if (lost) add(std::to_string(lost) + " lost");
  if (syn_retries) add(std::to_string(syn_retries) + " SYN retries (not in percentiles)");
  return text;
}

LoadResult run_load(const Target& target, const LoadSpec& spec) {
  // Between 1 byte and 1 MiB. The lower bound keeps send_bytes' rule even when connections send
  // nothing.
  std::vector<char> payload(std::min<std::size_t>(std::max<std::size_t>(spec.bytes_each, 1), SEND_CHUNK));
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  Shared shared{target, spec, payload, Clock::now() + spec.budget, {}, {}, {}, {}, {}};
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < spec.concurrency; ++i) clients.emplace_back([&shared] { drive(shared); });
  for (std::thread& client : clients) client.join();
  LoadResult result = std::move(shared.result);
  // With no completed connection the seconds stay 0, which per_second() turns into a rate of 0.
  if (shared.first_start && shared.last_end) {
    result.seconds = std::chrono::duration<double>(*shared.last_end - *shared.first_start).count();
  }
  return result;
}

std::vector<Fd> open_idle(const Target& target, std::size_t count, Clock::time_point deadline) {
  std::vector<Fd> connections;
  connections.reserve(count);
  while (connections.size() < count && Clock::now() < deadline) {
    // With 100 connections open, the next one waits until 36 have been announced; up to 64 open
    // there is nothing to wait for.
    std::size_t waiting_for = connections.size() > MAX_UNANNOUNCED ? connections.size() - MAX_UNANNOUNCED : 0;
    if (!target.console->wait_announced_count(waiting_for, deadline)) break;
    Result<Fd> connection = connect_loopback(target.port);
    if (!connection) break;
    connections.push_back(std::move(*connection));
  }
  return connections;
}

}  // namespace bench
