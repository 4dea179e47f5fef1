// Orders: plan, renewal and top-up orders paid in KAS, their status checks,
// the completion steps (the paid account joins Accounts, a bought name joins
// Names, and the outbox tries again at once), and free test credits on the
// testnet.
//
// State: State::orders, in the vault's "core" record (doc/vault.md), written
// by the next save after a change.
//
// Threads: the engine thread. Functions that take an InQueue run inside the
// serial queue; the others say where they run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/engine/core.h"

namespace quillet::engine {

class Accounts;
class Names;
class Outbox;

class Orders {
 public:
  Orders(EngineCore& core, Accounts& accounts, Names& names, Outbox& outbox)
      : core_(core), accounts_(accounts), names_(names), outbox_(outbox) {}

  // Open an order through a claim secret and store it; the order's id.
  // Outside the queue.
  Task<std::string> orderPlus(std::string name, std::int64_t months);
  Task<std::string> renewPlus(std::string name, std::int64_t months);
  Task<std::string> orderTopup(double kas);
  // Asks the test faucet to pay an order.
  Task<void> testPay(std::string orderId);
  // A 20 KAS top-up paid from the test faucet, awaited to completion.
  Task<void> freeTestCredits();
  // One pass of status checks over the orders.
  Task<void> ordersTick(InQueue);
  // ordersTick through the queue, then emit(). Outside the queue.
  Task<void> pollOrdersNow();
  // Marks the order's extra account as checked and adds it once the relay
  // knows it.
  Task<void> adoptExtras(InQueue, std::string orderId);
  // How many messages a top-up of `kas` pays for (0 without a configuration).
  std::int64_t messageCount(double kas) const;
  // "≈ N messages" for a top-up of `kas`, N = messageCount(kas).
  std::string messageEstimate(double kas) const;
  // address + "?amount=" + the amount in KAS in shortest decimal form.
  static std::string paymentRequest(const Order& order);
  // Sompi as KAS with at most two decimals ("20", "0.5", "12.35").
  static std::string kasText(std::int64_t sompi);
  const Order* findOrder(const std::string& id);

 private:
  struct OrderSpec {
    OrderKind kind;  // Plus, Renew or Topup
    std::optional<std::string> name;
    std::optional<std::int64_t> months;
  };
  // Opens an order of `kind` through withClaim and stores its record.
  Task<std::string> open(OrderSpec spec,
                         std::function<service::api::Call<service::api::OrderCreated>(protocol::ByteView claim)> build);

  EngineCore& core_;
  Accounts& accounts_;
  Names& names_;
  Outbox& outbox_;
};

}  // namespace quillet::engine
