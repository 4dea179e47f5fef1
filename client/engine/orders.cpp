/*
 * Opens paid orders (plan, renewal, top-up) with a claim secret from Accounts and stores each as a
 * pending Order at the front of State::orders, inside the serial queue. ordersTick asks the
 * service about open orders and about recent orders whose extra-money check is due. It records
 * each answer, adopts any extra credits, and on an order's first move to Done adds its claim as an
 * account, resumes the outbox and updates names. freeTestCredits chains a top-up, a faucet payment
 * and repeated polls. After each await a lease check ends the work if the state was dropped
 * meanwhile.
 */
#include "client/engine/orders.h"

#include <cmath>

#include "client/engine/accounts.h"
#include "client/engine/names.h"
#include "client/engine/outbox.h"
#include "client/protocol/names.h"

namespace quillet::engine {

namespace {

namespace api = service::api;

// Splits a sompi amount into whole KAS and an eight-digit fraction in paymentRequest.
constexpr std::int64_t kSompiPerKas = 100'000'000;
// An order younger than this stays in the status pass after it closes, so extra money sent to it
// later is still found.
constexpr std::int64_t kExtraWatchMs = 2'678'400'000;  // 31 days
// Minimum gap between two extra-money checks of one order.
constexpr std::int64_t kExtraEveryMs = 600'000;        // 10 minutes
// Number of polls freeTestCredits makes, each after testCreditsInterval, before it gives up.
constexpr int kTestCreditChecks = 60;

// Linear search that returns a pointer into State::orders. open inserts at the front, which moves
// the elements, so callers find the order again after any await.
Order* orderById(State& s, const std::string& id) {
  for (auto& o : s.orders)
    if (o.id == id) return &o;
  return nullptr;
}

}  // namespace

// Null when the core has no state or no order has this id.
const Order* Orders::findOrder(const std::string& id) {
  State* s = core_.st();
  return s ? orderById(*s, id) : nullptr;
}

// The name is normalized and validated before any call. build captures the name, owner key and
// months by value, so it stays usable wherever open calls it with a claim.
Task<std::string> Orders::orderPlus(std::string name, std::int64_t months) {
  std::string wanted = Names::normalizeName(name);
  if (!Names::validName(wanted)) throw EngineError("not a valid name");
  Bytes owner = core_.me().ownerPub;
  std::function<api::Call<api::OrderCreated>(protocol::ByteView)> build =
      [wanted, owner, months](protocol::ByteView c) { return api::plusOrder(wanted, owner, months, c); };
  auto op = open(OrderSpec{OrderKind::Plus, wanted, months}, std::move(build));
  co_return co_await std::move(op);
}

// Same as orderPlus, but the renewal call carries no owner key.
Task<std::string> Orders::renewPlus(std::string name, std::int64_t months) {
  std::string wanted = Names::normalizeName(name);
  if (!Names::validName(wanted)) throw EngineError("not a valid name");
  std::function<api::Call<api::OrderCreated>(protocol::ByteView)> build = [wanted, months](protocol::ByteView c) {
    return api::plusRenew(wanted, months, c);
  };
  auto op = open(OrderSpec{OrderKind::Renew, wanted, months}, std::move(build));
  co_return co_await std::move(op);
}

Task<std::string> Orders::orderTopup(double kas) {
  // NaN, infinities, zero and negative amounts are refused before anything is sent.
  if (!std::isfinite(kas) || kas <= 0) throw EngineError("not a valid amount");
  std::function<api::Call<api::OrderCreated>(protocol::ByteView)> build = [kas](protocol::ByteView c) {
    return api::topupOrder(kas, c);
  };
  auto op = open(OrderSpec{OrderKind::Topup, std::nullopt, std::nullopt}, std::move(build));
  co_return co_await std::move(op);
}

Task<std::string> Orders::open(OrderSpec spec,
                               std::function<api::Call<api::OrderCreated>(protocol::ByteView claim)> build) {
  Lease lease = core_.lease();
  // Capturing by reference is sound here, because open awaits withClaim to the end before its
  // frame goes away.
  std::function<Task<api::OrderCreated>(SecretText)> attempt = [&](SecretText claimHex) -> Task<api::OrderCreated> {
    Bytes claim = protocol::fromHex(claimHex.view());
    auto op = service::call(core_.transport(), build(claim));
    co_return co_await std::move(op);
  };
  auto claimed = accounts_.withClaim<api::OrderCreated>(std::move(attempt));
  api::OrderCreated answer = co_await std::move(claimed);
  // An order id that is empty or longer than 200 characters fails the answer, and nothing is
  // stored.
  if (answer.order.empty() || answer.order.size() > 200) throw service::AnswerError();

  Order o;
  o.id = answer.order;
  o.claim = protocol::toHexSecret(answer.claim);
  bool takeover = OrderKind::fromText(answer.kind) == OrderKind::Claim;  // a plan for a lapsed name
  // Only a Plus order can become Claim. Renew and Topup keep the kind they were opened with.
  o.kind = spec.kind == OrderKind::Plus && takeover ? OrderKind::Claim : spec.kind.value();
  // A top-up keeps name and months empty.
  if (spec.kind != OrderKind::Topup) {
    o.name = spec.name;
    o.months = spec.months;
  }
  o.amount = answer.amount;
  o.address = answer.address;
  o.status = OrderStatus::Pending;
  o.created = core_.now();
  // The record is copied into the queued step. lease.check() stops it if the state was dropped
  // while the step waited its turn.
  std::function<Task<void>(InQueue)> store = [this, lease, o](InQueue) -> Task<void> {
    lease.check();
    auto& orders = core_.state().orders;
    // Newest order first.
    orders.insert(orders.begin(), o);
    core_.emit();
    co_return;
  };
  auto storing = core_.queue().run<void>(std::move(store));
  co_await std::move(storing);
  co_return o.id;
}

Task<void> Orders::testPay(std::string orderId) {
  auto op = core_.request(api::orderTestPay(orderId));
  co_await std::move(op);
}

// Ids are collected first because the loop awaits, and the orders may change in between. Example:
// an order created a day ago and checked 700,000 ms ago is asked about (more than 600,000). One
// checked 60,000 ms ago is skipped. A done order 32 days old is past the 31-day watch. Pending and
// paid orders are always asked about.
Task<void> Orders::ordersTick(InQueue in) {
  Lease lease = core_.lease();
  std::int64_t t = core_.now();
  std::vector<std::string> selected;
  for (const auto& o : core_.state().orders) {
    bool open = o.status == OrderStatus::Pending || o.status == OrderStatus::Paid;
    bool watchExtra = t - o.created < kExtraWatchMs && (!o.extraChecked || t - *o.extraChecked > kExtraEveryMs);
    if (open || watchExtra) selected.push_back(o.id);
  }
  bool refresh = false;
  for (const std::string& id : selected) {
    try {
      auto op = core_.request(api::orderStatus(id));
      api::OrderStatus answer = co_await std::move(op);
      if (!lease) co_return;
      Order* o = orderById(core_.state(), id);
      if (!o) continue;
      OrderStatus previous = o->status;
      o->status = OrderStatus::fromText(answer.status);
      o->error = answer.error;
      // Extra money is handled when the reported amount changed or the order has left Pending. A
      // positive amount is adopted, and adoptExtras stamps extraChecked. Otherwise the check is
      // stamped here.
      if (answer.extraSompi != o->extraSompi || o->status != OrderStatus::Pending) {
        o->extraSompi = answer.extraSompi;
        if (answer.extraSompi.value_or(0) > 0) {
          auto extras = adoptExtras(in, id);
          co_await std::move(extras);
          if (!lease) co_return;
          // adoptExtras awaited, so the pointer is looked up again.
          o = orderById(core_.state(), id);
          if (!o) continue;
        } else {
          o->extraChecked = core_.now();
        }
      }
      // Completion runs only on the move into Done, so a Done seen again adds no second account. A
      // Topup order gives a Topup account; every other kind gives a Plus account.
      if (o->status == OrderStatus::Done && previous != OrderStatus::Done) {
        refresh = true;
        outbox_.resumeSending();
        accounts_.add(o->claim, o->kind == OrderKind::Topup ? AccountKind::Topup : AccountKind::Plus);
        std::optional<std::string> name = o->name;
        if ((o->kind == OrderKind::Plus || o->kind == OrderKind::Claim) && name && Names::validName(*name))
          names_.usePaid(*name);
        if (name && names_.holds(*name)) {
          auto rechecking = names_.recheck(in, *name);
          co_await std::move(rechecking);
          if (!lease) co_return;
        }
      }
    } catch (const std::exception&) {
      // A failed request leaves the order as it was for the next pass, unless the lease ended.
      if (!lease) co_return;
      // retried on the next pass
    }
  }
  // One credit refresh per pass at most, detached so the queue is not held.
  if (refresh && lease.valid()) asio::co_spawn(core_.io(), accounts_.refreshCredits(), asio::detached);
}

// Derives the extra account's secret from the order's claim and stamps extraChecked, then hands
// the secret to Accounts. When no order has the id, the default secret is passed.
Task<void> Orders::adoptExtras(InQueue in, std::string orderId) {
  SecretText extra;
  for (auto& o : core_.state().orders)
    if (o.id == orderId) {
      extra = Accounts::extraSecret(o.claim);
      o.extraChecked = core_.now();
    }
  auto adopting = accounts_.adoptExtra(in, std::move(extra));
  co_await std::move(adopting);
}

Task<void> Orders::pollOrdersNow() {
  std::function<Task<void>(InQueue)> tick = [this](InQueue in) { return ordersTick(in); };
  auto op = core_.queue().run<void>(std::move(tick));
  co_await std::move(op);
  // Emits only when state is still present after the pass.
  if (core_.st()) core_.emit();
}

Task<void> Orders::freeTestCredits() {
  auto loading = core_.ensureConfig();
  co_await std::move(loading);
  // Without a configuration the service problem is reported. Outside the testnet the call fails
  // before any order is opened.
  if (!core_.config()) throw EngineError(core_.status().serviceProblem);
  if (!core_.testnet()) throw EngineError("Free test credits are only on the testnet.");
  Lease lease = core_.lease();
  auto opening = orderTopup(20);
  std::string id = co_await std::move(opening);
  auto paying = testPay(id);
  co_await std::move(paying);
  asio::steady_timer timer(core_.io());
  // Up to 60 polls. Done refreshes the credits and returns. Leaving both Pending and Paid
  // otherwise throws the service's error text, or a generic one when it is empty. Running out of
  // polls throws the "on their way" notice.
  for (int i = 0; i < kTestCreditChecks; ++i) {
    timer.expires_after(core_.options().testCreditsInterval);
    co_await timer.async_wait(asio::use_awaitable);
    lease.check();
    auto polling = pollOrdersNow();
    co_await std::move(polling);
    const Order* o = findOrder(id);
    if (!o) continue;
    if (o->status == OrderStatus::Done) {
      auto refreshing = accounts_.refreshCredits();
      co_await std::move(refreshing);
      co_return;
    }
    if (o->status != OrderStatus::Pending && o->status != OrderStatus::Paid)
      throw EngineError(o->error && !o->error->empty() ? *o->error
                                                       : "The test payment did not go through. Try again in a minute.");
  }
  throw EngineError("The test coins are still on their way. Your credits will appear by themselves.");
}

// 75% of the amount in sompi, divided by the message fee and floored. Example: 20 KAS at fee
// 100,000 gives 2,000,000,000 × 0.75 / 100,000 = 15000. Returns 0 without a config, with a
// non-positive fee, or with a non-finite or non-positive amount.
std::int64_t Orders::messageCount(double kas) const {
  if (!core_.config() || core_.config()->msgFee <= 0 || !std::isfinite(kas) || kas <= 0) return 0;
  return static_cast<std::int64_t>(
      std::floor(kas * 100'000'000.0 * 0.75 / static_cast<double>(core_.config()->msgFee)));
}

std::string Orders::messageEstimate(double kas) const { return "≈ " + std::to_string(messageCount(kas)) + " messages"; }

std::string Orders::paymentRequest(const Order& order) {
  std::int64_t a = order.amount;
  std::string sign = a < 0 ? "-" : "";
  // -(a + 1) + 1 computed in unsigned form takes the magnitude of the most negative int64 without
  // overflow.
  std::uint64_t mag = a < 0 ? static_cast<std::uint64_t>(-(a + 1)) + 1 : static_cast<std::uint64_t>(a);
  std::string text = sign + std::to_string(mag / kSompiPerKas);
  // The fraction is left-padded to eight digits, and trailing zeros are then dropped.
  // 1,234,567,890 gives 12 and "34567890", which becomes "12.3456789". 1 gives "00000001". A zero
  // fraction is left out, so 2,000,000,000 gives "20".
  if (std::uint64_t frac = mag % kSompiPerKas) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 8 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return order.address + "?amount=" + text;
}

std::string Orders::kasText(std::int64_t sompi) {
  // Rounded to the hundredth, trailing zeros dropped.
  std::int64_t cents = (sompi >= 0 ? sompi + 500'000 : sompi - 500'000) / 1'000'000;
  std::string sign = cents < 0 ? "-" : "";
  std::int64_t mag = cents < 0 ? -cents : cents;
  std::string text = sign + std::to_string(mag / 100);
  // A zero fraction is left out. Two significant digits are padded, so 5 hundredths gives ".05". A
  // trailing zero is dropped, so 50 hundredths gives ".5".
  if (std::int64_t frac = mag % 100) {
    text +=
        frac % 10 ? "." + std::string(frac < 10 ? "0" : "") + std::to_string(frac) : "." + std::to_string(frac / 10);
  }
  return text;
}

}  // namespace quillet::engine
