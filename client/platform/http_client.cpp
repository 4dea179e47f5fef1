/*
 * Runs HTTP transfers on one worker thread that drives a libcurl multi handle. Caller threads
 * touch only the worker's mutex-guarded queues (new transfers, cancel ids, the cancel-all and stop
 * flags) and then wake its poll. The worker loop drains those queues, starts or aborts easy
 * handles, performs I/O and finishes each completed handle by the id stored in it. The body and
 * header callbacks fill the Transfer's response in place. The scope is checked in submit before
 * anything is queued, and the destructor stops and joins the thread before freeing the multi
 * handle.
 */
#include "client/platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "client/platform/url.h"
#include "client/protocol/bytes.h"

namespace quillet::platform {

namespace {

// Each header name is lowered before comparing, so `name` must already be lower case:
// "Content-Type" matches "content-type".
bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return protocol::asciiLower(h.first) == name; });
}

// Header lines arrive with their CRLF, so "  text/plain\r\n" becomes "text/plain"; an
// all-whitespace input gives "".
std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// curl_global_init must run before any other libcurl call and is not thread-safe, so call_once
// runs it a single time however many clients are built.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The comparison is exact and case-sensitive; onHeader stores lower-case names, so only a
// lower-case `name` can match.
const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (h.first == name) return &h.second;
  return nullptr;
}

void UrlScope::allow(std::string_view base) {
  auto u = parseUrl(base);
  if (!u || u->hasUser) return;
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  bases_.push_back({u->scheme, u->host, u->effectivePort, path});
}

// The result is the parser's normalised URL, not the input, and that is what submit sends. Ports
// are compared as effective ports, so an explicit ":443" matches a base written without a port.
// The first matching base wins.
std::optional<std::string> UrlScope::check(std::string_view url) const {
  auto u = parseUrl(url);
  if (!u || u->hasUser) return std::nullopt;
  for (const Base& b : bases_) {
    if (u->scheme != b.scheme || u->host != b.host || u->effectivePort != b.port) continue;
    // The base path is "" (any path) or "/x": the URL's path must be "/x" or
    // begin with "/x/".
    if (b.path.empty() || u->path == b.path ||
        (u->path.size() > b.path.size() && u->path.compare(0, b.path.size(), b.path) == 0 &&
         u->path[b.path.size()] == '/'))
      return u->url;
  }
  return std::nullopt;
}

// One transfer. Owned by the queue, then by the worker thread.
struct Transfer {
  // Assigned in submit from nextId, which starts at 1, so 0 never names a queued transfer and
  // submit can return it for a refusal.
  std::uint64_t id = 0;
  HttpRequest request;
  // Finished by whichever path disposes of the transfer: a setup failure in start, finish, abort,
  // or run failing a fresh transfer during cancel-all or stop.
  std::unique_ptr<detail::Completion<HttpResponse>> done;
  // Owned by this Transfer; finish and abort detach it from the multi handle before the Transfer
  // is destroyed.
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  HttpResponse response;
  // Copied from HttpOptions::maxBodyBytes at submit.
  std::size_t maxBody = 0;
  // Set by onBody so finish can report "answer too large" instead of libcurl's generic write
  // error.
  bool tooLarge = false;
  // Registered through CURLOPT_ERRORBUFFER. Zero-filled, so a first byte of '\0' means libcurl
  // wrote no detail.
  char error[CURL_ERROR_SIZE] = {};

  // The header list is freed after the easy handle, which keeps a pointer to it while it lives.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
  }
};

// HttpClient holds this through a shared_ptr, and cancellation handlers hold a weak_ptr, so a
// cancel arriving after the client is gone finds nothing to lock and does nothing.
struct HttpClient::Worker {
  HttpOptions options;
  CURLM* multi = nullptr;

  std::mutex mutex;  // guards the four members below
  std::deque<std::unique_ptr<Transfer>> incoming;
  std::vector<std::uint64_t> cancels;
  bool cancelEverything = false;
  bool stopping = false;

  std::uint64_t nextId = 1;  // under mutex
  // Runs run(); the destructor joins it.
  std::thread thread;

  // Worker thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active;

  // Interrupts curl_multi_poll in run, so queued work is picked up at once instead of after the
  // 1000 ms poll timeout.
  void wake() { curl_multi_wakeup(multi); }
  void run();
  void start(std::unique_ptr<Transfer> t);
  void finish(std::uint64_t id, CURLcode code);
  void abort(std::uint64_t id);
};

namespace {

// A chunk that would push the body past maxBody is refused whole. With maxBody 4096, the test's
// 5000-byte answer fails on the chunk that crosses 4096.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->response.body.size() + len > t->maxBody) {
    t->tooLarge = true;
    return 0;  // makes the transfer fail with CURLE_WRITE_ERROR
  }
  t->response.body.append(data, len);
  return len;
}

// Called once per raw header line, including the status line and the blank line that ends the
// headers. At most 256 headers are kept; later ones are dropped while the transfer goes on.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer begins (after an interim 1xx or a proxy's answer): only
    // the headers of the last one count.
    t->response.headers.clear();
    return len;
  }
  // A line without a colon, such as the closing blank line, is ignored.
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && t->response.headers.size() < 256)
    t->response.headers.emplace_back(protocol::asciiLower(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return len;
}

}  // namespace

// Builds an easy handle from the request and the options, adds it to the multi handle, then moves
// the Transfer into active. If either step fails, the completion fails and the returning Transfer
// frees the handle.
void HttpClient::Worker::start(std::unique_ptr<Transfer> t) {
  CURL* e = curl_easy_init();
  if (!e) {
    t->done->fail(std::make_exception_ptr(TransportError("cannot start an HTTP request")));
    return;
  }
  t->easy = e;
  const HttpRequest& r = t->request;
  bool proxied = !r.proxy.empty();
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  // Only http and https can be sent, whatever URL reached this point.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx is returned as the answer itself.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which a multi-threaded process needs.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // "" disables the proxies of the environment for direct requests.
  curl_easy_setopt(e, CURLOPT_PROXY, r.proxy.c_str());
  auto connect = proxied ? options.proxiedConnectTimeout : options.connectTimeout;
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  auto stall = proxied ? options.proxiedStallTimeout : options.stallTimeout;
  // Together with LOW_SPEED_TIME, a transfer that moves less than 1 byte per second for `stall`
  // seconds fails.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.keepAliveIdle.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.keepAliveInterval.count()));
  // "" advertises every encoding libcurl supports and decodes the body, so onBody, and with it
  // maxBody, sees decoded bytes.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  // The raw pointer stays valid: moving the unique_ptr into active keeps the object where it is,
  // and the callbacks run only inside curl_multi_perform on this thread.
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());

  curl_slist* list = nullptr;
  for (const auto& [name, value] : r.headers) {
    std::string line = name + ": " + value;
    if (value.empty()) line = name + ";";  // libcurl's form for a header with an empty value
    list = curl_slist_append(list, line.c_str());
  }
  if (r.noStore) {
    if (!hasHeader(r.headers, "cache-control")) list = curl_slist_append(list, "Cache-Control: no-cache");
    if (!hasHeader(r.headers, "pragma")) list = curl_slist_append(list, "Pragma: no-cache");
  }
  if (r.body) {
    // No "Expect: 100-continue" round trip, and no form content type unless
    // the caller names one.
    list = curl_slist_append(list, "Expect:");
    if (!hasHeader(r.headers, "content-type")) list = curl_slist_append(list, "Content-Type:");
  }
  t->headerList = list;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  // GET and HEAD without a body use their dedicated options. Every other case goes through
  // POSTFIELDS, with CUSTOMREQUEST for any name but POST (for example, PUT with a body or GET with
  // a body); without a body, zero bytes are posted.
  if (r.method == "GET" && !r.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD" && !r.body) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    const std::string& body = r.body ? *r.body : std::string();
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // libcurl keeps this pointer without copying; it points into the Transfer's own request, which
    // outlives the easy handle.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body ? r.body->data() : "");
  }
  // The id is stored rather than the Transfer pointer, so run resolves it through active and a
  // transfer already aborted is skipped.
  curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<std::uintptr_t>(t->id)));

  if (curl_multi_add_handle(multi, e) != CURLM_OK) {
    t->done->fail(std::make_exception_ptr(TransportError("cannot start an HTTP request")));
    return;
  }
  std::uint64_t id = t->id;
  // After this move, start's `t` is empty; `id` was read first.
  active.emplace(id, std::move(t));
}

// Called for each CURLMSG_DONE; an id no longer in active is ignored. Any HTTP status, 404
// included, counts as success.
void HttpClient::Worker::finish(std::uint64_t id, CURLcode code) {
  auto it = active.find(id);
  if (it == active.end()) return;
  std::unique_ptr<Transfer> t = std::move(it->second);
  active.erase(it);
  curl_multi_remove_handle(multi, t->easy);
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->response.status = static_cast<int>(status);
    t->done->succeed(std::move(t->response));
    return;
  }
  // Precedence: the size limit, then libcurl's detail buffer, then the generic text for the code.
  std::string message;
  if (t->tooLarge) {
    message = "answer too large";
  } else if (t->error[0] != '\0') {
    message = t->error;
  } else {
    message = curl_easy_strerror(code);
  }
  // Only a proxied request that failed with one of these three codes is a ProxyError. A refused
  // direct connection stays a TransportError.
  bool atProxy = !t->request.proxy.empty() &&
                 (code == CURLE_PROXY || code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_PROXY);
  t->done->fail(atProxy ? std::make_exception_ptr(ProxyError(message))
                        : std::make_exception_ptr(TransportError(message)));
}

// An id that is not active (already finished, or refused at start) does nothing, so a cancel that
// races completion has no effect.
void HttpClient::Worker::abort(std::uint64_t id) {
  auto it = active.find(id);
  if (it == active.end()) return;
  std::unique_ptr<Transfer> t = std::move(it->second);
  active.erase(it);
  curl_multi_remove_handle(multi, t->easy);
  t->done->fail(detail::abortedError());
}

// Each pass swaps the shared queues out under the lock, then works on local copies without holding
// it.
void HttpClient::Worker::run() {
  for (;;) {
    std::deque<std::unique_ptr<Transfer>> fresh;
    std::vector<std::uint64_t> cancelled;
    bool all = false, stop = false;
    {
      std::lock_guard lock(mutex);
      fresh.swap(incoming);
      cancelled.swap(cancels);
      // exchange clears cancelEverything, so one cancelAll reaches only the transfers queued or
      // running at that moment. Stopping also counts as cancel-all.
      all = std::exchange(cancelEverything, false) || stopping;
      stop = stopping;
    }
    // Under cancel-all, fresh transfers fail without an easy handle ever being created.
    for (auto& t : fresh) {
      if (all)
        t->done->fail(detail::abortedError());
      else
        start(std::move(t));
    }
    if (all) {
      // The ids are collected first because abort erases from active.
      std::vector<std::uint64_t> ids;
      for (const auto& [id, t] : active) ids.push_back(id);
      for (std::uint64_t id : ids) abort(id);
    }
    // Cancels are handled after starts, so a cancel for a transfer queued in the same batch still
    // finds it in active.
    for (std::uint64_t id : cancelled) abort(id);
    // On stop, every transfer has been aborted before returning, which leaves the multi handle
    // empty for the destructor.
    if (stop) return;

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
      finish(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(priv)), m->data.result);
    }
    // Waits up to 1000 ms for socket activity or a wake().
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

HttpClient::HttpClient(asio::any_io_executor defaultExecutor, UrlScope scope, HttpOptions options)
    : defaultExecutor_(std::move(defaultExecutor)), scope_(std::move(scope)), options_(options) {
  globalInit();
  worker_ = std::make_shared<Worker>();
  worker_->options = options_;
  worker_->multi = curl_multi_init();
  // Throws before the thread exists; the shared_ptr frees the Worker.
  if (!worker_->multi) throw std::runtime_error("cannot start the HTTP transport");
  // Many requests go to the same service: reuse connections, and keep a few
  // open in parallel.
  curl_multi_setopt(worker_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, 16L);
  // The raw pointer is used safely because the destructor joins the thread while worker_ still
  // holds the Worker.
  worker_->thread = std::thread([w = worker_.get()] { w->run(); });
}

// Order: set stopping, wake the poll, join; only then may the multi handle be cleaned up.
HttpClient::~HttpClient() {
  {
    std::lock_guard lock(worker_->mutex);
    worker_->stopping = true;
  }
  worker_->wake();
  worker_->thread.join();
  curl_multi_cleanup(worker_->multi);
}

// scopeMutex_ guards only scope_, so setScope from another thread does not race this check.
std::optional<std::string> HttpClient::checkScope(std::string_view url) const {
  std::lock_guard lock(scopeMutex_);
  return scope_.check(url);
}

void HttpClient::setScope(UrlScope scope) {
  std::lock_guard lock(scopeMutex_);
  scope_ = std::move(scope);
}

// Returns 0 after failing the completion when the URL is refused; otherwise the Transfer takes the
// normalised URL and a fresh id under the worker's mutex.
std::uint64_t HttpClient::submit(HttpRequest req, std::unique_ptr<detail::Completion<HttpResponse>> done) {
  auto url = checkScope(req.url);
  if (!url) {
    done->fail(std::make_exception_ptr(TransportError("request refused: the address is outside the service")));
    return 0;
  }
  auto t = std::make_unique<Transfer>();
  t->request = std::move(req);
  t->request.url = std::move(*url);
  t->done = std::move(done);
  t->maxBody = options_.maxBodyBytes;
  std::uint64_t id;
  {
    std::lock_guard lock(worker_->mutex);
    id = t->id = worker_->nextId++;
    worker_->incoming.push_back(std::move(t));
  }
  worker_->wake();
  return id;
}

// Static and taking Worker&, so a cancellation handler that locked its weak_ptr can call it
// without the HttpClient.
void HttpClient::cancel(Worker& w, std::uint64_t id) {
  {
    std::lock_guard lock(w.mutex);
    w.cancels.push_back(id);
  }
  w.wake();
}

void HttpClient::cancelAll() {
  {
    std::lock_guard lock(worker_->mutex);
    worker_->cancelEverything = true;
  }
  worker_->wake();
}

}  // namespace quillet::platform
