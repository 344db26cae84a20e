// A hash set of IP addresses with exact equality: family and all bits.
#pragma once

#include <cstddef>
#include <unordered_set>

#include "ip_address.h"

struct IpAddressHash {
  std::size_t operator()(const IpAddress& address) const;
};

class AddressSet {
 public:
  void insert(const IpAddress& address) { set_.insert(address); }
  bool contains(const IpAddress& address) const { return set_.contains(address); }
  // Whether the set holds the address or its IPv4 twin (the IPv4-mapped
  // form of an IPv4 address, the IPv4 address inside an IPv4-mapped one).
  bool contains_or_twin(const IpAddress& address) const;
  std::size_t size() const { return set_.size(); }
  void reserve(std::size_t count) { set_.reserve(count); }

 private:
  std::unordered_set<IpAddress, IpAddressHash> set_;
};
