/*
 * Publishes the devnet as a Tor onion service. The constructor runs a coroutine on a private
 * io_context and thread: it launches tor, then races publish against a deadline timer. publish
 * subscribes to descriptor events, adds the onion service with the stored key or a new one, saves
 * a new key, and waits for the upload event. The constructor blocks on the coroutine's future and
 * keeps the io_context running afterwards; the destructor stops it, joins the thread and then
 * releases tor.
 */
#include "devnet/onion.h"

#include <sys/stat.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "tor/tor_process.h"

namespace quillet::devnet {

namespace {

using namespace asio::experimental::awaitable_operators;

std::string readKey(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string key;
  // A missing or unreadable file gives an empty key, which publish takes as a request for a new
  // one.
  if (in) std::getline(in, key);
  return key;
}

void writeKey(const std::filesystem::path& file, const std::string& key) {
  const std::string tmp = file.string() + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    ::chmod(tmp.c_str(), 0600);
    out << key << "\n";
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp);
  }
  std::filesystem::rename(tmp, file);
}

// The value of "250-Name=value" among a reply's lines, or "".
std::string replyValue(const std::vector<std::string>& reply, const std::string& name) {
  const std::string head = "250-" + name + "=";
  for (const auto& line : reply)
    if (line.starts_with(head)) return line.substr(head.size());
  return {};
}

asio::awaitable<std::string> publish(tor::TorProcess& tor, const OnionOptions& o) {
  const auto keyFile = o.dir / "onion_key";
  std::string key = readKey(keyFile);
  // Subscribed before the service exists, so its first upload cannot be missed.
  auto subscribe = tor.command("SETEVENTS HS_DESC");
  co_await std::move(subscribe);
  auto add = tor.command("ADD_ONION " + (key.empty() ? std::string("NEW:ED25519-V3") : key) +
                         " Port=80,127.0.0.1:" + std::to_string(o.port));
  std::vector<std::string> reply = co_await std::move(add);
  std::string id = replyValue(reply, "ServiceID");
  if (id.empty()) throw tor::TorError("tor gave the onion service no address");
  // A new key is saved only when none was loaded, so the next run reuses it and keeps the same
  // address.
  if (key.empty()) writeKey(keyFile, replyValue(reply, "PrivateKey"));
  // The trailing space makes the match cover the whole service id, not just a prefix of another
  // id.
  auto uploaded = tor.awaitEvent("HS_DESC UPLOADED " + id + " ");
  co_await std::move(uploaded);
  co_return id + ".onion";
}

}  // namespace

struct OnionService::Impl {
  asio::io_context io;
  std::thread thread;
  std::shared_ptr<tor::TorProcess> tor;
  std::string host;
};

OnionService::OnionService(OnionOptions options) : impl_(std::make_unique<Impl>()) {
  std::filesystem::create_directories(options.dir);
  std::filesystem::permissions(options.dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  // The coroutine runs on the io thread and sets impl_->tor there; the constructor reads only the
  // result of the future.
  auto start = [this, o = std::move(options)]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    // The timer starts before tor is launched, so options.timeout bounds launch and publication
    // together, and publish gets whatever time is left.
    asio::steady_timer deadline(ex, o.timeout);
    tor::TorOptions to;
    to.baseDir = o.dir;
    to.bootstrapTimeout = o.timeout;
    to.extraOptions = o.torOptions;
    auto launch = tor::launchTor(std::move(to));
    impl_->tor = co_await std::move(launch);
    auto work = publish(*impl_->tor, o);
    auto expiry = deadline.async_wait(asio::use_awaitable);
    auto race = std::move(work) || std::move(expiry);
    auto outcome = co_await std::move(race);
    // The || operator cancels the slower side and yields a variant; index 1 means the timer
    // finished first.
    if (outcome.index() == 1) throw tor::TorError("tor did not publish the onion service in time");
    co_return std::get<0>(outcome);
  };
  auto future = asio::co_spawn(impl_->io, start(), asio::use_future);
  // The io_context keeps running after the start: it reads tor's output.
  auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(impl_->io.get_executor());
  impl_->thread = std::thread([this, work] { impl_->io.run(); });
  try {
    impl_->host = future.get();
  } catch (...) {
    impl_->io.stop();
    impl_->thread.join();
    throw;
  }
}

OnionService::~OnionService() {
  impl_->io.stop();
  impl_->thread.join();
  // tor is released only after the thread is joined, so no handler can touch it while it is
  // destroyed.
  impl_->tor.reset();  // stops tor
}

const std::string& OnionService::host() const { return impl_->host; }

}  // namespace quillet::devnet
