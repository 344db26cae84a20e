// Peers that keep uploading while a server is restarted or upgraded, for
// the check under a booted systemd: each client connects to 127.0.0.1:PORT,
// sends 100 bytes of its own, ends its side and waits for the server's
// close, again and again, until SIGTERM or SIGINT. Then every upload whose
// client saw a clean close (its end answered by the server's close) is
// looked for, whole, among the files under DIR.
//   restart_peers --port=PORT --stored=DIR [--clients=4] [--progress=FILE]
// While it runs, FILE holds the number of uploads acknowledged so far; at
// the end one line on standard output gives the figures:
//   uploads N acknowledged A refused R reset S failed F unstored U
// (refused: connection attempts refused; reset: uploads ended by a reset;
// failed: any other failure; unstored: acknowledged but not stored whole).
// A client pauses 10 ms after a refused or failed attempt.
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t UPLOAD_SIZE = 100;
constexpr auto CLOSE_TIMEOUT = 30s;

struct Options {
  std::uint16_t port = 0;
  int clients = 4;
  std::string stored;
  std::string progress;
};

struct Figures {
  std::atomic<long> uploads{0}, acknowledged{0}, refused{0}, reset{0}, failed{0};
};

enum class Outcome { Acknowledged, Refused, Reset, Failed };

Outcome outcome_of(const IoError& error) {
  if (error.kind() == ErrorKind::ConnectionRefused) return Outcome::Refused;
  if (error.kind() == ErrorKind::ConnectionReset || error.kind() == ErrorKind::BrokenPipe)
    return Outcome::Reset;
  return Outcome::Failed;
}

// Waits for the server's close after the client's end: a read of 0 is a
// clean close; a reset is not.
Outcome wait_for_close(const Fd& connection) {
  auto deadline = kit::Clock::now() + CLOSE_TIMEOUT;
  char buffer[256];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - kit::Clock::now()).count();
    if (left <= 0) return Outcome::Failed;
    pollfd fd{connection.get(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
    if (n == 0) return Outcome::Acknowledged;
    if (n < 0) return outcome_of(IoError::last_os());
  }
}

Outcome upload(std::uint16_t port, const std::string& payload) {
  Result<Fd> connection = kit::connect_to("127.0.0.1", port);
  if (!connection) return outcome_of(connection.error());
  if (Status sent = kit::send_all(*connection, payload); !sent) return outcome_of(sent.error());
  kit::shut_write(*connection);
  return wait_for_close(*connection);
}

// 100 bytes that name the run, the client and the upload.
std::string payload_for(int client, long number) {
  std::string text = "restart_peers " + std::to_string(::getpid()) + " client " + std::to_string(client) +
                     " upload " + std::to_string(number) + " ";
  text.resize(UPLOAD_SIZE - 1, '.');
  return text + "\n";
}

class Clients {
 public:
  Clients(const Options& options, Figures& figures) : options_(options), figures_(figures) {}

  void run(int client) {
    for (long number = 0; !stop_.load(); ++number) {
      std::string payload = payload_for(client, number);
      Outcome outcome = upload(options_.port, payload);
      ++figures_.uploads;
      switch (outcome) {
        case Outcome::Acknowledged: {
          std::lock_guard<std::mutex> guard(mutex_);
          acknowledged_.push_back(std::move(payload));
          ++figures_.acknowledged;
          continue;
        }
        case Outcome::Refused: ++figures_.refused; break;
        case Outcome::Reset: ++figures_.reset; break;
        case Outcome::Failed: ++figures_.failed; break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  void stop() { stop_ = true; }
  // Only once every client has ended.
  const std::vector<std::string>& acknowledged() const { return acknowledged_; }

 private:
  const Options& options_;
  Figures& figures_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> acknowledged_;
};

// The contents of every regular file of UPLOAD_SIZE bytes under `directory`.
std::set<std::string>* found_files = nullptr;

std::set<std::string> stored_uploads(const std::string& directory) {
  std::set<std::string> found;
  found_files = &found;
  ::nftw(
      directory.c_str(),
      [](const char* path, const struct stat* status, int type, FTW*) {
        if (type != FTW_F || !S_ISREG(status->st_mode) || status->st_size != UPLOAD_SIZE) return 0;
        if (std::optional<std::string> contents = kit::read_file(path)) found_files->insert(*contents);
        return 0;
      },
      64, FTW_PHYS);
  found_files = nullptr;
  return found;
}

void write_progress(const std::string& path, long acknowledged) {
  if (path.empty()) return;
  std::string temporary = path + ".new";
  std::FILE* file = std::fopen(temporary.c_str(), "w");
  if (!file) return;
  (void)std::fprintf(file, "%ld\n", acknowledged);
  (void)std::fclose(file);
  (void)std::rename(temporary.c_str(), path.c_str());
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    auto value = [&](std::string_view flag) -> std::optional<std::string> {
      if (!argument.starts_with(flag)) return std::nullopt;
      return argument.substr(flag.size());
    };
    if (auto port = value("--port=")) {
      options.port = static_cast<std::uint16_t>(std::stoi(*port));
    } else if (auto clients = value("--clients=")) {
      options.clients = std::stoi(*clients);
    } else if (auto stored = value("--stored=")) {
      options.stored = *stored;
    } else if (auto progress = value("--progress=")) {
      options.progress = *progress;
    } else {
      return false;
    }
  }
  return options.port != 0 && options.clients > 0 && !options.stored.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    (void)std::fprintf(stderr,
                       "usage: restart_peers --port=PORT --stored=DIR [--clients=4] [--progress=FILE]\n");
    return 2;
  }
  // The signals that end the run are taken by sigtimedwait alone.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  Figures figures;
  Clients clients(options, figures);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(options.clients));
  for (int client = 0; client < options.clients; ++client)
    threads.emplace_back([&, client] { clients.run(client); });
  timespec tick{0, 100'000'000};
  for (;;) {
    write_progress(options.progress, figures.acknowledged.load());
    if (::sigtimedwait(&ending, nullptr, &tick) > 0) break;
  }
  clients.stop();
  for (std::thread& thread : threads) thread.join();
  write_progress(options.progress, figures.acknowledged.load());

  std::set<std::string> stored = stored_uploads(options.stored);
  long unstored = 0;
  for (const std::string& payload : clients.acknowledged()) unstored += stored.contains(payload) ? 0 : 1;
  std::printf("uploads %ld acknowledged %ld refused %ld reset %ld failed %ld unstored %ld\n",
              figures.uploads.load(), figures.acknowledged.load(), figures.refused.load(),
              figures.reset.load(), figures.failed.load(), unstored);
  return 0;
}
