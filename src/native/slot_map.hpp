// Open-addressing maps from a nonzero key (a label, a pair of labels) to a dense slot number,
// shared by the per-block sums of grainkit's native helpers. Plain C++; no Python.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace grainkit {

// Slots are numbered 0, 1, 2, ... in the order keys are first met; 0 is no key. The table is
// sized by the keys present (at most half full).
template <class Key>
class SlotMap {
 public:
  explicit SlotMap(std::size_t capacity = 64) : keys_(capacity, 0), slots_(capacity, 0) {}

  // The slot of `key` and whether it was just created.
  std::size_t find(Key key, bool& created) {
    const std::size_t mask = keys_.size() - 1;
    std::size_t h = hash(key) & mask;
    while (true) {
      if (keys_[h] == key) {
        created = false;
        return slots_[h];
      }
      if (keys_[h] == 0) break;
      h = (h + 1) & mask;
    }
    created = true;
    const std::size_t slot = used_++;
    keys_[h] = key;
    slots_[h] = slot;
    if (2 * used_ > keys_.size()) grow();
    return slot;
  }

 private:
  static std::size_t hash(Key key) {
    std::uint64_t k = std::uint64_t(key);
    k ^= k >> 29;  // the lower label of a pair key into the bits the multiplication mixes
    return std::size_t((k * 0x9E3779B97F4A7C15ull) >> 17);
  }

  void grow() {
    std::vector<Key> keys(2 * keys_.size(), 0);
    std::vector<std::size_t> slots(keys.size(), 0);
    const std::size_t mask = keys.size() - 1;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == 0) continue;
      std::size_t h = hash(keys_[i]) & mask;
      while (keys[h] != 0) h = (h + 1) & mask;
      keys[h] = keys_[i];
      slots[h] = slots_[i];
    }
    keys_.swap(keys);
    slots_.swap(slots);
  }

  std::vector<Key> keys_;
  std::vector<std::size_t> slots_;
  std::size_t used_ = 0;
};

// A SlotMap behind a direct-mapped cache of the keys met lately: the keys met near one voxel
// are few, and the table of a block with thousands of keys lies beyond the first-level cache.
template <class Key>
class CachedSlotMap {
 public:
  std::size_t find(Key key, bool& created) {
    Recent& r = recent_[std::size_t(std::uint64_t(key) * 0x9E3779B97F4A7C15ull >> 55)];
    if (r.key == key) {
      created = false;
      return r.slot;
    }
    const std::size_t slot = map_.find(key, created);
    r.key = key;
    r.slot = slot;
    return slot;
  }

 private:
  struct Recent {
    Key key = 0;
    std::size_t slot = 0;
  };
  std::array<Recent, 512> recent_{};
  SlotMap<Key> map_{256};
};

}  // namespace grainkit
