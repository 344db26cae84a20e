// The shipped per-source nftables limits in front of a real server: one
// source that holds many idle connections is capped, and everyone else
// still uploads. Client and server are hosts of their own (network
// namespaces) joined by one link.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "harness.h"
#include "netns.h"
#include "stored_uploads.h"

namespace {

using namespace harness;

constexpr const char* SERVER_V4 = "192.0.2.1";
constexpr const char* SERVER_V6 = "2001:db8::1";
// What the shipped rules allow one source: connections at once, and new
// connections in one burst.
constexpr int CAP = 32;
constexpr int BURST = 40;

// The packets a named counter of the rules has seen.
long counter(const netns::Namespace& ns, std::string_view name) {
  netns::Outcome listed = ns.run({"nft", "list", "counter", "inet", "sorvanekit_limits", std::string(name)});
  std::size_t at = listed.output.find("packets ");
  return listed.ok() && at != std::string::npos ? std::stol(listed.output.substr(at + 8)) : -1;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> repeated(std::vector<std::string> sources, int count) {
  std::vector<std::string> all;
  all.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) all.push_back(sources[static_cast<std::size_t>(i) % sources.size()]);
  return all;
}

std::string upload_id(std::size_t source, int upload) {
  std::string id = "other";
  id.append(std::to_string(source)).append("-").append(std::to_string(upload));
  return id;
}

TEST(PerSourceLimit, ShippedRulesCapOneSourcesIdleConnectionsAndLetOthersUpload) {
  if (std::string why = netns::why_no_nftables(); !why.empty()) GTEST_SKIP() << why;
  netns::Namespace server_host("server"), client_host("clients");
  ASSERT_TRUE(server_host.valid()) << server_host.error();
  ASSERT_TRUE(client_host.valid()) << client_host.error();
  const std::vector<std::string> holder4 = {"192.0.2.10"};
  const std::vector<std::string> holder6 = {"2001:db8:1::a", "2001:db8:1::b"};  // one /64
  const std::vector<std::string> others = {"192.0.2.11", "192.0.2.12",     "192.0.2.13",
                                           "192.0.2.14", "2001:db8:2::11", "2001:db8:3::12"};
  const std::string prober = "192.0.2.20";
  std::vector<std::string> client_addresses = holder4;
  client_addresses.insert(client_addresses.end(), holder6.begin(), holder6.end());
  client_addresses.insert(client_addresses.end(), others.begin(), others.end());
  client_addresses.push_back(prober);

  ASSERT_EQ(netns::link(server_host, "eth0", client_host, "eth0", 1), "");
  ASSERT_EQ(netns::add_address(server_host, "eth0", std::string(SERVER_V4) + "/24"), "");
  ASSERT_EQ(netns::add_address(server_host, "eth0", std::string(SERVER_V6) + "/32"), "");
  for (const char* server : {SERVER_V4, SERVER_V6}) {
    ASSERT_EQ(netns::add_neighbour(client_host, "eth0", server, netns::link_mac(1, 1)), "");
  }
  for (const std::string& address : client_addresses) {
    bool v6 = address.find(':') != std::string::npos;
    ASSERT_EQ(netns::add_address(client_host, "eth0", address + (v6 ? "/32" : "/24")), "");
    ASSERT_EQ(netns::add_neighbour(server_host, "eth0", address, netns::link_mac(1, 2)), "");
  }

  // The rules as shipped, with the operator's ports put in their set.
  std::uint16_t port = pick_port(), closed_port = pick_port();
  std::ifstream file(PER_SOURCE_LIMIT_RULES);
  std::stringstream rules;
  rules << file.rdbuf();
  ASSERT_FALSE(rules.str().empty()) << "cannot read " << PER_SOURCE_LIMIT_RULES;
  ASSERT_EQ(server_host.nft(rules.str()), "");
  ASSERT_EQ(
      server_host.nft("flush set inet sorvanekit_limits ports\nadd element inet sorvanekit_limits ports { " +
                      std::to_string(port) + ", " + std::to_string(closed_port) + " }\n"),
      "");

  TempDir dir;
  ServerOptions options;
  options.in_child = server_host.joiner();
  Server server(dir, {std::to_string(port)}, options);
  ASSERT_TRUE(server.wait_listening(port)) << server.err();

  // The holders open more connections than the cap, all at once (no more
  // than a burst, so that the rate does not come into it), and keep them.
  const int attempts = CAP + 8;
  static_assert(CAP + 8 <= BURST);
  auto started = Clock::now();
  netns::Attempts held4 = netns::connect_all(client_host, SERVER_V4, port, repeated(holder4, attempts), 5s);
  double held4_seconds = seconds_since(started);
  started = Clock::now();
  netns::Attempts held6 = netns::connect_all(client_host, SERVER_V6, port, repeated(holder6, attempts), 5s);
  double held6_seconds = seconds_since(started);
  std::cout << "[ figures  ] one IPv4 source, " << attempts
            << " connections at once: " << held4.connected.size() << " got through, " << held4.refused
            << " refused, " << held4.unanswered << " unanswered, in " << held4_seconds * 1000 << " ms\n";
  std::cout << "[ figures  ] one IPv6 /64 from two addresses, " << attempts
            << " connections at once: " << held6.connected.size() << " got through, " << held6.refused
            << " refused, " << held6.unanswered << " unanswered, in " << held6_seconds * 1000 << " ms\n";
  for (const netns::Attempts* held : {&held4, &held6}) {
    EXPECT_EQ(held->failures, std::vector<std::string>{});
    EXPECT_EQ(held->connected.size(), static_cast<std::size_t>(CAP));
    EXPECT_EQ(held->refused, attempts - CAP);
  }
  EXPECT_EQ(counter(server_host, "refused_over_count"), 2 * (attempts - CAP));
  const auto admitted_from = [&](const std::vector<std::string>& sources) {
    int count = 0;
    for (const std::string& source : sources) {
      bool v6 = source.find(':') != std::string::npos;
      count += count_of(server.out(), " from [" + std::string(v6 ? "" : "::ffff:") + source + "]:");
    }
    return count;
  };
  EXPECT_TRUE(wait_until([&] { return admitted_from(holder4) + admitted_from(holder6) == 2 * CAP; }))
      << server.out();

  // While the holders sit at their cap, every other source uploads.
  constexpr int UPLOADS_PER_SOURCE = 8;
  std::map<std::string, std::string> expected;
  std::vector<std::thread> uploaders;
  for (std::size_t s = 0; s < others.size(); ++s) {
    for (int u = 0; u < UPLOADS_PER_SOURCE; ++u) {
      std::string id = upload_id(s, u);
      std::size_t size = 1000 + (s * UPLOADS_PER_SOURCE + static_cast<std::size_t>(u)) * 997;
      expected[id] =
          uploads::payload(id, size, static_cast<std::uint32_t>(s * 100 + static_cast<std::size_t>(u)));
    }
  }
  started = Clock::now();
  for (std::size_t s = 0; s < others.size(); ++s) {
    uploaders.emplace_back([&, s] {
      netns::ThreadIn in(client_host);
      ASSERT_TRUE(in.entered());
      bool v6 = others[s].find(':') != std::string::npos;
      for (int u = 0; u < UPLOADS_PER_SOURCE; ++u) {
        send_and_finish(v6 ? SERVER_V6 : SERVER_V4, port, expected.at(upload_id(s, u)), others[s]);
      }
    });
  }
  for (std::thread& uploader : uploaders) uploader.join();
  double others_seconds = seconds_since(started);
  EXPECT_TRUE(server.wait_out("-i- finished receiving ", static_cast<int>(expected.size()))) << server.err();
  std::cout << "[ figures  ] " << others.size() << " other sources uploaded " << expected.size()
            << " files in " << others_seconds * 1000 << " ms while "
            << held4.connected.size() + held6.connected.size() << " idle connections were held\n";

  // One source opening connections faster than the rate allows: the
  // attempts over the burst are dropped (to a port in the set that nothing
  // listens on, so that what gets through is refused by the host at once).
  const int flood = 2 * BURST;
  netns::Attempts probe =
      netns::connect_all(client_host, SERVER_V4, closed_port, repeated({prober}, flood), 300ms);
  long dropped = counter(server_host, "dropped_over_rate");
  std::cout << "[ figures  ] one source, " << flood << " new connections at once: " << probe.refused
            << " answered, " << probe.unanswered << " unanswered after 300 ms, " << dropped
            << " attempts dropped over the rate\n";
  EXPECT_GT(dropped, 0);
  EXPECT_LE(probe.refused, flood - 1);
  probe.connected.clear();

  // The holders' connections were real uploads all along: each now sends
  // its bytes and ends; everything is stored whole, one log entry each.
  for (auto [held, label] : {std::pair{&held4, "h4-"}, std::pair{&held6, "h6-"}}) {
    for (std::size_t i = 0; i < held->connected.size(); ++i) {
      std::string id = label + std::to_string(i);
      expected[id] = uploads::payload(id, 300 + i, static_cast<std::uint32_t>(9000 + i));
      const Fd& connection = held->connected[i];
      int flags = ::fcntl(connection.get(), F_GETFL);
      ::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK);
      send_all(connection, expected[id]);
      shut_write(connection);
      (void)read_until_closed(connection);
    }
  }
  EXPECT_TRUE(server.wait_out("-i- finished receiving ", static_cast<int>(expected.size()))) << server.err();
  uploads::Audit audit = uploads::audit(dir, expected);
  EXPECT_TRUE(audit.problems.empty()) << uploads::summary(audit.problems);
  EXPECT_EQ(audit.whole, static_cast<int>(expected.size()));
  EXPECT_EQ(uploads::error_lines(server.err()), std::vector<std::string>{});
  server.stop();
}

}  // namespace
