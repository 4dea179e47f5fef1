/*
 * Parses tor's control-port reply text without doing any I/O. ControlReply::add takes one line at
 * a time and keeps lines until the final "NNN " line, failing on non-2xx. readBootstrapPhase and
 * socksListenerPort pick their key line out of the taken lines and split it with
 * parseControlPairs. socksListenerPort then hands the address it finds to parseAddressPort.
 */
#include "tor/tor_control.h"

#include <cstdlib>

#include "tor/tor_process.h"

namespace quillet::tor {

bool ControlReply::add(std::string line) {
  // Inside a data block every line up to and including "." is dropped, so a data line that looks
  // like a status line cannot end the reply.
  if (inData_) {
    if (line == ".") inData_ = false;
    return false;
  }
  if (line.size() < 4) throw TorError("tor's control port answered \"" + line + "\"");
  // The fourth character separates the code from the text: '-' continues the reply, '+' opens a
  // data block, and ' ' ends the reply.
  const char kind = line[3];
  lines_.push_back(std::move(line));
  if (kind == '+') inData_ = true;
  if (kind != ' ') return false;
  // Only the final line's status is checked; intermediate lines are kept whatever their code.
  if (lines_.back()[0] != '2') throw TorError("tor's control port answered \"" + lines_.back() + "\"");
  return true;
}

std::map<std::string, std::string> parseControlPairs(std::string_view line) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t eq = line.find('=', i);
    std::size_t sp = line.find(' ', i);
    // A word with no '=' before the next space is skipped whole, so "NOTICE BOOTSTRAP PROGRESS=10"
    // yields only PROGRESS.
    if (eq == std::string_view::npos || (sp != std::string_view::npos && sp < eq)) {
      i = sp == std::string_view::npos ? line.size() : sp;
      continue;
    }
    std::string key(line.substr(i, eq - i));
    std::string value;
    i = eq + 1;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        // A backslash makes the next character literal; an unclosed quote runs to the end of the
        // line, and the increment after the loop steps past the closing quote.
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value += line[i];
      }
      ++i;
    } else {
      while (i < line.size() && line[i] != ' ') value += line[i++];
    }
    out[key] = value;
  }
  return out;
}

std::uint16_t parseAddressPort(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return 0;
  unsigned value = 0;
  std::size_t digits = 0;
  for (std::size_t i = colon + 1; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 6; ++i, ++digits)
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  return digits > 0 && value > 0 && value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
}

void readBootstrapPhase(const std::vector<std::string>& reply, BootstrapProgress& progress) {
  for (const std::string& line : reply) {
    if (!line.starts_with("250-status/bootstrap-phase=")) continue;
    auto pairs = parseControlPairs(line);
    // Later matching lines overwrite earlier ones; a line without WARNING clears any earlier
    // warning.
    if (pairs.count("PROGRESS")) progress.percent = std::atoi(pairs["PROGRESS"].c_str());
    if (pairs.count("SUMMARY")) progress.summary = pairs["SUMMARY"];
    progress.warning = pairs.count("WARNING") ? pairs["WARNING"] : "";
  }
}

std::uint16_t socksListenerPort(const std::vector<std::string>& reply) {
  static const std::string kKey = "net/listeners/socks";
  std::uint16_t port = 0;
  for (const std::string& line : reply) {
    if (!line.starts_with("250-" + kKey + "=")) continue;
    auto pairs = parseControlPairs(std::string_view(line).substr(4));
    auto it = pairs.find(kKey);
    if (it != pairs.end()) port = parseAddressPort(it->second);
  }
  return port;
}

}  // namespace quillet::tor
