// Orders: plan, renewal and top-up orders paid in KAS, their status checks,
// the completion steps, and free test credits on the testnet.
#include <cmath>

#include "client/engine/engine.h"
#include "client/protocol/names.h"

namespace quillet::engine {

namespace {

namespace api = service::api;

constexpr std::int64_t kSompiPerKas = 100'000'000;
constexpr std::int64_t kExtraWatchMs = 2'678'400'000;  // 31 days
constexpr std::int64_t kExtraEveryMs = 600'000;        // 10 minutes
constexpr int kTestCreditChecks = 60;

Order* orderById(State& s, const std::string& id) {
  for (auto& o : s.orders)
    if (o.id == id) return &o;
  return nullptr;
}

}  // namespace

const Order* ClientEngine::findOrder(const std::string& id) {
  State* s = st();
  return s ? orderById(*s, id) : nullptr;
}

namespace {

// Opens an order of `kind` through withClaim and stores its record.
struct OrderSpec {
  std::string kind;  // "plus", "renew" or "topup"
  std::optional<std::string> name;
  std::optional<std::int64_t> months;
};

}  // namespace

static Task<std::string> openOrder(ClientEngine& engine, OrderSpec spec,
                                   std::function<api::Call<api::OrderCreated>(protocol::ByteView claim)> build);

Task<std::string> ClientEngine::orderPlus(std::string name, std::int64_t months) {
  std::string wanted = normalizeName(name);
  if (!validName(wanted)) throw EngineError("not a valid name");
  if (!id_) throw EngineError("the vault is locked");
  Bytes owner = id_->ownerPub;
  std::function<api::Call<api::OrderCreated>(protocol::ByteView)> build = [wanted, owner, months](protocol::ByteView c) {
    return api::plusOrder(wanted, owner, months, c);
  };
  auto op = openOrder(*this, OrderSpec{"plus", wanted, months}, std::move(build));
  co_return co_await std::move(op);
}

Task<std::string> ClientEngine::renewPlus(std::string name, std::int64_t months) {
  std::string wanted = normalizeName(name);
  if (!validName(wanted)) throw EngineError("not a valid name");
  std::function<api::Call<api::OrderCreated>(protocol::ByteView)> build = [wanted, months](protocol::ByteView c) {
    return api::plusRenew(wanted, months, c);
  };
  auto op = openOrder(*this, OrderSpec{"renew", wanted, months}, std::move(build));
  co_return co_await std::move(op);
}

Task<std::string> ClientEngine::orderTopup(double kas) {
  if (!std::isfinite(kas) || kas <= 0) throw EngineError("not a valid amount");
  std::function<api::Call<api::OrderCreated>(protocol::ByteView)> build = [kas](protocol::ByteView c) {
    return api::topupOrder(kas, c);
  };
  auto op = openOrder(*this, OrderSpec{"topup", std::nullopt, std::nullopt}, std::move(build));
  co_return co_await std::move(op);
}

static Task<std::string> openOrder(ClientEngine& engine, OrderSpec spec,
                                   std::function<api::Call<api::OrderCreated>(protocol::ByteView claim)> build) {
  std::uint64_t gen = engine.generation();
  std::function<Task<api::OrderCreated>(std::string)> attempt = [&](std::string claimHex) -> Task<api::OrderCreated> {
    Bytes claim = protocol::fromHex(claimHex);
    auto op = service::call(engine.transport(), build(claim));
    co_return co_await std::move(op);
  };
  auto claimed = engine.withClaim<api::OrderCreated>(std::move(attempt));
  api::OrderCreated answer = co_await std::move(claimed);
  if (answer.order.empty() || answer.order.size() > 200) throw service::AnswerError();

  Order o;
  o.id = answer.order;
  o.claim = protocol::toHex(answer.claim);
  o.kind = spec.kind == "plus" && answer.kind == "claim" ? "claim" : spec.kind;
  if (spec.kind != "topup") {
    o.name = spec.name;
    o.months = spec.months;
  }
  o.amount = answer.amount;
  o.address = answer.address;
  o.status = "pending";
  o.created = engine.now();
  std::function<Task<void>()> store = [&engine, gen, o]() -> Task<void> {
    if (!engine.alive(gen)) throw EngineError("the vault is locked");
    auto& orders = engine.st()->orders;
    orders.insert(orders.begin(), o);
    engine.emit();
    co_return;
  };
  auto storing = engine.run<void>(std::move(store));
  co_await std::move(storing);
  co_return o.id;
}

Task<void> ClientEngine::testPay(std::string orderId) {
  auto op = request(api::orderTestPay(orderId));
  co_await std::move(op);
}

Task<void> ClientEngine::ordersTick() {
  std::uint64_t gen = generation_;
  std::int64_t t = now();
  std::vector<std::string> selected;
  for (const auto& o : state().orders) {
    bool open = o.status == "pending" || o.status == "paid";
    bool watchExtra = t - o.created < kExtraWatchMs && (!o.extraChecked || t - *o.extraChecked > kExtraEveryMs);
    if (open || watchExtra) selected.push_back(o.id);
  }
  bool refresh = false;
  for (const std::string& id : selected) {
    try {
      auto op = request(api::orderStatus(id));
      api::OrderStatus answer = co_await std::move(op);
      if (!alive(gen)) co_return;
      Order* o = orderById(state(), id);
      if (!o) continue;
      std::string previous = o->status;
      o->status = answer.status;
      o->error = answer.error;
      if (answer.extraSompi != o->extraSompi || answer.status != "pending") {
        o->extraSompi = answer.extraSompi;
        if (answer.extraSompi.value_or(0) > 0) {
          auto extras = adoptExtras(id);
          co_await std::move(extras);
          if (!alive(gen)) co_return;
          o = orderById(state(), id);
          if (!o) continue;
        } else {
          o->extraChecked = now();
        }
      }
      if (o->status == "done" && previous != "done") {
        refresh = true;
        outboxWait = 0;
        State& s = state();
        std::string kind = o->kind == "topup" ? "topup" : "plus";
        bool known = false;
        for (const auto& a : s.accounts) known = known || a.secret == o->claim;
        if (!known) s.accounts.push_back(Account{o->claim, kind, std::nullopt, std::nullopt, std::nullopt});
        std::optional<std::string> name = o->name;
        if ((o->kind == "plus" || o->kind == "claim") && name && validName(*name)) {
          bool held = false;
          for (const auto& n : s.names) held = held || n.name == *name;
          if (!held) s.names.push_back(OwnName{*name, 0, std::nullopt, std::nullopt});
          s.name = *name;
        }
        bool held = false;
        if (name)
          for (const auto& n : s.names) held = held || n.name == *name;
        if (held) {
          auto bucketOp = request(api::registryBucket(protocol::nameBucket(*name)));
          api::RegistryBucket bucket = co_await std::move(bucketOp);
          if (!alive(gen)) co_return;
          for (auto& n : state().names) {
            if (n.name != *name) continue;
            for (const auto& e : bucket.entries)
              if (e.name == *name) n.expiry = e.expiry;
            n.checked = now();
          }
        }
      }
    } catch (const std::exception&) {
      if (!alive(gen)) co_return;
      // retried on the next pass
    }
  }
  if (refresh && alive(gen)) asio::co_spawn(io_, refreshCredits(), asio::detached);
}

Task<void> ClientEngine::pollOrdersNow() {
  std::function<Task<void>()> tick = [this] { return ordersTick(); };
  auto op = run<void>(std::move(tick));
  co_await std::move(op);
  if (st()) emit();
}

Task<void> ClientEngine::freeTestCredits() {
  auto loading = ensureConfig();
  co_await std::move(loading);
  if (!config_) throw EngineError(status_.serviceProblem);
  if (!testnet()) throw EngineError("Free test credits are only on the testnet.");
  std::uint64_t gen = generation_;
  auto opening = orderTopup(20);
  std::string id = co_await std::move(opening);
  auto paying = testPay(id);
  co_await std::move(paying);
  asio::steady_timer timer(io_);
  for (int i = 0; i < kTestCreditChecks; ++i) {
    timer.expires_after(options_.testCreditsInterval);
    co_await timer.async_wait(asio::use_awaitable);
    if (!alive(gen)) throw EngineError("the vault is locked");
    auto polling = pollOrdersNow();
    co_await std::move(polling);
    const Order* o = findOrder(id);
    if (!o) continue;
    if (o->status == "done") {
      auto refreshing = refreshCredits();
      co_await std::move(refreshing);
      co_return;
    }
    if (o->status != "pending" && o->status != "paid")
      throw EngineError(o->error && !o->error->empty() ? *o->error
                                                       : "The test payment did not go through. Try again in a minute.");
  }
  throw EngineError("The test coins are still on their way. Your credits will appear by themselves.");
}

std::int64_t ClientEngine::messageCount(double kas) const {
  if (!config_ || config_->msgFee <= 0 || !std::isfinite(kas) || kas <= 0) return 0;
  return static_cast<std::int64_t>(std::floor(kas * 100'000'000.0 * 0.75 / static_cast<double>(config_->msgFee)));
}

std::string ClientEngine::messageEstimate(double kas) const {
  return "≈ " + std::to_string(messageCount(kas)) + " messages";
}

std::string ClientEngine::paymentRequest(const Order& order) {
  std::int64_t a = order.amount;
  std::string sign = a < 0 ? "-" : "";
  std::uint64_t mag = a < 0 ? static_cast<std::uint64_t>(-(a + 1)) + 1 : static_cast<std::uint64_t>(a);
  std::string text = sign + std::to_string(mag / kSompiPerKas);
  if (std::uint64_t frac = mag % kSompiPerKas) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 8 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return order.address + "?amount=" + text;
}

std::string ClientEngine::kasText(std::int64_t sompi) {
  // Rounded to the hundredth, trailing zeros dropped.
  std::int64_t cents = (sompi >= 0 ? sompi + 500'000 : sompi - 500'000) / 1'000'000;
  std::string sign = cents < 0 ? "-" : "";
  std::int64_t mag = cents < 0 ? -cents : cents;
  std::string text = sign + std::to_string(mag / 100);
  if (std::int64_t frac = mag % 100) {
    text += frac % 10 ? "." + std::string(frac < 10 ? "0" : "") + std::to_string(frac) : "." + std::to_string(frac / 10);
  }
  return text;
}

}  // namespace quillet::engine
