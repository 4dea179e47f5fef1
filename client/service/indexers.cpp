#include "client/service/indexers.h"

#include <algorithm>

#include "client/platform/url.h"
#include "client/protocol/value.h"

namespace quillet::service {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A host name (letters, digits, '-' and '.'; an international name is in its
// ASCII form by now) or an IP address. The parser decodes escapes in the
// host, so "%25" would leave a "%" that decodes again when the normal form
// is read back: such hosts are no host names and are refused.
bool isPlainHost(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdef:.") == std::string_view::npos;
  return !host.empty() && host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") == std::string_view::npos;
}

}  // namespace

namespace {

std::optional<std::string> normalFormOnce(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  auto u = platform::parseUrl(text);
  if (!u) return std::nullopt;
  bool schemeOk = u->scheme == "https" || (u->scheme == "http" && endsWith(u->host, ".onion"));
  if (!schemeOk || u->hasUser || u->hasQuery || u->hasFragment || !isPlainHost(u->host)) return std::nullopt;
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return u->origin() + path;
}

}  // namespace

std::optional<std::string> normalizeIndexerUrl(std::string_view text) {
  auto normal = normalFormOnce(text);
  // The normal form is stored and must read back as itself; a text whose
  // form would change again (an escaped numeric host, say) is refused.
  if (!normal || normalFormOnce(*normal) != normal) return std::nullopt;
  return normal;
}

std::vector<std::string> readUserIndexers(platform::SettingsStore& settings) {
  std::vector<std::string> out;
  auto stored = settings.get(platform::kIndexersSettingKey);
  if (!stored) return out;
  auto parsed = protocol::parseJson(*stored);
  if (!parsed || !parsed->isArray()) return out;
  for (const protocol::Value& v : parsed->asArray()) {
    auto text = v.getText();
    if (!text) continue;
    auto normal = normalizeIndexerUrl(*text);
    if (normal && *normal == *text) out.emplace_back(*text);
  }
  return out;
}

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
  std::erase_if(list, [&](const std::string& e) { return e == url || (normal && e == *normal); });
  return saveUserIndexers(settings, list);
}

}  // namespace quillet::service
