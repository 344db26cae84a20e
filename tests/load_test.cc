// Integrity under load: many concurrent peers of every size and manner on
// ports of every mode, each file byte-exact, and nothing left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <latch>
#include <memory>
#include <set>
#include <thread>

#include "harness.h"
#include "load_peers.h"

namespace {

using namespace harness;
using peers::Peer;
using peers::Style;

constexpr std::uint64_t MiB = 1 << 20;

// How a peer reaches one port. An empty `source` names no source address; `dual_stack` has to
// match the port's listener, as it decides how the peer's address is spelled and so which log
// entry is looked up.
struct Target {
  std::uint16_t port;
  const char* host;
  const char* source;
  bool dual_stack;
};

struct Planned {
  Target target;
  std::uint64_t size;
  Style style;
};

// 256 uploads: a few large ones that make up most of the bytes, and many
// small ones around the 512-byte receive block, sent in every manner.
std::vector<Planned> plan(std::uint16_t open, std::uint16_t listed, std::uint16_t local) {
  const Target targets[] = {
      {open, "127.0.0.1", "", true},         {open, "::1", "", true},
      {listed, "::1", "", true},             {listed, "127.0.0.1", "127.0.0.2", true},
      {local, "127.0.0.1", "", false},       {local, "127.0.0.1", "127.0.0.5", false},
  };
  const std::uint64_t large[] = {64 * MiB, 64 * MiB, 8 * MiB, 8 * MiB, 8 * MiB, 8 * MiB, 8 * MiB, 8 * MiB};
  const std::uint64_t small[] = {0, 1, 2, 511, 512, 513, 1000, 1024, 4095, 4096, 65535, 65536, 100001, 300000};
  std::vector<Planned> uploads;
  std::size_t next = 0;
  // Deals targets out in turn across all three loops: the eight large uploads take targets 0 to 5,
  // then 0 and 1.
  auto target = [&] { return targets[next++ % std::size(targets)]; };
  for (std::uint64_t size : large) uploads.push_back({target(), size, Style::Bulk});
  // Lengths run from 1 MiB to 1 MiB + 23, so all but the first end in a partial 512-byte block.
  for (int i = 0; i < 24; ++i) uploads.push_back({target(), MiB + static_cast<std::uint64_t>(i), i % 2 ? Style::Close : Style::Bulk});
  // Adds 224 uploads to the 32 above. With 14 sizes and 3 styles, which share no factor, each size
  // meets each style within 42 uploads.
  for (std::size_t i = 0; uploads.size() < 256; ++i) {
    std::uint64_t size = small[i % std::size(small)];
    Style style = i % 3 == 0 ? Style::Bulk : i % 3 == 1 ? Style::Close : Style::OneByte;
    // Caps single-byte sending at 4096 writes: i = 11 picks 65536 bytes and OneByte, and goes out
    // as Bulk.
    if (style == Style::OneByte && size > 4096) style = Style::Bulk;
    uploads.push_back({target(), size, style});
  }
  return uploads;
}

TEST(Load, KeepsEveryByteOfManyConcurrentPeersOnEveryMode) {
  TempDir dir;
  // The allowed IPv4 address is written in mapped form, the refused one below in plain form,
  // though two of the three ports see IPv4 peers mapped.
  dir.write(".yesorvanes", "::1\n::ffff:127.0.0.2\n");
  dir.write(".nosorvanes", "127.0.0.99\n");
  std::uint16_t open = pick_port(), listed = pick_port(), local = pick_port();
  Server server(dir, {std::to_string(open), std::to_string(listed) + "w", std::to_string(local) + "p"});
  ASSERT_TRUE(server.wait_listening(open));
  ASSERT_TRUE(server.wait_listening(listed));
  ASSERT_TRUE(server.wait_listening(local));
  // Measured before the refused peers connect, so that anything they leave behind shows in the
  // final comparison too.
  const int base_descriptors = server.settled_descriptors();
  ASSERT_GE(base_descriptors, 0) << "the server never came to rest";
  const int base_threads = peers::thread_count(server.pid());

  // Refused peers along the way: they must leave nothing behind.
  for (std::uint16_t port : {open, listed, local}) {
    send_and_finish("127.0.0.1", port, "refused", "127.0.0.99");
  }
  send_and_finish("127.0.0.1", listed, "refused", "127.0.0.3");
  ASSERT_TRUE(server.wait_err(".yesorvanes)\n", 1) && server.wait_err(".nosorvanes)\n", 3));

  std::vector<Planned> uploads = plan(open, listed, local);
  // Sized up front: each thread fills its own slot without a lock, and the vector never
  // reallocates under them.
  std::vector<std::unique_ptr<Peer>> connections(uploads.size());
  std::latch connected(static_cast<std::ptrdiff_t>(uploads.size()));
  std::latch go(1);
  std::vector<std::thread> threads;
  auto started = Clock::now();
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    threads.emplace_back([&, i] {
      const Planned& up = uploads[i];
      // A seed of its own for each upload makes bytes that stray into another peer's file show up
      // as a difference.
      connections[i] = std::make_unique<Peer>(up.target.host, up.target.port, 1000 + i, up.target.dual_stack,
                                              up.target.source);
      connected.count_down();
      go.wait();
      Peer& peer = *connections[i];
      if (up.style == Style::OneByte) peer.no_delay();
      peer.send(up.size, up.style == Style::OneByte ? 1 : 1 << 16);
      if (up.style == Style::Close) {
        peer.close();
      } else {
        peer.finish();
      }
    });
  }
  connected.wait();
  // Every peer is admitted and its recorder waits before any byte is sent,
  // so all of them are open in the server at once.
  bool all_open = server.wait_out("-i- receiving ", static_cast<int>(uploads.size()), 30s);
  go.count_down();
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(all_open) << server.err();
  // Joining is not enough, since peers that just close don't wait for the server; the files are
  // complete only once each has its finished line.
  ASSERT_TRUE(server.wait_out("-i- finished receiving ", static_cast<int>(uploads.size()), 120s)) << server.err();
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  std::map<std::string, std::string> names = peers::log_names(dir);
  // Counts raw lines, because the map would merge entries with equal keys.
  EXPECT_EQ(lines_of(dir.read(".sorvaneslog")).size(), uploads.size());
  std::set<std::string> distinct;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    const Peer& peer = *connections[i];
    // A peer that closed its socket no longer counts as connected, so an empty error is accepted
    // as well.
    ASSERT_TRUE(peer.connected() || peer.error().empty()) << peer.error();
    EXPECT_EQ(peer.sent(), uploads[i].size) << peer.error();
    auto name = names.find(peers::log_key(peer.text(), peer.port()));
    ASSERT_NE(name, names.end()) << "no log entry for " << peer.text();
    EXPECT_TRUE(distinct.insert(name->second).second) << name->second << " given twice";
    EXPECT_EQ(peers::compare_file(dir / name->second, peer.seed(), uploads[i].size), "");
    EXPECT_EQ(count_of(server.out(), "-i- finished receiving " + name->second + "\n"), 1) << name->second;
    bytes += uploads[i].size;
  }
  for (const auto& [key, name] : names) EXPECT_EQ(key.find("127.0.0.99"), std::string::npos) << key;
  EXPECT_EQ(count_of(server.err(), "(address found in .nosorvanes)"), 3);
  EXPECT_EQ(count_of(server.err(), "(address not found in .yesorvanes)"), 1);
  EXPECT_EQ(count_of(server.err(), "-!- "), 0) << server.err();
  // Polled, as recorders may still be winding down after their last line.
  EXPECT_TRUE(peers::wait_counts(server, base_descriptors, base_threads))
      << server.open_descriptors() << " descriptors and " << peers::thread_count(server.pid())
      << " threads, not " << base_descriptors << " and " << base_threads;
  std::cout << "[ figures  ] " << uploads.size() << " concurrent connections, " << bytes << " bytes in " << seconds
            << " s\n";
}

}  // namespace
