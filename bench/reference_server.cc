// The reference servers: a bare sink, and a loop of the required
// admission steps (the console lines included, written without a lock).
#include "reference_server.h"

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
#include <string>
#include <thread>

#include "files.h"

namespace bench {

namespace {

constexpr std::size_t STACK_SIZE = std::size_t{2} * 1024 * 1024;
constexpr std::size_t BLOCK = 512;

// One connection on its way from the accept loop to its thread. `name` is also needed after the
// file is open, for the finished line.
struct Job {
  Fd connection;
  Fd file;
  std::string name;  // the sink opens its file in the thread
  bool finished_line = false;
};

// Thread entry point. It takes over the job released by the accept loop, so the job is destroyed
// on whichever return is taken.
void* record(void* argument) {
  std::unique_ptr<Job> job(static_cast<Job*>(argument));
  if (!job->file.valid()) {
    // O_EXCL refuses a name that exists already: a "sink/1" left by an earlier run ends the thread
    // before anything is received.
    Result<Fd> file = open_file(job->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (!file) return nullptr;
    job->file = std::move(*file);
  }
  // On the thread's stack, as a server of this design keeps it.
  char buffer[BLOCK];
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::recv(job->connection.get(), buffer, sizeof buffer, 0); });
    // Zero means the peer ended its side in order, and only then is the line written; a receive
    // error leaves the loop silently.
    if (n == 0 && job->finished_line) (void)write_all(1, "-i- finished receiving " + job->name + "\n");
    if (n <= 0) break;
    if (!write_all(job->file.get(), {buffer, static_cast<std::size_t>(n)})) break;
  }
  // The file is given up first; the connection stays in the job until that is destroyed on return.
  job->file.reset();
  return nullptr;
}

// The first free name in the server's order; `next` remembers where the
// numbered names were left, as the server's namer does.
std::string choose_name(std::uint16_t port, long& next) {
  if (!path_exists("sorvane.sorvane")) return "sorvane.sorvane";
  // `next` is not advanced when a name is returned, since the file does not exist yet. If 1 is
  // taken, 2 is returned and `next` stays 2; the following call finds 2 present once it was
  // created and moves on to 3. Gaps below `next` are not filled again.
  for (;; ++next) {
    std::string name = std::to_string(port) + "/sorvane" + std::to_string(next) + ".sorvane";
    if (!path_exists(name.c_str())) return name;
  }
}

// Runs the admission steps in the accept loop's thread, so `next` needs no lock. Null means the
// file could not be created; the receiving line has been written by then.
std::unique_ptr<Job> admit(Fd connection, const sockaddr_in& peer, std::uint16_t port, long& next) {
  std::string name = choose_name(port, next);
  std::string peer_text = "[::ffff:127.0.0.1]:" + std::to_string(ntohs(peer.sin_port));
  std::string port_text = std::to_string(port);
  (void)write_all(1, "-i- receiving " + name + " from " + peer_text + " on port " + port_text + "...\n");
  ::mkdir(port_text.c_str(), 0777);
  // A numbered name lies inside the port's directory, so the mkdir has to come first. On later
  // admissions that mkdir merely fails because the directory exists.
  Result<Fd> file = open_file(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (!file) return nullptr;
  // Opened anew for each admission, and O_APPEND places the entry at the current end. If the log
  // cannot be opened, the admission still goes ahead.
  if (Result<Fd> log = open_file(".sorvaneslog", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)) {
    (void)write_all(log->get(), name + ": " + peer_text + " via port " + port_text + "\n");
  }
  // The finished line is one of the required steps too.
  return std::make_unique<Job>(Job{std::move(connection), std::move(*file), std::move(name), true});
}

Fd listen_loopback(std::uint16_t port) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Lets a restarted server bind the port while connections of the previous one are still in
  // TIME_WAIT.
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

}  // namespace

// Compares against name_of, so each spelling is kept in one place; an unknown name gives nullopt.
std::optional<Reference> reference_named(std::string_view name) {
  if (name == name_of(Reference::Sink)) return Reference::Sink;
  if (name == name_of(Reference::Admission)) return Reference::Admission;
  return std::nullopt;
}

std::string_view name_of(Reference reference) { return reference == Reference::Sink ? "sink" : "admission"; }

// Returns 2 if the port cannot be listened on; otherwise the accept loop has no exit.
int run_reference(Reference reference, std::uint16_t port) {
  (void)::signal(SIGPIPE, SIG_IGN);
  Fd listener = listen_loopback(port);
  if (!listener.valid()) {
    std::perror("reference: listen");
    return 2;
  }
  ::mkdir("sink", 0777);
  // One attribute set serves every thread. Detached threads are never joined, and their resources
  // are freed when they end.
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  (void)::pthread_attr_setstacksize(&attributes, STACK_SIZE);
  (void)::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  long next = 1;
  // A failed accept also advances the count through `continue`, so sink file numbers may have gaps
  // but do not repeat within a run.
  for (unsigned long count = 1;; ++count) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    Fd connection(retry_eintr([&] {
      return ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    }));
    if (!connection.valid()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // out of descriptors, say: no spinning
      continue;
    }
    std::unique_ptr<Job> job;
    if (reference == Reference::Sink) {
      job = std::make_unique<Job>(Job{std::move(connection), Fd(), "sink/" + std::to_string(count)});
    } else {
      job = admit(std::move(connection), peer, port, next);
    }
    pthread_t thread{};
    // Ownership is released only after the thread has started. By then the thread may already have
    // destroyed the job, which is harmless because release just forgets the pointer. On failure
    // the job is still owned here and goes at the end of the pass.
    if (job && ::pthread_create(&thread, &attributes, record, job.get()) == 0) {
      (void)job.release();  // the thread owns it now
    }
  }
}

}  // namespace bench
