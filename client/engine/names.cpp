#include "client/engine/names.h"

#include <algorithm>
#include <cctype>

#include "client/engine/conversations.h"
#include "client/protocol/names.h"
#include "client/protocol/slot.h"

namespace quillet::engine {

namespace {

namespace api = service::api;

constexpr std::int64_t kHourMs = 3'600'000;
// How long a prekey taken over from a publication stays valid.
constexpr std::int64_t kOldPrekeyMs = 7 * 24 * kHourMs;
// How far ahead of this device's clock an own bundle may be dated to replace
// one published from a clock ahead (receivers refuse more than a day).
constexpr std::uint64_t kBundleAheadSeconds = 12 * 3600;
// Names tried per contact and maintenance pass from the states of its groups.
constexpr std::size_t kSuggestedNames = 4;

bool allZero(protocol::ByteView b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

}  // namespace

std::string Names::normalizeName(std::string_view name) {
  std::size_t a = 0, b = name.size();
  while (a < b && std::isspace(static_cast<unsigned char>(name[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(name[b - 1]))) --b;
  std::string out(name.substr(a, b - a));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!out.empty() && out[0] == '@') out.erase(0, 1);
  return out;
}

bool Names::validName(std::string_view name) {
  if (name.empty() || name.size() > 20) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool Names::plusActive(std::int64_t expiry, std::int64_t tip) {
  return expiry > 1 && tip > 0 && tip <= expiry + 25'920'000;
}

bool Names::myPlus() {
  State* s = core_.st();
  if (!s || !s->name) return false;
  for (const auto& n : s->names)
    if (n.name == *s->name) return plusActive(n.expiry, s->tipDaa);
  return false;
}

bool Names::holds(const std::string& name) {
  const auto& names = core_.state().names;
  return std::any_of(names.begin(), names.end(), [&](const OwnName& n) { return n.name == name; });
}

void Names::usePaid(const std::string& name) {
  State& s = core_.state();
  if (!holds(name)) s.names.push_back(OwnName{name, 0, std::nullopt, std::nullopt});
  s.name = name;
}

Task<void> Names::recheck(InQueue, std::string name) {
  Lease lease = core_.lease();
  auto op = core_.request(api::registryBucket(protocol::nameBucket(name)));
  api::RegistryBucket bucket = co_await std::move(op);
  if (!lease) co_return;
  for (auto& own : core_.state().names) {
    if (own.name != name) continue;
    for (const auto& e : bucket.entries)
      if (e.name == name) own.expiry = e.expiry;
    own.checked = core_.now();
  }
}

Task<NameCheck> Names::checkName(std::string name) {
  auto op = core_.request(api::checkName(name));
  co_return co_await std::move(op);
}

void Names::useName(const std::string& name) {
  State* s = core_.st();
  if (!s) return;
  for (const auto& n : s->names)
    if (n.name == name) {
      s->name = name;
      core_.emit();
      return;
    }
}

Task<std::optional<Contact>> Names::lookup(std::string name, bool force) {
  std::string wanted = normalizeName(name);
  Lease lease = core_.lease();
  if (State* s = core_.st(); s && !force) {
    for (const auto& [owner, c] : s->contacts)
      if (c.name == wanted && c.bundle && core_.now() - c.checked < kHourMs) co_return c;
  }
  auto op = fetchContact(wanted);
  std::optional<Contact> found = co_await std::move(op);
  if (!found) co_return std::nullopt;
  Contact copy = *found;
  std::function<Task<void>(InQueue)> store = [this, lease, copy](InQueue) -> Task<void> {
    if (!lease) co_return;
    remember(copy);
    core_.emit();
  };
  auto storing = core_.queue().run<void>(std::move(store));
  co_await std::move(storing);
  co_return found;
}

Task<std::optional<Contact>> Names::lookupInner(InQueue, std::string name) {
  Lease lease = core_.lease();
  auto op = fetchContact(normalizeName(name));
  std::optional<Contact> found = co_await std::move(op);
  if (found && lease.valid()) remember(*found);
  co_return found;
}

Task<std::optional<Contact>> Names::fetchContact(std::string name) {
  if (!validName(name)) co_return std::nullopt;
  auto op = core_.request(api::registryBucket(protocol::nameBucket(name)));
  api::RegistryBucket bucket = co_await std::move(op);
  const api::RegistryEntry* entry = nullptr;
  for (const auto& e : bucket.entries)
    if (e.name == name) {
      entry = &e;
      break;
    }
  if (!entry || allZero(entry->owner)) co_return std::nullopt;
  auto key = OwnerKey::fromBytes(entry->owner);
  if (!key) co_return std::nullopt;
  Bytes owner = entry->owner;
  std::int64_t expiry = entry->expiry;
  auto bundleOp = fetchBundle(owner);
  std::optional<protocol::VerifiedBundle> bundle = co_await std::move(bundleOp);
  if (!bundle) co_return std::nullopt;
  Contact c;
  c.owner = *key;
  c.name = name;
  c.idXPub = bundle->idXPub;
  c.bundle = std::move(*bundle);
  c.expiry = expiry;
  c.checked = core_.now();
  co_return c;
}

Task<std::vector<protocol::VerifiedBundle>> Names::fetchBundles(Bytes ownerPub) {
  Bytes tag = protocol::bundleTag(ownerPub);
  auto op = core_.request(api::bundles(protocol::bucketOf(tag)));
  api::Bundles answer = co_await std::move(op);
  std::vector<protocol::VerifiedBundle> found;
  std::int64_t nowSeconds = core_.now() / 1000;
  for (const auto& e : answer.bundles) {
    if (!protocol::bytesEqual(e.tag, tag)) continue;
    if (auto b = protocol::openBundleSlot(e.p, nowSeconds, protocol::ByteView(ownerPub)))
      found.push_back(std::move(*b));
  }
  co_return found;
}

Task<std::optional<protocol::VerifiedBundle>> Names::fetchBundle(Bytes ownerPub) {
  auto op = fetchBundles(std::move(ownerPub));
  std::vector<protocol::VerifiedBundle> all = co_await std::move(op);
  // Every publication files another slot under the same tag: take the newest
  // one, since an older one may name a prekey retired long ago.
  std::optional<protocol::VerifiedBundle> best;
  for (auto& b : all)
    if (!best || b.created > best->created) best = std::move(b);
  co_return best;
}

void Names::continuePrekeysAfter(State& s, std::int64_t publishedId, std::int64_t now) {
  s.oldSpks = {RetiredPrekey{publishedId, now + kOldPrekeyMs}};
  s.spkId = publishedId + 1;
  s.spkAt = now;
}

Task<bool> Names::holdsAccount(InQueue) {
  Lease lease = core_.lease();
  auto op = fetchBundles(core_.me().ownerPub);
  std::vector<protocol::VerifiedBundle> published = co_await std::move(op);
  lease.check();
  co_return stillHolds(published);
}

bool Names::stillHolds(const std::vector<protocol::VerifiedBundle>& published) {
  State& s = core_.state();
  std::int64_t top = 0;
  for (const auto& b : published) top = std::max<std::int64_t>(top, static_cast<std::int64_t>(b.spkId));
  if (top <= s.spkId) return true;
  if (!core_.vault().reused()) return false;
  // This state is older than one this profile ran from: the higher prekey
  // was its own. Number on from it and publish again.
  continuePrekeysAfter(s, top, core_.now());
  s.bundleSec = false;
  return true;
}

void Names::remember(Contact c) {
  State& s = core_.state();
  if (const Contact* old = s.contacts.find(c.owner); old && old->name != c.name && plusActive(old->expiry, s.tipDaa)) {
    // The chosen name stays while its term is active; its expiry with it,
    // or the next resolution would already see it as lapsed.
    c.name = old->name;
    c.expiry = old->expiry;
  }
  OwnerKey owner = c.owner;
  s.contacts.set(owner, std::move(c));
}

Task<void> Names::publishBundle(InQueue) {
  Lease lease = core_.lease();
  State& s = core_.state();
  try {
    auto fetch = fetchBundles(core_.me().ownerPub);
    std::vector<protocol::VerifiedBundle> published = co_await std::move(fetch);
    lease.check();
    // Publishing over the bundle of the device the phrase was restored on
    // would send the contacts' first contacts back here.
    if (!stillHolds(published)) {
      core_.status().lastError = kMovedAccount;
      core_.emit();
      co_return;
    }
    // The indexers keep the bundle created last. One published from a clock
    // ahead of this one (the same account on another device, or this device
    // before its clock was set back) would otherwise stay in place: date this
    // one a second after it, unless that is far ahead.
    auto created = static_cast<std::uint64_t>(core_.now() / 1000);
    std::uint64_t limit = created + kBundleAheadSeconds;
    for (const auto& b : published)
      if (b.created >= created && b.created < limit) created = b.created + 1;
    Bytes slot = protocol::wrapBundleSlot(protocol::buildBundle(core_.me(), core_.spk(), created, {}, core_.rng()));
    auto op = core_.request(api::bundle(slot));
    co_await std::move(op);
    if (!lease) co_return;
    s.bundleAt = core_.now();
    s.bundleSec = true;
  } catch (const std::exception& e) {
    if (!lease) co_return;
    core_.status().lastError = std::string("Could not publish keys: ") + e.what();
  }
  core_.emit();
}

std::string Names::shownName(const OwnerKey& owner) {
  State& s = core_.state();
  if (owner == core_.ownerKey() && s.name) return "@" + *s.name;
  if (const Contact* c = s.contacts.find(owner); c && !c->name.empty()) return "@" + c->name;
  return protocol::shortOwner(owner.hex());
}

void Names::retitle(const OwnerKey& owner) {
  State& s = core_.state();
  if (Conversation* dm = s.convos.find(ConvoId::direct(owner))) dm->title = shownName(owner);
  // Only conversations that exist: one the user deleted stays deleted.
  for (const auto& [gid, g] : s.groups) {
    if (!s.convos.contains(ConvoId::group(gid))) continue;
    for (const auto& m : g.state.members)
      if (owner.is(m.ownerPub)) {
        conversations_.groupConvo(g);
        break;
      }
  }
}

Task<std::optional<bool>> Names::confirmName(InQueue, OwnerKey owner, std::string name) {
  Lease lease = core_.lease();
  if (!validName(name)) co_return false;
  api::RegistryBucket bucket;
  try {
    auto op = core_.request(api::registryBucket(protocol::nameBucket(name)));
    bucket = co_await std::move(op);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (!lease) co_return std::nullopt;
  const api::RegistryEntry* entry = nullptr;
  for (const auto& e : bucket.entries)
    if (e.name == name && owner.is(e.owner)) entry = &e;
  Contact* c = core_.state().contacts.find(owner);
  if (!entry || !c) co_return false;
  c->name = name;
  c->expiry = entry->expiry;
  c->checked = core_.now();
  retitle(owner);
  co_return true;
}

Task<void> Names::maintainNames(InQueue in) {
  Lease lease = core_.lease();
  try {
    auto op = core_.request(api::tip());
    api::Tip tip = co_await std::move(op);
    if (!lease) co_return;
    if (tip.daa >= 0) core_.state().tipDaa = tip.daa;
  } catch (const std::exception&) {
  }
  if (!lease) co_return;

  std::vector<std::string> due;
  for (const auto& n : core_.state().names)
    if (!n.checked || core_.now() - *n.checked >= kHourMs) due.push_back(n.name);
  for (const std::string& name : due) {
    try {
      auto rechecking = recheck(in, name);
      co_await std::move(rechecking);
    } catch (const std::exception&) {
    }
    if (!lease) co_return;
  }

  // A contact's name is shown only while the registry holds it for them: one
  // it now lists under another key (or not at all) is dropped. A contact
  // without a name tries the names its groups' states suggest.
  std::vector<std::pair<OwnerKey, std::vector<std::string>>> contacts;  // owner, names to try
  for (const auto& [owner, c] : core_.state().contacts) {
    if (core_.now() - c.checked < kHourMs) continue;
    if (!c.name.empty()) {
      contacts.push_back({owner, {c.name}});
      continue;
    }
    std::vector<std::string> suggested;
    for (const auto& [gid, g] : core_.state().groups)
      for (const auto& m : g.state.members)
        if (owner.is(m.ownerPub) && validName(m.name) && suggested.size() < kSuggestedNames &&
            std::find(suggested.begin(), suggested.end(), m.name) == suggested.end())
          suggested.push_back(m.name);
    if (!suggested.empty()) contacts.push_back({owner, std::move(suggested)});
  }
  for (const auto& [owner, names] : contacts) {
    bool asked = false, confirmed = false;
    for (const std::string& name : names) {
      auto confirming = confirmName(in, owner, name);
      std::optional<bool> answer = co_await std::move(confirming);
      if (!lease) co_return;
      asked = asked || answer.has_value();
      if ((confirmed = answer.value_or(false))) break;
    }
    Contact* c = core_.state().contacts.find(owner);
    if (!asked || confirmed || !c) continue;
    if (!c->name.empty()) {
      c->name.clear();
      c->expiry = 0;
      retitle(owner);
    }
    c->checked = core_.now();
  }
  core_.emit();
}

}  // namespace quillet::engine
