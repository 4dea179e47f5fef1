#include "src/shell.h"

#include <cctype>
#include <optional>
#include <string_view>
#include <utility>

namespace quillet::host {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "scheme://authority" of an http(s) URL (scheme and host lower-cased), and
// the rest from the first "/", "?" or "#"; nothing for other URLs.
std::optional<std::pair<std::string, std::string>> splitHttp(std::string_view url) {
  std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme = lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // A user name in the authority can disguise the real host ("site@evil").
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\' || c == 0x7f) return std::nullopt;
  return std::make_pair(scheme + "://" + lower(authority),
                        end == std::string_view::npos ? std::string() : std::string(rest.substr(end)));
}

}  // namespace

bool isSiteLink(const std::string& url, const std::string& siteUrl) {
  auto link = splitHttp(url);
  auto site = splitHttp(siteUrl);
  if (!link || !site || link->first != site->first) return false;
  std::string base = site->second;
  if (!base.empty() && base.back() == '/') base.pop_back();
  const std::string& path = link->second;
  if (base.empty()) return true;
  // Under the site's path: the path itself or below it, never a sibling
  // that merely starts with the same letters ("/site" vs "/sitemap").
  return path.compare(0, base.size(), base) == 0 &&
         (path.size() == base.size() || std::string_view("/?#").find(path[base.size()]) != std::string_view::npos);
}

}  // namespace quillet::host
