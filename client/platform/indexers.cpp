#include "client/platform/indexers.h"

#include "client/platform/url.h"
#include "client/protocol/value.h"

namespace quillet::platform {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A host name (letters, digits, '-' and '.'; an international name is in its
// ASCII form by now) or an IP address. The parser decodes escapes in the
// host, so "%25" would leave a "%" that decodes again when the normal form
// is read back: such hosts are no host names and are refused.
bool isPlainHost(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdef:.") == std::string_view::npos;
  return !host.empty() && host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") == std::string_view::npos;
}

std::optional<std::string> normalFormOnce(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  auto u = parseUrl(text);
  if (!u) return std::nullopt;
  bool schemeOk = u->scheme == "https" || (u->scheme == "http" && u->host.ends_with(".onion"));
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

std::vector<std::string> parseUserIndexers(std::string_view stored) {
  std::vector<std::string> out;
  auto parsed = protocol::parseJson(stored);
  if (!parsed || !parsed->isArray()) return out;
  for (const protocol::Value& v : parsed->asArray()) {
    auto text = v.getText();
    if (!text) continue;
    auto normal = normalizeIndexerUrl(*text);
    if (normal && *normal == *text) out.emplace_back(*text);
  }
  return out;
}

std::vector<std::string> readUserIndexers(SettingsStore& settings) {
  auto stored = settings.get(kIndexersSettingKey);
  return stored ? parseUserIndexers(*stored) : std::vector<std::string>{};
}

}  // namespace quillet::platform
