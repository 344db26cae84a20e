// The recorder and the worker thread it runs on.
#include "recorder.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <memory>

#include "console.h"
#include "sockets.h"

void record(Fd connection, const std::string& file_name) {
  char buffer[RECEIVE_BUFFER_SIZE] = {};
  // Declared after the connection, so it is closed first on every path,
  // a fatal stop of this thread included.
  Result<Fd> file = open_file(file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (!file) {
    print_err("-!- failed to open file {} for writing: {}\n", file_name, file.error());
    return;
  }
  for (;;) {
    Result<std::size_t> received = receive(connection.get(), buffer);
    if (!received) {
      ErrorKind kind = received.error().kind();
      if (kind == ErrorKind::WouldBlock || kind == ErrorKind::Interrupted) continue;
      print_err("-!- failed to collect data for writing to {}: {}\n", file_name, received.error());
      return;
    }
    if (*received == 0) {
      print_out("-i- finished receiving {}\n", file_name);
      return;
    }
    if (Status status = write_all(file->get(), {buffer, *received}); !status) {
      print_err("-!- failed to write to {}: {}\n", file_name, status.error());
      return;
    }
  }
}

namespace {

struct RecorderJob {
  Fd connection;
  std::string file_name;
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
  const pthread_attr_t* get() const { return &attr_; }

 private:
  pthread_attr_t attr_{};
  int init_error_;
};

void* run_recorder(void* argument) {
  std::unique_ptr<RecorderJob> job(static_cast<RecorderJob*>(argument));
  try {
    record(std::move(job->connection), job->file_name);
  } catch (const FatalStop&) {
    // Only this thread ends; record() has closed what it held.
  }
  if (int events = recorder_end_events(); events >= 0) {
    std::uint64_t one = 1;
    (void)!::write(events, &one, sizeof one);
  }
  return nullptr;
}

}  // namespace

int recorder_end_events() {
  static const int events = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return events;
}

Status start_recorder(Fd& connection, const std::string& file_name) {
  ThreadAttributes attributes;
  if (int rc = attributes.set_stack_size(RECORDER_STACK_SIZE); rc != 0) return IoError::os(rc);
  auto job = std::make_unique<RecorderJob>(RecorderJob{std::move(connection), file_name});
  pthread_t thread{};
  if (int rc = ::pthread_create(&thread, attributes.get(), run_recorder, job.get()); rc != 0) {
    connection = std::move(job->connection);
    return IoError::os(rc);
  }
  job.release();  // NOLINT(bugprone-unused-return-value): the thread owns it now
  ::pthread_detach(thread);
  return {};
}
