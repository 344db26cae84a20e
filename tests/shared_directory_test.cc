// Two servers on one port number, each on a host of its own (a network
// namespace), writing into one working directory, as two hosts sharing a
// file system would: no name is ever given to two uploads.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "harness.h"
#include "netns.h"
#include "stored_uploads.h"

namespace {

using namespace harness;

constexpr int CLIENTS_PER_HOST = 16;
constexpr int UPLOADS_PER_CLIENT = 20;

TEST(SharedDirectory, TwoHostsOnOnePortNumberStoreEveryUploadWholeUnderItsOwnName) {
  if (std::string why = netns::why_unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::vector<netns::Namespace> hosts;
  for (const char* label : {"host-a", "host-b"}) {
    hosts.emplace_back(label);
    ASSERT_TRUE(hosts.back().valid()) << hosts.back().error();
  }
  TempDir dir;
  std::uint16_t port = pick_port();
  std::vector<std::unique_ptr<Server>> servers;
  for (const netns::Namespace& host : hosts) {
    ServerOptions options;
    options.in_child = host.joiner();
    servers.push_back(std::make_unique<Server>(dir, std::vector<std::string>{std::to_string(port)}, options));
    ASSERT_TRUE(servers.back()->wait_listening(port)) << servers.back()->err();
  }

  // Every client of both hosts uploads at the same time, one upload after
  // the other, each of its own size and bytes.
  std::map<std::string, std::string> expected;
  std::vector<std::vector<std::string>> work(hosts.size() * CLIENTS_PER_HOST);
  for (std::size_t h = 0; h < hosts.size(); ++h) {
    for (int c = 0; c < CLIENTS_PER_HOST; ++c) {
      for (int u = 0; u < UPLOADS_PER_CLIENT; ++u) {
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
  for (std::size_t w = 0; w < work.size(); ++w) {
    clients.emplace_back([&, w] {
      netns::ThreadIn in(hosts[w / CLIENTS_PER_HOST]);
      ASSERT_TRUE(in.entered());
      for (const std::string& id : work[w]) send_and_finish(w % 2 ? "::1" : "127.0.0.1", port, expected[id]);
    });
  }
  for (std::thread& client : clients) client.join();
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const int per_host = CLIENTS_PER_HOST * UPLOADS_PER_CLIENT;
  for (const auto& server : servers) {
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
