// Address set hashing, probing and the twin lookup.
#include "address_set.h"

#include <cstdint>
#include <cstring>

// Hashes addresses into one flat table and resolves collisions by stepping to the next slot.
// Insertion, lookup and rehashing share one probe, which ends only at a match or a free slot, so
// the table must be neither empty nor full when it runs. Insertion therefore grows the table
// first, and lookup answers an empty table itself.
std::size_t IpAddressHash::operator()(const IpAddress& address) const {
  std::uint64_t high = 0, low = 0;
  std::memcpy(&high, address.octets().data(), 8);
  std::memcpy(&low, address.octets().data() + 8, 8);
  // A multiply-xorshift mix, so that addresses differing only in their
  // last octets spread over the low bits that pick the slot.
  std::uint64_t h = high * 0x9e3779b97f4a7c15ULL ^ (low + static_cast<std::uint64_t>(address.family()));
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ULL;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

std::size_t AddressSet::find_slot(const IpAddress& address) const {
  std::size_t mask = slots_.size() - 1;
  std::size_t at = IpAddressHash{}(address)&mask;
  while (slots_[at].used && !(slots_[at].address == address)) at = (at + 1) & mask;
  return at;
}

void AddressSet::insert(const IpAddress& address) {
  // With 16 slots and 8 entries, 18 > 16 doubles the table to 32, even when the address turns out
  // to be a duplicate.
  if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
  Slot& slot = slots_[find_slot(address)];
  if (slot.used) return;
  slot = Slot{address, true};
  ++size_;
}

bool AddressSet::contains(const IpAddress& address) const {
  if (slots_.empty()) return false;
  return slots_[find_slot(address)].used;
}

void AddressSet::reserve(std::size_t count) {
  std::size_t capacity = 16;
  while (capacity < count * 2) capacity *= 2;
  if (capacity > slots_.size()) rehash(capacity);
}

void AddressSet::rehash(std::size_t capacity) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(capacity, Slot{});
  // An entry's slot depends on the table size, so each one is probed afresh; size_ does not
  // change.
  for (const Slot& slot : old) {
    if (slot.used) slots_[find_slot(slot.address)] = slot;
  }
}

bool AddressSet::contains_or_twin(const IpAddress& address) const {
  if (contains(address)) return true;
  std::optional<IpAddress> twin = address.ipv4_twin();
  return twin && contains(*twin);
}
