// Idle and slow peers: thousands of connections that send nothing, and a
// peer that stalls mid-transfer, hold up no other upload.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <thread>

#include "harness.h"
#include "load_peers.h"

namespace {

using namespace harness;
using peers::Peer;

// Keeps 2000 silent connections open on two ports, then runs 32 uploads from threads and one
// transfer that stalls halfway, and compares every stored file with what its peer sent. The
// descriptor and thread counts taken before the first peer connects are the baseline for the check
// after the last one has gone. The order of the waits matters: each counts log lines from the
// server's start, so a later total includes all earlier ones.
constexpr int IDLE_PEERS = 2000;
constexpr int BATCH = 100;

TEST(IdlePeers, UploadsCompleteWhileTwoThousandPeersSitIdle) {
  if (!peers::raise_descriptor_limit(IDLE_PEERS + 1000)) GTEST_SKIP() << "cannot raise the descriptor limit";
  TempDir dir;
  std::uint16_t open = pick_port(), local = pick_port();
  ServerOptions options;
  // Allows the server 6000 descriptors, three for each idle peer.
  options.in_child = [] { limit(RLIMIT_NOFILE, rlim_t{3} * IDLE_PEERS); };
  Server server(dir, {std::to_string(open), std::to_string(local) + "p"}, options);
  ASSERT_TRUE(server.wait_listening(open));
  ASSERT_TRUE(server.wait_listening(local));
  const int base_descriptors = server.settled_descriptors();
  ASSERT_GE(base_descriptors, 0) << "the server never came to rest";
  const int base_threads = peers::thread_count(server.pid());

  // Connected in batches that the server takes in before the next, so
  // that no backlog overflows.
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < IDLE_PEERS; ++i) {
    bool v6 = i % 2 == 0;
    idle.push_back(std::make_unique<Peer>(v6 ? "::1" : "127.0.0.1", v6 ? open : local, 0, v6));
    ASSERT_TRUE(idle.back()->connected()) << idle.back()->error();
    // The count is cumulative: the first wait, at i = 99, is for 100 lines, the last for 2000.
    if ((i + 1) % BATCH == 0) {
      ASSERT_TRUE(server.wait_out("-i- receiving ", i + 1, 30s)) << server.err();
    }
  }
  EXPECT_GE(server.open_descriptors(), base_descriptors + IDLE_PEERS);

  // A slow peer sends half its bytes and stalls; the uploads run past it.
  Peer slow("127.0.0.1", local, 7, false);
  // The first half of 600000 bytes; the second goes out only after all the uploads have finished.
  ASSERT_TRUE(slow.send(300000));
  constexpr int UPLOADS = 32;
  std::vector<std::unique_ptr<Peer>> uploads(UPLOADS);
  std::vector<std::uint64_t> sizes(UPLOADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < UPLOADS; ++i) {
    // Every fourth upload is 3000 bytes; the others grow with i, from 200006 bytes at i = 1 to
    // 3200096 at i = 31.
    sizes[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(i % 4 == 0 ? 3000 : (i + 1) * 100003);
    threads.emplace_back([&, i] {
      // Each thread fills only its own slot of a vector sized beforehand, so no lock is needed;
      // the slots are read after the joins.
      auto at = static_cast<std::size_t>(i);
      bool v6 = i % 2 == 0;
      uploads[at] = std::make_unique<Peer>(v6 ? "::1" : "127.0.0.1", v6 ? open : local, 100 + at, v6);
      if (i % 4 == 0) {
        uploads[at]->no_delay();
        uploads[at]->send(sizes[at], 1);
      } else {
        uploads[at]->send(sizes[at]);
      }
      uploads[at]->finish();
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The slow peer is still open here, so these 32 lines can come only from the uploads.
  ASSERT_TRUE(server.wait_out("-i- finished receiving ", UPLOADS, 60s)) << server.err();
  ASSERT_TRUE(slow.send(300000));
  slow.finish();
  ASSERT_TRUE(server.wait_out("-i- finished receiving ", UPLOADS + 1, 30s));

  std::map<std::string, std::string> names = peers::log_names(dir);
  for (int i = 0; i < UPLOADS; ++i) {
    const Peer& peer = *uploads[static_cast<std::size_t>(i)];
    EXPECT_EQ(peer.sent(), sizes[static_cast<std::size_t>(i)]) << peer.error();
    auto name = names.find(peers::log_key(peer.text(), peer.port()));
    ASSERT_NE(name, names.end()) << peer.text();
    EXPECT_EQ(peers::compare_file(dir / name->second, peer.seed(), peer.sent()), "");
  }
  auto slow_name = names.find(peers::log_key(slow.text(), slow.port()));
  ASSERT_NE(slow_name, names.end());
  EXPECT_EQ(peers::compare_file(dir / slow_name->second, 7, 600000), "");
  // The idle peers' files exist, empty, and none of them has finished.
  for (const auto& peer : idle) {
    auto name = names.find(peers::log_key(peer->text(), peer->port()));
    ASSERT_NE(name, names.end()) << peer->text();
    EXPECT_EQ(peers::compare_file(dir / name->second, 0, 0), "");
  }
  // An exact count: one finished idle peer would make it 34.
  EXPECT_EQ(count_of(server.out(), "-i- finished receiving "), UPLOADS + 1);

  // Destroying the peers ends their connections, which brings the total to 32 + 1 + 2000 = 2033.
  idle.clear();
  EXPECT_TRUE(server.wait_out("-i- finished receiving ", UPLOADS + 1 + IDLE_PEERS, 60s));
  EXPECT_EQ(count_of(server.err(), "-!- "), 0) << server.err();
  EXPECT_TRUE(peers::wait_counts(server, base_descriptors, base_threads, 30s))
      << server.open_descriptors() << " descriptors, " << peers::thread_count(server.pid()) << " threads";
  std::cout << "[ figures  ] " << IDLE_PEERS << " idle connections, " << UPLOADS + 1 << " uploads\n";
}

}  // namespace
