// The tag index of a poll (which owner's sessions watch a tag) and the
// watched tags that choose buckets. Private to the engine.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "client/engine/engine.h"

namespace quillet::engine {

// Tag hex -> owner whose current or read-only sessions watch it; rebuilt for
// each round of a poll and kept up to date as sessions change.
struct ClientEngine::TagIndex {
  std::unordered_map<std::string, std::string> owner;
  std::unordered_map<std::string, std::vector<std::string>> tagsOf;

  void drop(const std::string& who) {
    auto it = tagsOf.find(who);
    if (it == tagsOf.end()) return;
    for (const auto& t : it->second)
      if (auto o = owner.find(t); o != owner.end() && o->second == who) owner.erase(o);
    tagsOf.erase(it);
  }
  void add(const std::string& who, const Watch& w) {
    auto& mine = tagsOf[who];
    for (const auto& h : w.hexes) {
      owner.emplace(h, who);
      mine.push_back(h);
    }
  }
};

// The watched tags of a session that choose the polled buckets and the push
// registration: the first 8 of each chain, in window order.
inline constexpr std::size_t kTagsPerChain = 8;
template <class F>
void firstTagsPerChain(const Watch& w, F&& f) {
  std::size_t counts[3] = {0, 0, 0};
  for (std::size_t i = 0; i < w.list.size(); ++i) {
    auto chain = static_cast<std::size_t>(w.list[i].chain);
    if (counts[chain]++ < kTagsPerChain) f(w.list[i], w.hexes[i]);
  }
}

}  // namespace quillet::engine
