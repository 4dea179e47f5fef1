/*
 * Keeps the user's indexer list in the settings store as a JSON array of strings. Saving
 * normalizes every entry, drops entries that fail and repeats after their first appearance. Adding
 * and removing read the stored list, change it and save it again through the same path, so each
 * write is normalized and deduplicated.
 */
#include "client/service/indexers.h"

#include <algorithm>

#include "client/protocol/value.h"

namespace quillet::service {

std::vector<std::string> saveUserIndexers(platform::SettingsStore& settings, const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    auto normal = normalizeIndexerUrl(e);
    if (normal && std::find(out.begin(), out.end(), *normal) == out.end()) out.push_back(*normal);
  }
  protocol::Array array;
  for (const std::string& s : out) array.emplace_back(s);
  settings.set(platform::kIndexersSettingKey, protocol::toJson(protocol::Value(std::move(array))));
  return out;
}

std::optional<std::vector<std::string>> addUserIndexer(platform::SettingsStore& settings, std::string_view url) {
  auto normal = normalizeIndexerUrl(url);
  if (!normal) return std::nullopt;
  std::vector<std::string> list = readUserIndexers(settings);
  list.push_back(*normal);
  return saveUserIndexers(settings, list);
}

std::vector<std::string> removeUserIndexer(platform::SettingsStore& settings, std::string_view url) {
  auto normal = normalizeIndexerUrl(url);
  std::vector<std::string> list = readUserIndexers(settings);
  // An entry matches on its stored text or on the normal form, so an address that no longer
  // normalizes can still be removed exactly as stored.
  std::erase_if(list, [&](const std::string& e) { return e == url || (normal && e == *normal); });
  return saveUserIndexers(settings, list);
}

}  // namespace quillet::service
