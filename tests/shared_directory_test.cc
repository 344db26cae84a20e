// Two servers on one port number, each on a host of its own (a network
// namespace), writing into one working directory, as two hosts sharing a
// file system would: no name is ever given to two uploads.
#include <gtest/gtest.h>

#include <iostream>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "harness.h"
#include "netns.h"
#include "stored_uploads.h"

namespace {

using namespace harness;

// Starts one server in each of two network namespaces, both on the same port number and in the
// same directory, and sends them hundreds of uploads at once. Each client thread joins its host's
// namespace, opens its connections, waits at a latch for all the other clients and only then
// sends. The stored files, the log and both servers' outputs are then checked against a map from
// upload id to expected bytes.
constexpr int CLIENTS_PER_HOST = 10;
// With ten clients on each of two hosts this makes 300 uploads a host and 600 in all.
constexpr int UPLOADS_PER_CLIENT = 30;

TEST(SharedDirectory, TwoHostsOnOnePortNumberStoreEveryUploadWholeUnderItsOwnName) {
  if (std::string why = netns::why_unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::vector<netns::Namespace> hosts;
  for (const char* label : {"host-a", "host-b"}) {
    hosts.emplace_back(label);
    ASSERT_TRUE(hosts.back().valid()) << hosts.back().error();
  }
  TempDir dir;
  // Both servers can bind this number because each network namespace has ports of its own.
  std::uint16_t port = pick_port();
  std::vector<std::unique_ptr<Server>> servers;
  for (const netns::Namespace& host : hosts) {
    ServerOptions options;
    options.in_child = host.joiner();
    servers.push_back(std::make_unique<Server>(dir, std::vector<std::string>{std::to_string(port)}, options));
    ASSERT_TRUE(servers.back()->wait_listening(port)) << servers.back()->err();
  }

  // Every client of both hosts opens all its connections at once, so that
  // both servers admit hundreds of peers at the same time; then every
  // upload is sent, each of its own size and bytes, all of them in flight
  // together.
  std::map<std::string, std::string> expected;
  // One list per client thread, ordered by host: 0 to 9 belong to the first and 10 to 19 to the
  // second, so w / CLIENTS_PER_HOST gives the host back.
  std::vector<std::vector<std::string>> work(hosts.size() * CLIENTS_PER_HOST);
  for (std::size_t h = 0; h < hosts.size(); ++h) {
    for (int c = 0; c < CLIENTS_PER_HOST; ++c) {
      for (int u = 0; u < UPLOADS_PER_CLIENT; ++u) {
        // Even numbers go to the first host and odd ones to the second, so no two uploads share a
        // size. Client 1, upload 2 on host 1 gives k = 65, id b-65 and 4465 bytes.
        int k = (c * UPLOADS_PER_CLIENT + u) * 2 + static_cast<int>(h);
        std::string id = std::string(1, static_cast<char>('a' + h)) + "-" + std::to_string(k);
        expected[id] =
            uploads::payload(id, 500 + static_cast<std::size_t>(k) * 61, static_cast<std::uint32_t>(k));
        work[h * CLIENTS_PER_HOST + static_cast<std::size_t>(c)].push_back(id);
      }
    }
  }
  auto started = Clock::now();
  std::vector<std::thread> clients;
  std::latch connected(static_cast<std::ptrdiff_t>(work.size()));
  for (std::size_t w = 0; w < work.size(); ++w) {
    clients.emplace_back([&, w] {
      // Must come before the connects, since a socket belongs to the namespace its thread is in
      // when it is created.
      netns::ThreadIn in(hosts[w / CLIENTS_PER_HOST]);
      EXPECT_TRUE(in.entered());
      std::vector<Fd> connections;
      for (std::size_t u = 0; u < work[w].size(); ++u)
        connections.push_back(connect_to(u % 2 ? "::1" : "127.0.0.1", port));
      // Nobody sends until all twenty clients have opened their connections.
      connected.arrive_and_wait();
      for (std::size_t u = 0; u < work[w].size(); ++u) {
        send_all(connections[u], expected[work[w][u]]);
        shut_write(connections[u]);
      }
      for (const Fd& connection : connections) (void)read_until_closed(connection);
    });
  }
  for (std::thread& client : clients) client.join();
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const int per_host = CLIENTS_PER_HOST * UPLOADS_PER_CLIENT;
  for (const auto& server : servers) {
    // The clients' joins do not show that the output is complete, so each server's 300 finish
    // lines are awaited before the audit.
    EXPECT_TRUE(server->wait_out("-i- finished receiving ", per_host)) << server->err();
  }

  uploads::Audit audit = uploads::audit(dir, expected);
  std::set<std::string> finished;
  std::vector<std::string> finished_twice;
  int finished_lines = 0;
  int announcements = 0;
  for (const auto& server : servers) {
    EXPECT_EQ(uploads::error_lines(server->err()), std::vector<std::string>{});
    announcements += count_of(server->out(), "-i- receiving ");
    for (const std::string& name : uploads::finished_names(server->out())) {
      ++finished_lines;
      // One set serves both servers, so a name used once by each is caught as well as one repeated
      // by a single server.
      if (!finished.insert(name).second) finished_twice.push_back(name + " was finished twice");
    }
  }
  std::cout << "[ figures  ] " << expected.size() << " uploads from " << work.size()
            << " clients on two hosts in " << seconds << " s: " << audit.whole << " stored whole, "
            << audit.files << " files, " << audit.log_lines << " log entries, " << finished_lines
            << " finished lines, " << announcements - finished_lines << " second announcements\n";
  EXPECT_TRUE(audit.problems.empty()) << uploads::summary(audit.problems);
  EXPECT_TRUE(finished_twice.empty()) << uploads::summary(finished_twice);
  EXPECT_EQ(audit.files, static_cast<int>(expected.size()));
  EXPECT_EQ(finished_lines, static_cast<int>(expected.size()));
  for (auto& server : servers) server->stop();
}

}  // namespace
