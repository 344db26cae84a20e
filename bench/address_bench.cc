// Cost of reading and writing address texts, and of the membership test
// the accept loop makes for every peer.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "address_set.h"
#include "ip_address.h"

namespace {

// Times address parsing, formatting and set lookup, one operation per iteration. The parse and
// format benchmarks run over the same four texts, format_socket over two of them, and block_check
// varies the size of the set instead. Inputs and results pass through DoNotOptimize inside each
// loop, so that the compiler can neither work out a constant answer ahead nor drop an unused one.
// Setup stays outside the timed loops.
constexpr std::string_view IPV4 = "192.0.2.7";
constexpr std::string_view IPV6 = "2001:db8::7";
constexpr std::string_view IPV6_LONG = "2001:db8:85a3:1234:8a2e:370:7334:abcd";
constexpr std::string_view MAPPED = "::ffff:192.0.2.7";

void parse(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    std::string_view input = text;
    benchmark::DoNotOptimize(input);
    benchmark::DoNotOptimize(parse_ip_address(input));
  }
  state.SetItemsProcessed(state.iterations());
}

void format(benchmark::State& state, std::string_view text) {
  // The text has to parse, since the result is dereferenced unchecked. Done once before the loop,
  // so that parsing adds nothing to the formatting figure.
  IpAddress address = *parse_ip_address(text);
  for (auto _ : state) {
    benchmark::DoNotOptimize(address);
    std::string written = format_ip_address(address);
    benchmark::DoNotOptimize(written);
  }
  state.SetItemsProcessed(state.iterations());
}

void format_socket(benchmark::State& state, std::string_view text) {
  // A five-digit port is the longest a port can be written.
  SocketAddress address{*parse_ip_address(text), 40000};
  for (auto _ : state) {
    benchmark::DoNotOptimize(address);
    std::string written = format_socket_address(address);
    benchmark::DoNotOptimize(written);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(parse, ipv4, IPV4);
BENCHMARK_CAPTURE(parse, ipv6, IPV6);
BENCHMARK_CAPTURE(parse, ipv6_full, IPV6_LONG);
BENCHMARK_CAPTURE(parse, mapped, MAPPED);
BENCHMARK_CAPTURE(format, ipv4, IPV4);
BENCHMARK_CAPTURE(format, ipv6, IPV6);
BENCHMARK_CAPTURE(format, ipv6_full, IPV6_LONG);
BENCHMARK_CAPTURE(format, mapped, MAPPED);
BENCHMARK_CAPTURE(format_socket, ipv4, IPV4);
BENCHMARK_CAPTURE(format_socket, mapped, MAPPED);

// The block check of a mapped peer: the address itself, then its twin,
// against a set of `range(0)` IPv4 entries, none of them the peer.
void block_check(benchmark::State& state) {
  AddressSet set;
  auto entries = static_cast<std::uint32_t>(state.range(0));
  set.reserve(entries);
  for (std::uint32_t i = 0; i < entries; ++i) {
    set.insert(IpAddress::v4({10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                              static_cast<std::uint8_t>(i)}));
  }
  IpAddress peer = *parse_ip_address("::ffff:192.0.2.7");
  for (auto _ : state) {
    benchmark::DoNotOptimize(peer);
    benchmark::DoNotOptimize(set.contains_or_twin(peer));
  }
  state.SetItemsProcessed(state.iterations());
}
// Zero entries give the cost of the check on an empty set, the floor for the two larger sizes.
BENCHMARK(block_check)->Arg(0)->Arg(1000)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();
