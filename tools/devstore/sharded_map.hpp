#pragma once

#include <cstddef>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantrel::devstore {

// A hash map kept in a fixed number of shards, each a std::unordered_map of its own. A map
// grows by rehashing all its entries at once, and its owner holds a collection's lock
// meanwhile: one map of 350,000 index entries took 65 ms to grow, every writer waiting.
// A shard's growth moves that shard's entries only.
template <typename Key, typename Value, std::size_t Shards = 256>
class ShardedMap {
 public:
  void Emplace(const Key& key, Value value) {
    if (shards_.empty()) shards_.resize(Shards);
    shards_[ShardOf(key)].emplace(key, std::move(value));
  }
  void Erase(const Key& key) {
    if (!shards_.empty()) shards_[ShardOf(key)].erase(key);
  }
  // The value under `key`, or null.
  [[nodiscard]] const Value* Find(const Key& key) const {
    if (shards_.empty()) return nullptr;
    const auto& shard = shards_[ShardOf(key)];
    const auto found = shard.find(key);
    return found == shard.end() ? nullptr : &found->second;
  }
  void Clear() { std::vector<std::unordered_map<Key, Value>>().swap(shards_); }

 private:
  static std::size_t ShardOf(const Key& key) { return std::hash<Key>{}(key) % Shards; }

  std::vector<std::unordered_map<Key, Value>> shards_;  // made with the first entry
};

}  // namespace vantrel::devstore
