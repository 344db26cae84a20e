// The recorder, and the work its thread does.
#include "recorder.h"

#include <memory>
#include <string_view>
#include <utility>

#include "console.h"
#include "signal_stop.h"

void record(Net& net, Disk& disk, Fd connection, MessageFile message) {
  // Owned in this order, so the file is closed first on every path, a
  // fatal stop of this thread included.
  Fd peer = std::move(connection);
  const std::string& file_name = message.name;
  if (!message.file) {
    // Closed unread, with the plain close such connections always had.
    (void)net.set_reset_on_close(peer.get(), false);
    print_err("-!- failed to open file {} for writing: {}\n", file_name, message.file.error());
    return;
  }
  Fd output = std::move(*message.file);
  // With nothing left unread, the kernel ends a closed connection in order,
  // however it was closed (the process ending included), which tells the
  // peer its bytes arrived: until they are all stored, a close resets it.
  // The listener has set that already, but for a connection that queued
  // before it did (during start-up, or on a socket handed over by a
  // service manager); so it is set again before the first receive. Cannot
  // fail on a TCP socket.
  (void)net.set_reset_on_close(peer.get(), true);
  BlockWrites writes(peer.get());
  char buffer[RECEIVE_BUFFER_SIZE] = {};
  for (;;) {
    Result<std::size_t> received = net.receive(peer.get(), buffer);
    if (!received) {
      ErrorKind kind = received.error().kind();
      if (kind == ErrorKind::WouldBlock || kind == ErrorKind::Interrupted) continue;
      print_err("-!- failed to collect data for writing to {}: {}\n", file_name, received.error());
      return;
    }
    if (*received == 0) {
      // Every byte is stored and the stream has ended: the one case in
      // which the peer sees a clean close.
      (void)net.set_reset_on_close(peer.get(), false);
      print_out("-i- finished receiving {}\n", file_name);
      return;
    }
    if (!writes.begin()) wait_for_the_stop();
    Status status = disk.write(output, std::string_view(buffer, *received));
    writes.end();
    if (!status) {
      print_err("-!- failed to write to {}: {}\n", file_name, status.error());
      return;
    }
  }
}

namespace {

// One connection's recording, as its worker thread runs it. The members
// end in reverse order: the message file first, the connection last.
class Recording final : public Work {
 public:
  Recording(Net& net, Disk& disk, RecorderEnds& ended, Fd connection, MessageFile message)
      : net_(net), disk_(disk), ended_(ended), connection_(std::move(connection)), message_(std::move(message)) {}

  void operator()() override {
    try {
      record(net_, disk_, std::move(connection_), std::move(message_));
    } catch (const FatalStop&) {
      // Only this thread ends; record() has closed what it held.
    }
    ended_.notify();
  }

  int connection() const { return connection_.get(); }
  const std::string& name() const { return message_.name; }

 private:
  Net& net_;
  Disk& disk_;
  RecorderEnds& ended_;
  Fd connection_;
  MessageFile message_;
};

}  // namespace

void start_recorder(Net& net, Disk& disk, RecorderEnds& ended, Fd connection, MessageFile message) {
  auto recording = std::make_unique<Recording>(net, disk, ended, std::move(connection), std::move(message));
  const Recording& unstarted = *recording;
  std::unique_ptr<Work> work = std::move(recording);
  Status started = net.start_worker(work);
  if (started) return;
  (void)net.set_reset_on_close(unstarted.connection(), false);
  print_err("-!- failed to start recorder for {}: {}\n", unstarted.name(), started.error());
}
