// The recorder and the worker thread it runs on.
#include "recorder.h"

#include <pthread.h>

#include <memory>

#include "console.h"
#include "files.h"
#include "signal_stop.h"
#include "sockets.h"

void record(Fd connection, MessageFile message) {
  // Owned in this order, so the file is closed first on every path, a
  // fatal stop of this thread included.
  Fd peer = std::move(connection);
  const std::string& file_name = message.name;
  if (!message.file) {
    // Closed unread, with the plain close such connections always had.
    (void)set_reset_on_close(peer.get(), false);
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
  (void)set_reset_on_close(peer.get(), true);
  BlockWrites writes(peer.get());
  char buffer[RECEIVE_BUFFER_SIZE] = {};
  for (;;) {
    Result<std::size_t> received = receive(peer.get(), buffer);
    if (!received) {
      ErrorKind kind = received.error().kind();
      if (kind == ErrorKind::WouldBlock || kind == ErrorKind::Interrupted) continue;
      print_err("-!- failed to collect data for writing to {}: {}\n", file_name, received.error());
      return;
    }
    if (*received == 0) {
      // Every byte is stored and the stream has ended: the one case in
      // which the peer sees a clean close.
      (void)set_reset_on_close(peer.get(), false);
      print_out("-i- finished receiving {}\n", file_name);
      return;
    }
    if (!writes.begin()) wait_for_the_stop();
    Status status = write_all(output.get(), {buffer, *received});
    writes.end();
    if (!status) {
      print_err("-!- failed to write to {}: {}\n", file_name, status.error());
      return;
    }
  }
}

namespace {

struct RecorderJob {
  RecorderEnds* ended;
  Fd connection;
  MessageFile message;
};

class ThreadAttributes {
 public:
  ThreadAttributes() : init_error_(::pthread_attr_init(&attr_)) {}
  ~ThreadAttributes() {
    if (init_error_ == 0) ::pthread_attr_destroy(&attr_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  int set_stack_size(std::size_t size) {
    if (init_error_ != 0) return init_error_;
    return ::pthread_attr_setstacksize(&attr_, size);
  }
  int block_stop_signals() {
    if (init_error_ != 0) return init_error_;
    return ::block_stop_signals(attr_);
  }
  const pthread_attr_t* get() const { return &attr_; }

 private:
  pthread_attr_t attr_{};
  int init_error_;
};

void* run_recorder(void* argument) {
  std::unique_ptr<RecorderJob> job(static_cast<RecorderJob*>(argument));
  try {
    record(std::move(job->connection), std::move(job->message));
  } catch (const FatalStop&) {
    // Only this thread ends; record() has closed what it held.
  }
  job->ended->notify();
  return nullptr;
}

}  // namespace

Status start_recorder(RecorderEnds& ended, Fd& connection, MessageFile& message) {
  ThreadAttributes attributes;
  if (int rc = attributes.set_stack_size(RECORDER_STACK_SIZE); rc != 0) return IoError::os(rc);
  if (int rc = attributes.block_stop_signals(); rc != 0) return IoError::os(rc);
  auto job = std::make_unique<RecorderJob>(RecorderJob{&ended, std::move(connection), std::move(message)});
  pthread_t thread{};
  if (int rc = ::pthread_create(&thread, attributes.get(), run_recorder, job.get()); rc != 0) {
    connection = std::move(job->connection);
    message = std::move(job->message);
    return IoError::os(rc);
  }
  job.release();  // NOLINT(bugprone-unused-return-value): the thread owns it now
  ::pthread_detach(thread);
  return {};
}
