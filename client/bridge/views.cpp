/*
 * Builds the JSON views the page draws from. summaryView gathers the phase, host abilities,
 * status, links, Tor, idle lock and configuration, then stops if no state is open. With an open
 * state it adds own names, conversations newest first, the leading orders, block list and pool
 * card. convoSummary fills one contacts object shared across every conversation, so each other
 * member is described once. messagesPage walks one conversation back from a cursor. Previews and
 * pages both hide messages through fromBlocked, so the two always agree on what is shown.
 */
#include "client/bridge/views.h"

#include <algorithm>

#include "client/bridge/links.h"
#include "client/platform/transport.h"
#include "client/platform/url.h"
#include "client/protocol/bytes.h"
#include "client/protocol/content.h"
#include "client/service/indexers.h"

namespace quillet::bridge {

using engine::ClientEngine;
using engine::Conversation;
using engine::State;
using nlohmann::json;

std::string cutText(const std::string& text, std::size_t maxChars) {
  // Keeps whole code points only: "ab👋cd" cut to 3 gives "ab👋", and 3000 "é" cut to kPreviewChars
  // (200) gives 400 bytes.
  return std::string(protocol::utf8Prefix(text, maxChars));
}

// Checked in order: an engine with an open state is ready; an unset hasVault means the vault is
// not yet known; otherwise the stored answer picks locked or none. s.engine is tested before s.e()
// is called.
std::string phaseOf(Session& s) {
  if (s.engine && s.e().st()) return "ready";
  if (!s.hasVault) return "loading";
  return *s.hasVault ? "locked" : "none";
}

json torView(Session& s) {
  platform::Transport& t = s.e().transport();
  const platform::TorState& st = t.torState();
  return json{{"available", t.torAvailable()},
              {"wanted", t.torWanted()},
              {"state", std::string(platform::torPhaseName(st.state))},
              {"error", st.error}};
}

namespace {

// An owner missing from the contacts gets an empty name, never a name taken from elsewhere.
std::string nameOf(State& st, const engine::OwnerKey& owner) {
  const engine::Contact* c = st.contacts.find(owner);
  return c ? c->name : std::string();
}

// Messages from a blocked sender are left out of pages and previews.
bool fromBlocked(ClientEngine& e, const engine::Message& m) {
  // A sender with no owner key, where owner() gives null, is never treated as blocked.
  const engine::OwnerKey* owner = m.from.owner();
  return owner && e.isBlocked(*owner);
}

json orderView(const engine::Order& o) {
  json j{{"id", o.id},
         {"kind", o.kind.text()},
         {"amount", o.amount},
         {"amountKas", ClientEngine::kasText(o.amount)},
         {"address", o.address},
         {"paymentRequest", ClientEngine::paymentRequest(o)},
         {"status", o.status.text()},
         {"created", o.created}};
  if (o.name) j["name"] = *o.name;
  if (o.months) j["months"] = *o.months;
  if (o.error) j["error"] = *o.error;
  // A set extraSompi is carried both as the raw amount and as KAS text, like the main amount.
  if (o.extraSompi) {
    j["extraSompi"] = *o.extraSompi;
    j["extraKas"] = ClientEngine::kasText(*o.extraSompi);
  }
  return j;
}

json convoSummary(Session& s, Conversation& c, const engine::OwnerKey& me, json& contacts) {
  ClientEngine& e = s.e();
  State& st = *e.st();
  json j{{"id", c.id.text()},     {"kind", c.kind.text()}, {"title", c.title},
         {"updated", c.updated},  {"unread", c.unread},    {"request", c.request.value_or(false)},
         {"count", c.msgs.size()}};
  // How many of my messages are on their way or failed: a delivery mark
  // changes neither the count nor the time, and the page refetches the open
  // conversation's messages when one of these numbers moves.
  std::int64_t sending = 0, failed = 0;
  // Messages with no state are not counted. Three sending messages give sending 3; marking one
  // sent gives 2 with updated unchanged.
  for (const engine::Message& m : c.msgs)
    if (m.state) {
      sending += *m.state == engine::MessageState::Sending;
      failed += *m.state == engine::MessageState::Failed;
    }
  j["sending"] = sending;
  j["failed"] = failed;
  if (c.peer) j["peer"] = c.peer->hex();
  if (c.groupId) j["groupId"] = c.groupId->hex();
  // The preview is the last message the conversation shows: messages pages
  // leave out blocked senders, and so does the list.
  auto shown =
      std::find_if(c.msgs.rbegin(), c.msgs.rend(), [&](const engine::Message& m) { return !fromBlocked(e, m); });
  // Reached for an empty conversation, or when every message is from a blocked sender; the list
  // then has no preview.
  if (shown == c.msgs.rend()) {
    j["last"] = nullptr;
  } else {
    const engine::Message& m = *shown;
    j["last"] = json{{"text", cutText(m.text, kPreviewChars)},
                     {"mine", m.from.isMe()},
                     {"t", m.t},
                     {"note", m.note.value_or(false)}};
  }
  // Only a direct conversation with a known peer can be marked blocked; groups always report
  // false.
  j["blocked"] = c.kind == engine::ConvoKind::Dm && c.peer && e.isBlocked(*c.peer);

  json members = json::array();
  bool admin = false;
  for (const engine::OwnerKey& owner : e.membersOf(c)) {
    // Own key is left out of the members and the contacts.
    if (owner == me) continue;
    std::string name = nameOf(st, owner);
    members.push_back(json{{"owner", owner.hex()}, {"name", name}});
    // The first conversation to name an owner fills its contacts entry, and later ones reuse it.
    // plus is false for an owner who is not a contact.
    if (!contacts.contains(owner.hex())) {
      const engine::Contact* ct = st.contacts.find(owner);
      contacts[owner.hex()] =
          json{{"name", name}, {"plus", ct ? ClientEngine::plusActive(ct->expiry, st.tipDaa) : false}};
    }
  }
  // admin stays false for direct conversations, for groups without a group id, and when the group
  // record is unknown.
  if (c.kind == engine::ConvoKind::Group && c.groupId) {
    if (const protocol::GroupRecord* g = st.groups.find(*c.groupId)) {
      // Member names come from the contacts only: the ones a group state
      // suggests are the admin's words, which the registry has not confirmed.
      admin = me.is(g->state.admin);
    }
  }
  j["members"] = std::move(members);
  j["admin"] = admin;

  // settings is the combined effect, where timerSeconds 0 means the timer is off. mine is this
  // user's own preferences, which read false when none are stored.
  protocol::EffectiveSettings combined = e.settingsOf(c);
  j["settings"] = json{{"timerSeconds", combined.timerSeconds},
                       {"timerOff", combined.timerSeconds == 0},
                       {"screenshotProtection", combined.screenshotProtection}};
  j["mine"] = json{{"timerOff", c.myPrefs ? c.myPrefs->timerOff : false},
                   {"screenshotProtection", c.myPrefs ? c.myPrefs->screenshotProtection : false}};
  return j;
}

// A throwaway Order carrying only the address and amount, so pool join orders reuse the same
// payment request text as ordinary orders.
std::string paymentRequestOf(const std::string& address, std::int64_t sompi) {
  engine::Order o;
  o.address = address;
  o.amount = sompi;
  return ClientEngine::paymentRequest(o);
}

json linksView(const std::string& siteUrl) {
  json swaps = json::array();
  // Swap links are built and then parsed again; the view carries only the name and url of each
  // parsed link.
  for (const SwapLink& l : parseSwapLinks(buildSwapLinks())) swaps.push_back(json{{"name", l.name}, {"url", l.url}});
  std::string maker = buildMakerDomain();
  // With no built-in maker domain, the host of the site URL stands in. It stays empty when the
  // site URL is empty or cannot be parsed.
  if (maker.empty())
    if (auto site = platform::parseUrl(siteUrl)) maker = site->host;
  return json{{"swaps", std::move(swaps)}, {"makerDomain", maker}};
}

}  // namespace

std::int64_t idleLockMinutes(platform::SettingsStore& settings) {
  std::optional<std::string> text = settings.get(platform::kIdleLockSettingKey);
  // Only one to four characters are read, so n stays at most 9999 before the range check.
  if (!text || text->empty() || text->size() > 4) return 0;
  std::int64_t n = 0;
  for (char c : *text) {
    // Any non-digit turns the whole value to 0: "-5" and "5 " both give 0.
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  // Values above one day also give 0 rather than being clamped: "1441" gives 0 and "1440" gives
  // 1440.
  return n <= kMaxIdleLockMinutes ? n : 0;
}

json poolView(Session& s) {
  ClientEngine& e = s.e();
  engine::ClaimPool& pool = e.pool();
  const auto& info = pool.info();
  if (!info) return nullptr;
  State* st = e.st();
  // rec is null when no state is open or no pool record is stored.
  const engine::PoolRecord* rec = st && st->pool ? &*st->pool : nullptr;
  const auto& config = e.config();

  json j{{"open", info->enabled},
         {"active", st ? pool.active() : false},
         {"commitment", protocol::toHex(info->cov)},
         {"network", config ? config->network : std::string()},
         {"members", info->members},
         {"settledBatches", info->buckets},
         {"waitingClaims", info->queued},
         {"provingBatch", info->provingN.value_or(0)},
         {"dayPrice", info->pricePerEpoch},
         {"maxDays", info->maxEpochs},
         {"perDay", engine::pool::kSlotsPerEpoch},
         {"on", rec ? json(rec->on) : json(nullptr)},
         {"membership", nullptr},
         {"counts", json{{"settled", 0}, {"waiting", 0}, {"proving", 0}}},
         {"lastError", rec && rec->lastError ? *rec->lastError : std::string()},
         {"join", nullptr}};
  // Without a record the defaults stand: no membership, zero counts, no join order.
  if (!rec) return j;
  if (rec->member) {
    const engine::PoolMembership& m = *rec->member;
    json membership;
    // The end epoch is inclusive. With start 10, end 14 and epoch 12 the membership is active with
    // 14 - 12 + 1 = 3 days.
    if (info->epoch < m.start)
      membership = json{{"state", "next"}, {"days", 0}};
    else if (info->epoch > m.end)
      membership = json{{"state", "ended"}, {"days", 0}};
    else
      membership = json{{"state", "active"}, {"days", std::max<std::int64_t>(0, m.end - info->epoch + 1)}};
    j["membership"] = std::move(membership);
  }
  engine::ClaimPool::Counts counts = pool.counts();
  j["counts"] = json{{"settled", counts.settled}, {"waiting", counts.queued}, {"proving", counts.proving}};
  if (rec->order) {
    const engine::PoolOrder& o = *rec->order;
    j["join"] = json{{"id", o.id},
                     {"status", o.status.text()},
                     {"amount", o.amount},
                     {"amountKas", ClientEngine::kasText(o.amount)},
                     {"address", o.address},
                     {"paymentRequest", paymentRequestOf(o.address, o.amount)},
                     {"message", ""},
                     {"error", o.error.value_or("")},
                     {"testPaid", o.testpaid.value_or(false)}};
  }
  return j;
}

json summaryView(Session& s) {
  ClientEngine& e = s.e();
  platform::Transport& transport = e.transport();
  const auto& config = e.config();
  const engine::Status& status = e.status();

  // Each host flag reports only whether that host callback is set.
  json v{{"phase", phaseOf(s)},
         {"started", s.started},
         {"mode", s.host.mode},
         {"host", json{{"notify", static_cast<bool>(s.host.notify)},
                       {"requestNotifications", static_cast<bool>(s.host.requestNotifications)},
                       {"contentProtection", static_cast<bool>(s.host.setContentProtection)},
                       {"openExternal", static_cast<bool>(s.host.openExternal)}}},
         {"testnet", e.testnet()},
         {"network", config ? config->network : std::string()},
         {"siteUrl", transport.endpoints().siteUrl},
         {"status", json{{"online", status.online},
                         {"synced", status.synced},
                         {"lastError", status.lastError},
                         {"credits", status.credits},
                         {"creditsLastKnown", status.creditsLastKnown},
                         {"creditsAt", status.creditsAt},
                         {"serviceProblem", status.serviceProblem}}},
         {"links", linksView(transport.endpoints().siteUrl)},
         {"tor", torView(s)},
         {"indexers", service::readUserIndexers(transport.settings())},
         {"idleLock", idleLockMinutes(transport.settings())}};
  // config is null until the service configuration is loaded.
  if (config)
    v["config"] = json{{"plusPrice", config->plusPrice},
                       {"creditsPerMonth", config->creditsPerMonth},
                       {"msgFee", config->msgFee},
                       {"feedback", config->feedback}};
  else
    v["config"] = nullptr;

  State* st = e.st();
  // With no open state the view has none of the keys below: no me, conversations, orders, blocked
  // list or pool.
  if (!st) return v;

  engine::OwnerKey me = e.ownerKey();
  json names = json::array();
  for (const auto& n : st->names)
    names.push_back(json{{"name", n.name},
                         {"expiry", n.expiry},
                         {"free", n.expiry <= 1},
                         {"paid", ClientEngine::plusActive(n.expiry, st->tipDaa)}});
  std::string site = transport.endpoints().siteUrl;
  json invite = nullptr;
  // Without a site the invite is the app's own form, which Quillet reads
  // from a scanned code or a pasted link alike.
  if (st->name) invite = inviteLink(site, *st->name, me.hex());
  v["me"] = json{{"owner", me.hex()},
                 {"name", st->name ? json(*st->name) : json(nullptr)},
                 {"plus", e.myPlus()},
                 {"names", std::move(names)},
                 {"inviteLink", std::move(invite)}};
  // Only the count of tokens is sent, never the tokens themselves.
  v["tokens"] = st->tokens.size();

  // Newest first; equal times keep stored order.
  std::vector<Conversation*> order;
  order.reserve(st->convos.size());
  // Pointers into st->convos, used only while this call builds the list.
  for (auto& [id, c] : st->convos) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(),
                   [](const Conversation* a, const Conversation* b) { return a->updated > b->updated; });
  // Shared by every convoSummary call below and filled as the conversations are visited.
  json contacts = json::object();
  json convos = json::array();
  for (Conversation* c : order) convos.push_back(convoSummary(s, *c, me, contacts));
  v["convos"] = std::move(convos);
  v["contacts"] = std::move(contacts);

  json orders = json::array();
  // At most kViewOrders entries, taken from the front of the stored list.
  for (std::size_t i = 0; i < st->orders.size() && i < kViewOrders; ++i) orders.push_back(orderView(st->orders[i]));
  v["orders"] = std::move(orders);

  v["cover"] = json{{"on", st->cover.on}, {"perDay", st->cover.perDay}};
  // notify is null when no notification settings are stored.
  v["notify"] = st->notify ? json{{"on", st->notify->on}, {"names", st->notify->names}} : json(nullptr);
  json blocked = json::array();
  if (st->blocked)
    for (const auto& [owner, b] : *st->blocked)
      blocked.push_back(json{{"owner", owner.hex()}, {"name", b.name}, {"at", b.at}});
  v["blocked"] = std::move(blocked);
  v["pool"] = poolView(s);
  return v;
}

json messagesPage(Session& s, const engine::ConvoId& convoId, const std::optional<std::string>& before,
                  std::size_t limit) {
  ClientEngine& e = s.e();
  State& st = *e.st();
  Conversation* c = st.convos.find(convoId);
  if (!c) throw engine::EngineError("no such conversation");
  // A limit of 0 becomes 1 and a limit of 100000 becomes kMaxPage (200).
  limit = std::clamp<std::size_t>(limit, 1, kMaxPage);

  const auto& msgs = c->msgs;
  std::size_t end = msgs.size();
  if (before) {
    end = msgs.size();
    // The search runs from the newest message down. end becomes the cursor's own index, so the
    // cursor message is excluded from the page. An unknown id throws.
    for (std::size_t i = msgs.size(); i-- > 0;)
      if (msgs[i].id == *before) {
        end = i;
        break;
      }
    if (end == msgs.size()) throw engine::EngineError("no such message");
  }
  // Walk back from `end`, skipping blocked senders, until the page is full.
  std::vector<std::size_t> picked;
  std::size_t i = end;
  // picked is filled newest first. When the loop stops, i is the index of the oldest message
  // looked at.
  while (i > 0 && picked.size() < limit) {
    --i;
    const engine::Message& m = msgs[i];
    if (fromBlocked(e, m)) continue;
    picked.push_back(i);
  }
  bool more = false;
  // more is true only if a shown message lies before i. A run of blocked messages at the very
  // start therefore ends the walk with more false, even on a full page.
  for (std::size_t k = i; k-- > 0;)
    if (!fromBlocked(e, msgs[k])) {
      more = true;
      break;
    }

  json list = json::array();
  // picked is walked backwards so the page lists messages oldest first.
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
    const engine::Message& m = msgs[*it];
    bool mine = m.from.isMe();
    json j{{"id", m.id},
           {"from", m.from.text()},
           {"name", mine ? std::string() : nameOf(st, *m.from.owner())},
           {"mine", mine},
           {"text", m.text},
           {"t", m.t},
           {"arrived", m.arrived},
           {"state", m.state ? json(m.state->text()) : json(nullptr)},
           {"note", m.note.value_or(false)}};
    list.push_back(std::move(j));
  }
  return json{{"messages", std::move(list)}, {"more", more}};
}

}  // namespace quillet::bridge
