// An insertion-ordered map with hashed lookup: the engine's keyed collections
// (contacts, sessions, conversations, groups) keep the order in which entries
// were added, as they are stored, and are looked up by key in O(1).
//
// The map notes which entries may have changed since the vault last took
// them (touched()): every access that can change an entry marks it (the
// non-const find, operator[], set), non-const iteration marks them all, and a
// copy counts as all changed. The vault stores each entry of the large maps
// as a record of its own and re-encodes only the touched ones.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillet::engine {

template <class K, class V>
class OrderedMap {
 public:
  using Entry = std::pair<K, V>;

  OrderedMap() = default;
  OrderedMap(const OrderedMap& o) : entries_(o.entries_), index_(o.index_), touched_(o.entries_.size(), 1) {}
  OrderedMap& operator=(const OrderedMap& o) {
    if (this != &o) {
      entries_ = o.entries_;
      index_ = o.index_;
      touched_.assign(entries_.size(), 1);
    }
    return *this;
  }
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

  V* find(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    touched_[it->second] = 1;
    return &entries_[it->second].second;
  }
  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(const K& key) const { return index_.contains(key); }

  // The value under the key; inserted (default-constructed) at the end when missing.
  V& operator[](const K& key) {
    if (V* v = find(key)) return *v;
    return insert(key, V{});
  }
  // Replaces in place, or appends. The key is taken by value and the value
  // by reference, so the key is copied before anything is moved out of the
  // value: `m.set(c.id, std::move(c))` files c under its own id.
  template <class U = V>
  V& set(K key, U&& value) {
    if (V* v = find(key)) return *v = std::forward<U>(value);
    return insert(std::move(key), V(std::forward<U>(value)));
  }
  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    std::size_t at = it->second;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    touched_.erase(touched_.begin() + static_cast<std::ptrdiff_t>(at));
    index_.erase(it);
    for (auto& [k, i] : index_)
      if (i > at) --i;
    return true;
  }
  void clear() {
    entries_.clear();
    index_.clear();
    touched_.clear();
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Iterating without const may change any entry.
  auto begin() {
    touched_.assign(entries_.size(), 1);
    return entries_.begin();
  }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  bool operator==(const OrderedMap& o) const { return entries_ == o.entries_; }

  // The entry at a position (in order), without marking it.
  const Entry& at(std::size_t i) const { return entries_[i]; }
  // Whether the entry at a position may have changed since untouch().
  bool touched(std::size_t i) const { return touched_[i] != 0; }
  void untouch() { std::fill(touched_.begin(), touched_.end(), std::uint8_t{0}); }

 private:
  V& insert(K key, V value) {
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
    touched_.push_back(1);
    return entries_.back().second;
  }
  std::vector<Entry> entries_;
  std::unordered_map<K, std::size_t> index_;
  std::vector<std::uint8_t> touched_;
};

}  // namespace quillet::engine
