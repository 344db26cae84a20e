// A hash set of IP addresses with exact equality: family and all bits.
#pragma once

#include <cstddef>
#include <vector>

#include "ip_address.h"

struct IpAddressHash {
  std::size_t operator()(const IpAddress& address) const;
};

// Open addressing with linear probing in one flat array, kept at most half
// full: a rule file of a million lines becomes one allocation per growth
// instead of a million nodes, and a lookup touches one or two cache lines.
class AddressSet {
 public:
  void insert(const IpAddress& address);
  bool contains(const IpAddress& address) const;
  // Whether the set holds the address or its IPv4 twin (the IPv4-mapped
  // form of an IPv4 address, the IPv4 address inside an IPv4-mapped one).
  bool contains_or_twin(const IpAddress& address) const;
  std::size_t size() const { return size_; }
  // Makes room for `count` addresses without growing again.
  void reserve(std::size_t count);

 private:
  struct Slot {
    IpAddress address = IpAddress::v4({});
    bool used = false;
  };
  // The slot that holds the address, or the free slot where it belongs.
  std::size_t find_slot(const IpAddress& address) const;
  void rehash(std::size_t capacity);

  std::vector<Slot> slots_;  // empty, or a power of two in size
  std::size_t size_ = 0;
};
