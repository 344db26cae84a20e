// The system's side of the network seam: the socket helpers, the readiness
// calls, the reserve's duplicates, the eventfd and the worker threads.
#include "net.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>

#include <thread>

#include "signal_stop.h"

Result<Accepted> SystemNet::accept(int listener) { return accept_connection(listener); }

// The leading :: picks the free function; without it the member, having the same parameters, would
// call itself without end.
Result<std::size_t> SystemNet::receive(int connection, std::span<char> buffer) {
  return ::receive(connection, buffer);
}

Status SystemNet::set_reset_on_close(int socket, bool on) { return ::set_reset_on_close(socket, on); }

Result<Fd> SystemNet::create_readiness_set() { return ::create_readiness_set(); }

Status SystemNet::watch_readable(int set, int fd, std::uint64_t key) { return ::watch_readable(set, fd, key); }

Result<std::size_t> SystemNet::wait_ready(int set, std::span<epoll_event> events, Timeout timeout) {
  return ::wait_ready(set, events, timeout);
}

Result<std::size_t> SystemNet::poll(std::span<pollfd> fds, Timeout timeout) { return wait_readable(fds, timeout); }

Result<Fd> SystemNet::spare_descriptor() {
  // The last argument is the lowest number allowed for the copy, so any free descriptor will do.
  int copy = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return IoError::last_os();
  return Fd(copy);
}

Result<Fd> SystemNet::create_notice() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return IoError::last_os();
  return Fd(fd);
}

namespace {

class ThreadAttributes {
 public:
  // Keeps the error code instead of throwing; the setters hand it back, so start_worker learns of
  // a failed initialisation from its first call. attr_ is declared before init_error_ and so is
  // zeroed before pthread_attr_init fills it.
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

// Takes ownership first, so the work is destroyed on this thread once its call returns.
void* run_work(void* argument) {
  std::unique_ptr<Work> work(static_cast<Work*>(argument));
  (*work)();
  return nullptr;
}

}  // namespace

Status SystemNet::start_worker(std::unique_ptr<Work>& work) {
  ThreadAttributes attributes;
  if (int rc = attributes.set_stack_size(WORKER_STACK_SIZE); rc != 0) return IoError::os(rc);
  if (int rc = attributes.block_stop_signals(); rc != 0) return IoError::os(rc);
  pthread_t thread{};
  // Only the raw pointer is passed, so a refused thread leaves the caller's work untouched. On
  // success the new thread may already have deleted the object before release() runs, which is
  // harmless because release() only clears the pointer. The pthread calls return their error code
  // rather than setting errno, hence IoError::os(rc).
  if (int rc = ::pthread_create(&thread, attributes.get(), run_work, work.get()); rc != 0) return IoError::os(rc);
  (void)work.release();  // the thread owns it now
  ::pthread_detach(thread);
  return {};
}

Net::Clock::time_point SystemNet::now() { return Clock::now(); }

// A negative time does not block, so FOREVER returns at once here, unlike in the waits.
void SystemNet::pause(Timeout time) { std::this_thread::sleep_for(time); }
