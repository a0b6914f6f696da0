// One bounded cache for every object that keeps what it read: a map behind
// its own mutex that is emptied when it reaches its limit, so hostile data
// can never make it grow without bound. Values are usually shared pointers,
// so a caller keeps what it looked up while other threads insert and empty.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace quorlin {

template <class Key, class Value, class Hash = std::hash<Key>>
class BoundedCache {
 public:
  // `limit` entries at most; inserting into a full cache empties it first.
  explicit BoundedCache(size_t limit) : limit_(limit == 0 ? 1 : limit) {}
  BoundedCache(const BoundedCache&) = delete;
  BoundedCache& operator=(const BoundedCache&) = delete;

  std::optional<Value> lookup(const Key& key) const {
    std::lock_guard lk(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  void insert(const Key& key, Value value) {
    std::lock_guard lk(mu_);
    if (map_.size() >= limit_) map_.clear();
    map_.insert_or_assign(key, std::move(value));
  }

  // Drops every entry whose key the predicate accepts.
  template <class Pred>
  void erase_if(Pred pred) {
    std::lock_guard lk(mu_);
    std::erase_if(map_, [&](const auto& kv) { return pred(kv.first); });
  }

  void clear() {
    std::lock_guard lk(mu_);
    map_.clear();
  }

  size_t size() const {
    std::lock_guard lk(mu_);
    return map_.size();
  }

  size_t limit() const { return limit_; }

 private:
  mutable std::mutex mu_;
  std::unordered_map<Key, Value, Hash> map_;
  size_t limit_;
};

}  // namespace quorlin
