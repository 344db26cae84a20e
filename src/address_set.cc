// Address set hashing and the twin lookup.
#include "address_set.h"

#include <cstdint>
#include <cstring>

std::size_t IpAddressHash::operator()(const IpAddress& address) const {
  std::uint64_t high = 0, low = 0;
  std::memcpy(&high, address.octets().data(), 8);
  std::memcpy(&low, address.octets().data() + 8, 8);
  // A multiply-xorshift mix, so that addresses differing only in their
  // last octets spread over the buckets.
  std::uint64_t h = high * 0x9e3779b97f4a7c15ULL ^ (low + static_cast<std::uint64_t>(address.family()));
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ULL;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

bool AddressSet::contains_or_twin(const IpAddress& address) const {
  if (contains(address)) return true;
  std::optional<IpAddress> twin = address.ipv4_twin();
  return twin && contains(*twin);
}
