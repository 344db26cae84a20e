// Several hosts behind one address: three servers, each on a host of its
// own (a network namespace), one balancer host that spreads connections
// among them with nftables DNAT and keeps the peers' addresses, one client
// host with many source addresses, and one working directory that all
// three servers write, as on a shared file system. Then one server stops,
// and its host goes away: nftables does not notice, and the peers sent to
// it see what the test prints.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <numeric>
#include <set>
#include <thread>

#include "harness.h"
#include "netns.h"
#include "peers.h"
#include "stored_uploads.h"

namespace {

using namespace harness;

constexpr int INSTANCES = 3;
constexpr int SOURCES = 8;
constexpr int UPLOADS_PER_SOURCE = 40;
constexpr const char* SERVICE = "198.51.100.1";  // the balancer's address, the one peers know
constexpr const char* BLOCKED = "198.51.100.19";
constexpr const char* CHECKER = "203.0.113.1";  // the balancer's own address on the instances' side
constexpr const char* BRIDGE_MAC = "02:00:00:00:ff:01";
constexpr std::uint8_t CLIENT_LINK = 10;

std::string source_address(int i) { return "198.51.100." + std::to_string(11 + i); }
std::string instance_address(int i) { return "203.0.113." + std::to_string(11 + i); }

// The balancer's rules: new connections to the service go to the listed
// instances in turn; the source address stays as it is.
std::string balancer_rules(std::uint16_t port, const std::vector<int>& instances) {
  std::string map;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    map += (i ? ", " : "") + std::to_string(i) + " : " + instance_address(instances[i]);
  }
  return "table ip balancer\ndelete table ip balancer\n"
         "table ip balancer {\n"
         "  chain prerouting {\n"
         "    type nat hook prerouting priority dstnat; policy accept;\n"
         "    ip daddr " +
         std::string(SERVICE) + " tcp dport " + std::to_string(port) + " dnat to numgen inc mod " +
         std::to_string(instances.size()) + " map { " + map + " }\n  }\n}\n";
}

// Sends the rest of an upload on a connection that connect_all made.
void finish_upload(const Fd& connection, std::string_view payload) {
  ::fcntl(connection.get(), F_SETFL, ::fcntl(connection.get(), F_GETFL) & ~O_NONBLOCK);
  send_all(connection, payload);
  shut_write(connection);
  (void)read_until_closed(connection);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class Simulation {
 public:
  Simulation() : client_("clients"), balancer_("balancer") {
    for (int i = 0; i < INSTANCES; ++i) instance_hosts_.emplace_back("instance" + std::to_string(i));
  }

  // Links and addresses of every host; the failure as a text.
  std::string build(std::uint16_t port) {
    for (const netns::Namespace* host : hosts()) {
      if (!host->valid()) return host->error();
    }
    std::vector<std::string> steps;
    steps.push_back(netns::link(balancer_, "eth0", client_, "eth0", CLIENT_LINK));
    steps.push_back(netns::add_address(balancer_, "eth0", std::string(SERVICE) + "/24"));
    steps.push_back(netns::add_neighbour(client_, "eth0", SERVICE, netns::link_mac(CLIENT_LINK, 1)));
    for (int i = 0; i <= SOURCES; ++i) {
      std::string address = i < SOURCES ? source_address(i) : BLOCKED;
      steps.push_back(netns::add_address(client_, "eth0", address + "/24"));
      steps.push_back(netns::add_neighbour(balancer_, "eth0", address, netns::link_mac(CLIENT_LINK, 2)));
    }
    std::vector<std::string> ports;
    for (int i = 0; i < INSTANCES; ++i) {
      const netns::Namespace& host = instance_hosts_[static_cast<std::size_t>(i)];
      auto number = static_cast<std::uint8_t>(i + 1);
      ports.push_back("to" + std::to_string(i));
      steps.push_back(netns::link(balancer_, ports.back(), host, "eth0", number));
      steps.push_back(netns::add_address(host, "eth0", instance_address(i) + "/24"));
      steps.push_back(netns::add_neighbour(host, "eth0", "203.0.113.1", BRIDGE_MAC));
      steps.push_back(host.ip({"route", "add", "default", "via", "203.0.113.1"}));
    }
    steps.push_back(netns::add_bridge(balancer_, "br0", BRIDGE_MAC, ports));
    steps.push_back(netns::add_address(balancer_, "br0", "203.0.113.1/24"));
    for (int i = 0; i < INSTANCES; ++i) {
      steps.push_back(netns::add_neighbour(balancer_, "br0", instance_address(i),
                                           netns::link_mac(static_cast<std::uint8_t>(i + 1), 2)));
    }
    steps.push_back(balancer_.sysctl("ipv4/ip_forward", "1"));
    steps.push_back(balancer_.nft(balancer_rules(port, {0, 1, 2})));
    for (const std::string& step : steps) {
      if (!step.empty()) return step;
    }
    return {};
  }

  std::vector<const netns::Namespace*> hosts() const {
    std::vector<const netns::Namespace*> all = {&client_, &balancer_};
    for (const netns::Namespace& host : instance_hosts_) all.push_back(&host);
    return all;
  }
  const netns::Namespace& client() const { return client_; }
  const netns::Namespace& balancer() const { return balancer_; }
  const netns::Namespace& instance(int i) const { return instance_hosts_[static_cast<std::size_t>(i)]; }

 private:
  netns::Namespace client_;
  netns::Namespace balancer_;
  std::vector<netns::Namespace> instance_hosts_;
};

TEST(SeveralHosts, ThreeInstancesBehindAnAddressKeepingBalancerShareOneDirectory) {
  if (std::string why = netns::why_no_nftables(); !why.empty()) GTEST_SKIP() << why;
  auto whole_run = Clock::now();
  std::uint16_t port = pick_port();
  Simulation hosts;
  ASSERT_EQ(hosts.build(port), "");

  TempDir dir;
  // The balancer's health checks come from an address that every
  // instance blocks: a check is refused, so it leaves no file.
  dir.write(".nosorvanes", std::string("::ffff:") + BLOCKED + "\n::ffff:" + CHECKER + "\n");
  std::vector<std::unique_ptr<Server>> servers;
  for (int i = 0; i < INSTANCES; ++i) {
    ServerOptions options;
    options.in_child = hosts.instance(i).joiner();
    servers.push_back(std::make_unique<Server>(dir, std::vector<std::string>{std::to_string(port)}, options));
    ASSERT_TRUE(servers.back()->wait_listening(port)) << servers.back()->err();
  }
  // A health check of each instance, made directly from the balancer: up
  // when the connection is taken and closed at once.
  const auto check_instances = [&] {
    std::vector<bool> up;
    std::thread checker([&] {
      netns::ThreadIn in(hosts.balancer());
      ASSERT_TRUE(in.entered());
      for (int i = 0; i < INSTANCES; ++i) {
        Result<Fd> connection = try_connect(instance_address(i), port, CHECKER);
        up.push_back(connection && read_until_closed(*connection).empty());
      }
    });
    checker.join();
    return up;
  };
  EXPECT_EQ(check_instances(), std::vector<bool>(INSTANCES, true));
  const std::string checked = std::string("-x- connection refused for [::ffff:") + CHECKER + "]:";
  for (const auto& server : servers) EXPECT_TRUE(server->wait_err(checked)) << server->err();

  const auto finished_in_all = [&] {
    int count = 0;
    for (const auto& server : servers) count += count_of(server->out(), "-i- finished receiving ");
    return count;
  };

  // Every source uploads, one upload after the other, all sources at once.
  std::map<std::string, std::string> expected;
  std::map<std::string, std::string> peer_of;  // id -> the peer as the server must write it
  std::mutex peers_mutex;
  const auto upload = [&](const std::string& id, std::string_view source) {
    Result<Fd> connection = try_connect(SERVICE, port, source);
    if (!connection) return connection.error().code();
    {
      std::lock_guard<std::mutex> guard(peers_mutex);
      peer_of[id] = peer_text(*connection, true);
    }
    send_all(*connection, expected.at(id));
    shut_write(*connection);
    (void)read_until_closed(*connection);
    return 0;
  };
  for (int s = 0; s < SOURCES; ++s) {
    for (int u = 0; u < UPLOADS_PER_SOURCE; ++u) {
      std::string id = std::to_string(s) + "-" + std::to_string(u);
      int k = s * UPLOADS_PER_SOURCE + u;
      expected[id] =
          uploads::payload(id, 700 + static_cast<std::size_t>(k) * 53, static_cast<std::uint32_t>(k));
    }
  }
  auto started = Clock::now();
  std::vector<std::thread> clients;
  clients.reserve(SOURCES);
  for (int s = 0; s < SOURCES; ++s) {
    clients.emplace_back([&, s] {
      netns::ThreadIn in(hosts.client());
      ASSERT_TRUE(in.entered());
      for (int u = 0; u < UPLOADS_PER_SOURCE; ++u) {
        EXPECT_EQ(upload(std::to_string(s) + "-" + std::to_string(u), source_address(s)), 0);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  double upload_seconds = seconds_since(started);
  const int uploads_made = SOURCES * UPLOADS_PER_SOURCE;
  EXPECT_TRUE(wait_until([&] { return finished_in_all() == uploads_made; }));
  std::vector<int> per_instance;
  per_instance.reserve(servers.size());
  for (const auto& server : servers)
    per_instance.push_back(count_of(server->out(), "-i- finished receiving "));
  std::cout << "[ figures  ] " << uploads_made << " uploads from " << SOURCES
            << " sources through the balancer in " << upload_seconds
            << " s; stored by the instances: " << per_instance[0] << " / " << per_instance[1] << " / "
            << per_instance[2] << "\n";
  for (int count : per_instance) EXPECT_GT(count, 0);

  // The blocked client, sent to each instance in turn, is refused by each.
  const std::string refusal = std::string("-x- connection refused for [::ffff:") + BLOCKED + "]:";
  const auto refusals = [&] {
    std::vector<int> counts;
    counts.reserve(servers.size());
    for (const auto& server : servers) counts.push_back(count_of(server->err(), refusal));
    return counts;
  };
  const auto refused_in_all = [&] {
    std::vector<int> counts = refusals();
    return std::accumulate(counts.begin(), counts.end(), 0);
  };
  int blocked_tries = 0;
  {
    netns::ThreadIn in(hosts.client());
    ASSERT_TRUE(in.entered());
    for (; blocked_tries < 10 * INSTANCES; ++blocked_tries) {
      std::vector<int> counts = refusals();
      if (std::count(counts.begin(), counts.end(), 0) == 0) break;
      Fd connection = connect_to(SERVICE, port, BLOCKED);
      EXPECT_EQ(read_until_closed(connection), "");
      EXPECT_TRUE(wait_until([&] { return refused_in_all() == blocked_tries + 1; }));
    }
  }
  std::vector<int> refused = refusals();
  std::cout << "[ figures  ] the blocked client, " << blocked_tries << " tries: refused by the instances "
            << refused[0] << " / " << refused[1] << " / " << refused[2] << "\n";
  for (int count : refused) EXPECT_GT(count, 0);

  // Uploads in flight, half sent, on the instance that is about to stop
  // and on another one: the first is cut and keeps what came, the other
  // goes on.
  struct Flight {
    Fd connection;
    std::string id;
    int instance = -1;
  };
  std::vector<Flight> flights;
  const auto covered = [&](int instance) {
    return std::any_of(flights.begin(), flights.end(),
                       [&](const Flight& f) { return f.instance == instance; });
  };
  {
    netns::ThreadIn in(hosts.client());
    ASSERT_TRUE(in.entered());
    while (flights.size() < std::size_t{4} * INSTANCES && !(covered(1) && (covered(0) || covered(2)))) {
      Flight flight;
      flight.id = "in-flight-" + std::to_string(flights.size());
      std::string& payload = expected[flight.id];
      payload = uploads::payload(flight.id, 4000 + flights.size(),
                                 static_cast<std::uint32_t>(4000 + flights.size()));
      flight.connection =
          connect_to(SERVICE, port, source_address(static_cast<int>(flights.size()) % SOURCES));
      std::string peer = peer_of[flight.id] = peer_text(flight.connection, true);
      send_all(flight.connection, std::string_view(payload).substr(0, payload.size() / 2));
      EXPECT_TRUE(wait_until([&] {
        for (int i = 0; i < INSTANCES; ++i) {
          auto names = names_by_peer(servers[static_cast<std::size_t>(i)]->out());
          if (names.contains(peer) && dir.exists(names[peer]) &&
              dir.read(names[peer]).size() == payload.size() / 2) {
            flight.instance = i;
          }
        }
        return flight.instance >= 0;
      })) << flight.id;
      flights.push_back(std::move(flight));
    }
  }
  ASSERT_TRUE(covered(1));

  // The balancer keeps sending the stopped instance its share of the new
  // connections, which its host refuses with a reset.
  servers[1]->stop();
  int cut = 0;
  for (Flight& flight : flights) {
    std::string& payload = expected[flight.id];
    if (flight.instance == 1) {
      (void)read_until_closed(flight.connection);
      std::cout << "[ figures  ] an upload in flight on the stopped instance keeps " << payload.size() / 2
                << " of " << payload.size() << " bytes, without a finished line\n";
      payload.resize(payload.size() / 2);
      ++cut;
      continue;
    }
    send_all(flight.connection, std::string_view(payload).substr(payload.size() / 2));
    shut_write(flight.connection);
    (void)read_until_closed(flight.connection);
  }
  std::cout << "[ figures  ] " << flights.size() - static_cast<std::size_t>(cut)
            << " uploads in flight on the other instances finish whole\n";
  EXPECT_EQ(check_instances(), (std::vector<bool>{true, false, true}));
  constexpr int LATER = 10 * INSTANCES;
  // LATER new uploads from the client host, one after the other, each
  // "<prefix><i>" of its own size and bytes; the errno of each connect.
  const auto upload_later = [&](const std::string& prefix, std::size_t size, std::uint32_t seed) {
    std::vector<std::pair<std::string, int>> errors;
    std::thread client([&] {
      netns::ThreadIn in(hosts.client());
      ASSERT_TRUE(in.entered());
      for (int i = 0; i < LATER; ++i) {
        std::string id = prefix + std::to_string(i);
        {
          std::lock_guard<std::mutex> guard(peers_mutex);
          expected[id] =
              uploads::payload(id, size + static_cast<std::size_t>(i), seed + static_cast<std::uint32_t>(i));
        }
        errors.emplace_back(id, upload(id, source_address(i % SOURCES)));
      }
    });
    client.join();
    return errors;
  };
  int refused_after_stop = 0;
  for (const auto& [id, error] : upload_later("stopped-", 100, 5000)) {
    if (error == 0) continue;
    EXPECT_EQ(error, ECONNREFUSED);
    ++refused_after_stop;
    expected.erase(id);
  }
  std::cout << "[ figures  ] one instance stopped (its health check fails): of " << LATER
            << " new connections " << refused_after_stop << " were refused at once (connection refused), "
            << LATER - refused_after_stop << " stored\n";
  EXPECT_GT(refused_after_stop, 0);
  EXPECT_LT(refused_after_stop, LATER);

  // Its host goes away as well: the connections sent there get no answer
  // at all, and their peers wait for their own time-out.
  ASSERT_EQ(hosts.instance(1).ip({"link", "set", "eth0", "down"}), "");
  std::vector<std::string> sources;
  sources.reserve(std::size_t{2} * INSTANCES);
  for (int s = 0; s < 2 * INSTANCES; ++s) sources.push_back(source_address(s));
  started = Clock::now();
  netns::Attempts gone = netns::connect_all(hosts.client(), SERVICE, port, sources, 1s);
  std::cout << "[ figures  ] its host gone: of " << sources.size() << " connections at once "
            << gone.connected.size() << " connected, " << gone.unanswered << " unanswered after 1 s, "
            << gone.refused << " refused\n";
  EXPECT_GT(gone.unanswered, 0);
  EXPECT_LT(gone.unanswered, static_cast<int>(sources.size()));
  EXPECT_EQ(gone.failures, std::vector<std::string>{});
  for (std::size_t i = 0; i < gone.connected.size(); ++i) {
    std::string id = "gone-" + std::to_string(i);
    expected[id] = uploads::payload(id, 200 + i, static_cast<std::uint32_t>(6000 + i));
    peer_of[id] = peer_text(gone.connected[i], true);
    finish_upload(gone.connected[i], expected[id]);
  }

  // Taken out of the balancer's map, it is missed no more.
  ASSERT_EQ(hosts.balancer().nft(balancer_rules(port, {0, 2})), "");
  int refused_after_removal = 0;
  for (const auto& [id, error] : upload_later("removed-", 150, 7000)) {
    if (error != 0) ++refused_after_removal;
  }
  std::cout << "[ figures  ] the instance taken out of the map: of " << LATER << " new connections "
            << LATER - refused_after_removal << " stored\n";
  EXPECT_EQ(refused_after_removal, 0);

  // Everything is stored once and whole, each log entry names the true
  // peer, and no name was finished twice.
  EXPECT_TRUE(wait_until([&] { return finished_in_all() + cut == static_cast<int>(expected.size()); }));
  uploads::Audit audit = uploads::audit(dir, expected);
  EXPECT_TRUE(audit.problems.empty()) << uploads::summary(audit.problems);
  std::set<std::string> log;
  for (const std::string& line : lines_of(dir.read(".sorvaneslog"))) log.insert(line + "\n");
  std::vector<std::string> wrong_peers;
  for (const auto& [name, id] : audit.stored_as) {
    if (!log.contains(log_line(name, peer_of[id], port)))
      wrong_peers.push_back(name + " is not logged as " + peer_of[id]);
  }
  EXPECT_TRUE(wrong_peers.empty()) << uploads::summary(wrong_peers);
  std::set<std::string> finished;
  std::vector<std::string> twice;
  for (const auto& server : servers) {
    EXPECT_EQ(uploads::error_lines(server->err()), std::vector<std::string>{});
    for (const std::string& name : uploads::finished_names(server->out())) {
      if (!finished.insert(name).second) twice.push_back(name + " was finished twice");
    }
  }
  EXPECT_TRUE(twice.empty()) << uploads::summary(twice);
  for (const auto& server : servers) server->stop();
  std::cout << "[ figures  ] " << expected.size() << " uploads stored exactly as sent, simulation "
            << seconds_since(whole_run) << " s\n";
}

}  // namespace
