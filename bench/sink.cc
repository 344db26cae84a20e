// The minimal sink: accept, create a file, one thread per connection.
#include "sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "fd.h"

namespace bench {

namespace {

constexpr std::size_t STACK_SIZE = std::size_t{2} * 1024 * 1024;
constexpr std::size_t SMALL_BLOCK = 512;
constexpr std::size_t LARGE_BLOCK = std::size_t{64} * 1024;

struct Job {
  Fd connection;
  std::string name;
  std::size_t block;
};

void say(const std::string& line) { (void)write_all(1, line); }

void copy_into(const Job& job, std::span<char> buffer) {
  Result<Fd> file = open_file(job.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (!file) return;
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::recv(job.connection.get(), buffer.data(), buffer.size(), 0); });
    if (n <= 0) break;
    if (!write_all(file->get(), {buffer.data(), static_cast<std::size_t>(n)})) return;
  }
  say("-i- finished receiving " + job.name + "\n");
}

// The buffer lives on the thread's stack, as a server of this design keeps
// it, so that the sink's memory per connection is its least. Apart, so
// that the small block's frame does not grow to the large one's (each page
// of a frame is touched when it is set up).
[[gnu::noinline]] void copy_small(const Job& job) {
  char buffer[SMALL_BLOCK];
  copy_into(job, buffer);
}

[[gnu::noinline]] void copy_large(const Job& job) {
  char buffer[LARGE_BLOCK];
  copy_into(job, buffer);
}

void* copy_stream(void* argument) {
  std::unique_ptr<Job> job(static_cast<Job*>(argument));
  if (job->block == LARGE_BLOCK) {
    copy_large(*job);
  } else {
    copy_small(*job);
  }
  return nullptr;
}

Fd listen_loopback(std::uint16_t port) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
      ::listen(listener.get(), 128) < 0) {
    return Fd();
  }
  return listener;
}

void start_copy(Fd connection, std::string name, std::size_t block, const pthread_attr_t& attributes) {
  auto job = std::make_unique<Job>(Job{std::move(connection), std::move(name), block});
  pthread_t thread{};
  if (::pthread_create(&thread, &attributes, copy_stream, job.get()) != 0) return;
  job.release();  // NOLINT(bugprone-unused-return-value): the thread owns it now
  ::pthread_detach(thread);
}

}  // namespace

int run_sink(std::uint16_t port, std::size_t block) {
  (void)::signal(SIGPIPE, SIG_IGN);
  Fd listener = listen_loopback(port);
  if (!listener.valid()) {
    std::perror("sink: listen");
    return 2;
  }
  ::mkdir("sink", 0777);
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  (void)::pthread_attr_setstacksize(&attributes, STACK_SIZE);
  const std::string port_text = std::to_string(port);
  for (unsigned long count = 1;; ++count) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = retry_eintr(
        [&] { return ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC); });
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // out of descriptors, say: no spinning
      continue;
    }
    std::string name = "sink/" + std::to_string(count);
    std::string line = "-i- receiving ";
    line += name;
    line += " from [127.0.0.1]:";
    line += std::to_string(ntohs(peer.sin_port));
    line += " on port ";
    line += port_text;
    line += "...\n";
    say(line);
    start_copy(Fd(fd), std::move(name), block, attributes);
  }
}

}  // namespace bench
