#include "client/platform/transport.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "client/platform/indexers.h"
#include "client/platform/url.h"

namespace quillet::platform {

namespace {

UrlScope serviceScope(const Endpoints& e) {
  UrlScope scope;
  scope.allow(e.serviceUrl);
  if (!e.onionHost.empty()) scope.allow(e.onionUrl());
  return scope;
}

const Endpoints& checked(const Endpoints& e) {
  if (auto problem = endpointsProblem(e)) throw std::invalid_argument(*problem);
  return e;
}

std::exception_ptr torNotConnected() { return std::make_exception_ptr(TransportError(std::string(kTorNotConnected))); }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string_view torPhaseName(TorPhase p) {
  switch (p) {
    case TorPhase::Off: return "off";
    case TorPhase::Connecting: return "connecting";
    case TorPhase::Ready: return "ready";
    case TorPhase::Failed: return "failed";
  }
  return "off";
}

std::int64_t Transport::steadyMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

Transport::Transport(asio::any_io_executor engine, Endpoints endpoints, SettingsStore& settings, TorTunnel* tunnel,
                     HttpOptions options, Clock clock)
    : engine_(std::move(engine)),
      endpoints_(checked(endpoints)),
      settings_(settings),
      tunnel_(tunnel),
      clock_(std::move(clock)),
      http_(engine_, serviceScope(endpoints_), options),
      serviceScope_(serviceScope(endpoints_)),
      alive_(std::make_shared<Transport*>(this)) {
  serviceBase_.allow(endpoints_.serviceUrl);
}

Transport::~Transport() = default;

bool Transport::torAvailable() const { return endpoints_.torAvailable() && tunnel_ != nullptr; }

bool Transport::torWanted() const {
  if (!torAvailable()) return false;
  // A service with no address outside Tor cannot be reached directly.
  if (endpoints_.onionOnly()) return true;
  auto v = settings_.get(kTorSettingKey);
  return !(v && *v == "off");
}

void Transport::setTor(bool on) {
  settings_.set(kTorSettingKey, on ? "on" : "off");  // a storage error changes nothing here
  lastFailure_.reset();
  if (on) {
    if (torAvailable() && !starting_ && !port_) startTunnel();
  } else if (state_.state != TorPhase::Ready) {
    setState(TorPhase::Off);
  }
}

std::function<void()> Transport::subscribe(std::function<void()> listener) {
  std::uint64_t id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return [weak = std::weak_ptr<Transport*>(alive_), id] {
    if (auto self = weak.lock()) (*self)->listeners_.erase(id);
  };
}

void Transport::setState(TorPhase phase, std::string error) {
  TorState next{phase, phase == TorPhase::Failed ? std::move(error) : std::string()};
  if (next == state_) return;
  state_ = std::move(next);
  // A listener may unsubscribe itself or others while being called.
  std::vector<std::uint64_t> ids;
  for (const auto& [id, fn] : listeners_) ids.push_back(id);
  for (std::uint64_t id : ids) {
    auto it = listeners_.find(id);
    if (it == listeners_.end()) continue;
    auto fn = it->second;
    fn();
  }
}

void Transport::ensureTor(std::unique_ptr<detail::Completion<std::uint16_t>> waiter) {
  if (!torAvailable()) return waiter->fail(torNotConnected());
  if (port_) return waiter->succeed(*port_);
  if (starting_) {
    waiters_.push_back(std::move(waiter));
    return;
  }
  if (lastFailure_ && clock_() - *lastFailure_ < kTorRetryHoldOffMs) return waiter->fail(torNotConnected());
  waiters_.push_back(std::move(waiter));
  startTunnel();
}

void Transport::startTunnel() {
  starting_ = true;
  setState(TorPhase::Connecting);
  tunnel_->start(endpoints_.onionHost, [weak = std::weak_ptr<Transport*>(alive_), ex = engine_](TorTunnel::Result r) {
    asio::post(ex, [weak, r = std::move(r)]() mutable {
      if (auto self = weak.lock()) (*self)->tunnelDone(std::move(r));
    });
  });
}

void Transport::tunnelDone(TorTunnel::Result result) {
  starting_ = false;
  auto waiters = std::move(waiters_);
  waiters_.clear();
  const std::uint16_t* port = std::get_if<std::uint16_t>(&result);
  if (port && *port != 0) {
    port_ = *port;
    setState(TorPhase::Ready);
    for (auto& w : waiters) w->succeed(*port_);
    return;
  }
  std::string error = port ? std::string("the Tor tunnel gave no port") : std::get<std::string>(result);
  lastFailure_ = clock_();
  setState(TorPhase::Failed, error.empty() ? std::string(kTorNotConnected) : error);
  for (auto& w : waiters) w->fail(torNotConnected());
}

void Transport::followUserIndexers() {
  std::optional<std::string> stored = settings_.get(kIndexersSettingKey);
  if (indexersStored_ && *indexersStored_ == stored) return;
  indexersStored_ = stored;
  UrlScope users;
  UrlScope all = serviceScope_;
  std::vector<TorTarget> targets;
  for (const std::string& base : stored ? parseUserIndexers(*stored) : std::vector<std::string>{}) {
    users.allow(base);
    all.allow(base);
    // Through Tor the indexer is asked for by its host name at its port.
    if (auto u = parseUrl(base)) {
      TorTarget t{u->host, static_cast<std::uint16_t>(std::stoul(u->effectivePort))};
      if (std::find(targets.begin(), targets.end(), t) == targets.end()) targets.push_back(std::move(t));
    }
  }
  userScope_ = std::move(users);
  http_.setScope(std::move(all));
  if (tunnel_) tunnel_->allowTargets(std::move(targets));
}

asio::awaitable<HttpResponse> Transport::routeRequest(HttpRequest request) {
  // Every request looks at the stored list (one small read), so a removed
  // indexer stops being admitted, here and at the tunnel, by the next request.
  followUserIndexers();
  const bool toService = serviceScope_.check(request.url).has_value();
  if (!toService && !userScope_.check(request.url))
    throw TransportError("request refused: the address is outside the service");
  // The service's credential goes to the service only, never to an indexer
  // the user added.
  if (toService && !endpoints_.authorization.empty()) {
    std::erase_if(request.headers, [](const auto& h) { return equalsIgnoringCase(h.first, "authorization"); });
    request.headers.emplace_back("authorization", endpoints_.authorization);
  }
  if (torWanted()) {
    auto tor = ensureTor(asio::use_awaitable);
    std::uint16_t port = co_await std::move(tor);
    // A service URL goes to the onion host over plain http (the onion
    // service's own encryption protects it), same path and query.
    if (auto url = serviceBase_.check(request.url)) {
      std::size_t pathStart = url->find('/', url->find("://") + 3);
      request.url = endpoints_.onionUrl() + (pathStart == std::string::npos ? "/" : url->substr(pathStart));
    }
    request.proxy = "socks5h://127.0.0.1:" + std::to_string(port);
  } else {
    // An onion name never goes to the system's resolver or a direct connection.
    auto u = parseUrl(request.url);
    if (!u || u->host.ends_with(".onion"))
      throw TransportError(std::string(toService ? kTorNotConnected : kTorNeededForOnion));
    request.proxy.clear();
  }
  const bool proxied = !request.proxy.empty();
  // The awaited operation is a named local: GCC 12 may destroy temporaries of
  // a co_await expression twice.
  auto op = http_.fetch(std::move(request), asio::use_awaitable);
  std::optional<HttpResponse> response;
  try {
    response = co_await std::move(op);
  } catch (const ProxyError&) {
    // tor (or our listener in front of it) could not be reached or could not
    // open the stream: the request failed inside the tunnel, and it is not
    // tried any other way.
    if (!proxied) throw;
    throw TransportError(std::string(kTorNotConnected));
  }
  co_return std::move(*response);
}

}  // namespace quillet::platform
