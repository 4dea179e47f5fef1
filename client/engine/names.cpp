// Names: the own free code names and chosen names in the registry, their
// registration, the resolution of a name to a person's verified keys, the
// publication of the own bundle, and the name steps of maintenance.
#include <algorithm>
#include <cctype>

#include "client/engine/engine.h"
#include "client/protocol/names.h"
#include "client/protocol/slot.h"

namespace quillet::engine {

namespace {

namespace api = service::api;

constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kOldPrekeyMs = 7 * 24 * kHourMs;
// Names tried per contact and maintenance pass from the states of its groups.
constexpr std::size_t kSuggestedNames = 4;

bool allZero(protocol::ByteView b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

}  // namespace

std::string ClientEngine::normalizeName(std::string_view name) {
  std::size_t a = 0, b = name.size();
  while (a < b && std::isspace(static_cast<unsigned char>(name[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(name[b - 1]))) --b;
  std::string out(name.substr(a, b - a));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!out.empty() && out[0] == '@') out.erase(0, 1);
  return out;
}

bool ClientEngine::validName(std::string_view name) {
  if (name.empty() || name.size() > 20) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

Task<std::vector<OwnName>> ClientEngine::findMyNames() {
  if (!id_) throw EngineError("the vault is locked");
  Bytes owner = id_->ownerPub;
  std::vector<OwnName> found;
  for (int n = 0; n < 3; ++n) {
    std::string name = protocol::freeCodeName(owner, n);
    auto op = request(api::registryBucket(protocol::nameBucket(name)));
    api::RegistryBucket bucket = co_await std::move(op);
    for (const auto& e : bucket.entries)
      if (e.name == name && protocol::bytesEqual(e.owner, owner)) {
        found.push_back(OwnName{name, e.expiry, n, std::nullopt});
        break;
      }
  }
  try {
    auto op = request(api::registryOwner(owner));
    api::OwnerNames mine = co_await std::move(op);
    for (const auto& e : mine.entries) {
      if (!validName(e.name)) continue;
      bool known = std::any_of(found.begin(), found.end(), [&](const OwnName& o) { return o.name == e.name; });
      if (!known) found.push_back(OwnName{e.name, e.expiry, std::nullopt, std::nullopt});
    }
  } catch (const std::exception&) {
    // the free code names alone are enough to go on
  }
  co_return found;
}

Task<void> ClientEngine::adoptNames(std::vector<OwnName> names) {
  std::function<Task<void>()> step = [this, names = std::move(names)]() -> Task<void> {
    std::uint64_t gen = generation_;
    state().names = names;
    std::optional<protocol::VerifiedBundle> published;
    try {
      auto op = fetchBundle(id_->ownerPub);
      published = co_await std::move(op);
    } catch (const std::exception&) {
    }
    if (!alive(gen)) co_return;
    State& s = state();
    if (published && static_cast<std::int64_t>(published->spkId) >= s.spkId) {
      // Continue the numbering after the prekey already published, and keep
      // that one valid for first contacts built from it.
      std::int64_t published_id = published->spkId;
      s.oldSpks = {RetiredPrekey{published_id, now() + kOldPrekeyMs}};
      s.spkId = published_id + 1;
      s.spkAt = now();
    }
    s.name.reset();
    for (const auto& n : s.names)
      if (n.expiry > 1) {
        s.name = n.name;
        break;
      }
    if (!s.name && !s.names.empty()) s.name = s.names.front().name;
    auto recover = recoverAccounts();
    co_await std::move(recover);
    if (!alive(gen)) co_return;
    emit();
    submit<void>([this] { return publishBundle(); });
  };
  auto op = run<void>(std::move(step));
  co_await std::move(op);
}

Task<std::string> ClientEngine::registerFree(int n, ProgressText progress, PuzzleTries puzzleProgress) {
  if (!id_) throw EngineError("the vault is locked");
  std::uint64_t gen = generation_;
  // Checks n before anything is sent ("re-roll must be 0, 1 or 2").
  (void)protocol::freeCodeName(id_->ownerPub, n);
  auto say = [&](const char* text) {
    if (progress) progress(text);
  };
  Bytes owner = id_->ownerPub;

  std::function<Task<api::FreeName>(std::string)> attempt = [&](std::string claimHex) -> Task<api::FreeName> {
    say("Getting a puzzle from the doorman…");
    auto powOp = request(api::pow());
    api::Puzzle puzzle = co_await std::move(powOp);
    say("Solving the anti-spam puzzle on this device…");
    service::PuzzleProgress tick;
    if (puzzleProgress) tick = [report = puzzleProgress, bits = puzzle.bits](std::uint64_t r) { report(r, bits); };
    auto solveOp = solver_->solvePuzzle(puzzle.challenge, puzzle.bits, std::move(tick), asio::use_awaitable);
    std::string nonce = co_await std::move(solveOp);
    say("Registering your name on the Kaspa testnet…");
    auto registerOp =
        request(api::registerFreeName(owner, n, api::PowProof{puzzle.challenge, nonce}, protocol::fromHex(claimHex)));
    co_return co_await std::move(registerOp);
  };
  auto claimed = withClaim<api::FreeName>(std::move(attempt));
  api::FreeName got = co_await std::move(claimed);
  if (!validName(got.name)) throw service::AnswerError();

  std::string name = got.name;
  std::string account = protocol::toHex(got.account);
  std::function<Task<void>()> store = [this, gen, name, account, n]() -> Task<void> {
    if (!alive(gen)) throw EngineError("the vault is locked");
    State& s = state();
    bool held = std::any_of(s.names.begin(), s.names.end(), [&](const OwnName& o) { return o.name == name; });
    if (!held) s.names.push_back(OwnName{name, 0, n, std::nullopt});
    if (!s.name || s.names.size() == 1) s.name = name;
    bool known = std::any_of(s.accounts.begin(), s.accounts.end(), [&](const Account& a) { return a.secret == account; });
    if (!known) s.accounts.push_back(Account{account, "welcome", std::nullopt, std::nullopt, std::nullopt});
    emit();
    co_return;
  };
  auto storing = run<void>(std::move(store));
  co_await std::move(storing);

  say("Publishing your public keys…");
  std::function<Task<void>()> publish = [this] { return publishBundle(); };
  auto publishing = run<void>(std::move(publish));
  co_await std::move(publishing);
  std::function<Task<void>()> tokens = [this] { return ensureTokens(10); };
  auto gettingTokens = run<void>(std::move(tokens));
  co_await std::move(gettingTokens);
  co_return name;
}

bool ClientEngine::setupUnfinished() {
  State* s = st();
  return s && !s->name;
}

Task<std::string> ClientEngine::resumeSetup(ProgressText progress, PuzzleTries puzzleProgress) {
  if (!id_) throw EngineError("the vault is locked");
  std::uint64_t gen = generation_;
  if (!setupUnfinished()) co_return *st()->name;
  auto say = [&](const char* text) {
    if (progress) progress(text);
  };
  std::exception_ptr failure;
  try {
    // A registration the relay took before the program closed is in the
    // registry already, and registering again would be refused: look first.
    say("Looking for your names in the registry…");
    auto finding = findMyNames();
    std::vector<OwnName> found = co_await std::move(finding);
    if (!alive(gen)) throw EngineError("the vault is locked");
    if (!found.empty()) {
      auto adopting = adoptNames(std::move(found));
      co_await std::move(adopting);
    } else {
      auto loading = ensureConfig();
      bool configured = co_await std::move(loading);
      if (!configured) throw EngineError(status_.serviceProblem);
      auto registering = registerFree(0, std::move(progress), std::move(puzzleProgress));
      co_await std::move(registering);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Unreachable and refused are told apart, in the words of failureText.
    try {
      std::rethrow_exception(failure);
    } catch (const EngineError&) {
      throw;
    } catch (const service::ServiceError& e) {
      if (e.status != 401 && e.status != 403) throw;
      throw service::ServiceError(e.status, service::failureText(e), e.body);
    } catch (const std::exception& e) {
      throw EngineError(service::failureText(e));
    }
  }
  if (!alive(gen)) throw EngineError("the vault is locked");
  State& s = state();
  if (!s.name) throw EngineError("no name could be registered");
  co_return *s.name;
}

Task<NameCheck> ClientEngine::checkName(std::string name) {
  auto op = request(api::checkName(name));
  co_return co_await std::move(op);
}

void ClientEngine::useName(const std::string& name) {
  State* s = st();
  if (!s) return;
  for (const auto& n : s->names)
    if (n.name == name) {
      s->name = name;
      emit();
      return;
    }
}

Task<std::optional<Contact>> ClientEngine::lookup(std::string name, bool force) {
  std::string wanted = normalizeName(name);
  std::uint64_t gen = generation_;
  if (State* s = st(); s && !force) {
    for (const auto& [owner, c] : s->contacts)
      if (c.name == wanted && c.bundle && now() - c.checked < kHourMs) co_return c;
  }
  auto op = fetchContact(wanted);
  std::optional<Contact> found = co_await std::move(op);
  if (!found) co_return std::nullopt;
  Contact copy = *found;
  std::function<Task<void>()> store = [this, gen, copy]() -> Task<void> {
    if (!alive(gen)) co_return;
    remember(copy);
    emit();
  };
  auto storing = run<void>(std::move(store));
  co_await std::move(storing);
  co_return found;
}

Task<std::optional<Contact>> ClientEngine::lookupInner(std::string name) {
  std::uint64_t gen = generation_;
  auto op = fetchContact(normalizeName(name));
  std::optional<Contact> found = co_await std::move(op);
  if (found && alive(gen)) remember(*found);
  co_return found;
}

Task<std::optional<Contact>> ClientEngine::fetchContact(std::string name) {
  if (!validName(name)) co_return std::nullopt;
  auto op = request(api::registryBucket(protocol::nameBucket(name)));
  api::RegistryBucket bucket = co_await std::move(op);
  const api::RegistryEntry* entry = nullptr;
  for (const auto& e : bucket.entries)
    if (e.name == name) {
      entry = &e;
      break;
    }
  if (!entry || allZero(entry->owner)) co_return std::nullopt;
  Bytes owner = entry->owner;
  std::int64_t expiry = entry->expiry;
  auto bundleOp = fetchBundle(owner);
  std::optional<protocol::VerifiedBundle> bundle = co_await std::move(bundleOp);
  if (!bundle) co_return std::nullopt;
  Contact c;
  c.owner = protocol::toHex(owner);
  c.name = name;
  c.idXPub = bundle->idXPub;
  c.bundle = std::move(*bundle);
  c.expiry = expiry;
  c.checked = now();
  co_return c;
}

Task<std::optional<protocol::VerifiedBundle>> ClientEngine::fetchBundle(Bytes ownerPub) {
  Bytes tag = protocol::bundleTag(ownerPub);
  auto op = request(api::bundles(protocol::bucketOf(tag)));
  api::Bundles answer = co_await std::move(op);
  // Every publication files another slot under the same tag: take the newest
  // one that opens, since an older one may name a prekey retired long ago.
  std::optional<protocol::VerifiedBundle> best;
  std::int64_t nowSeconds = now() / 1000;
  for (const auto& e : answer.bundles) {
    if (!protocol::bytesEqual(e.tag, tag)) continue;
    auto b = protocol::openBundleSlot(e.p, nowSeconds, protocol::ByteView(ownerPub));
    if (b && (!best || b->created > best->created)) best = std::move(b);
  }
  co_return best;
}

void ClientEngine::remember(Contact c) {
  State& s = state();
  if (const Contact* old = s.contacts.find(c.owner);
      old && old->name != c.name && plusActive(old->expiry, s.tipDaa)) {
    // The chosen name stays while its term is active; its expiry with it,
    // or the next resolution would already see it as lapsed.
    c.name = old->name;
    c.expiry = old->expiry;
  }
  std::string owner = c.owner;
  s.contacts.set(owner, std::move(c));
}

Task<void> ClientEngine::publishBundle() {
  std::uint64_t gen = generation_;
  State& s = state();
  Bytes slot = protocol::wrapBundleSlot(protocol::buildBundle(
      *id_, spk(), static_cast<std::uint64_t>(now() / 1000), {}, options_.rng));
  try {
    auto op = request(api::bundle(slot));
    co_await std::move(op);
    if (!alive(gen)) co_return;
    s.bundleAt = now();
    s.bundleSec = true;
  } catch (const std::exception& e) {
    if (!alive(gen)) co_return;
    status_.lastError = std::string("Could not publish keys: ") + e.what();
  }
  emit();
}

std::string ClientEngine::shownName(const std::string& owner) {
  State& s = state();
  if (owner == ownerHex() && s.name) return "@" + *s.name;
  if (const Contact* c = s.contacts.find(owner); c && !c->name.empty()) return "@" + c->name;
  return protocol::shortOwner(owner);
}

void ClientEngine::retitle(const std::string& owner) {
  State& s = state();
  if (Conversation* dm = s.convos.find("d:" + owner)) dm->title = shownName(owner);
  // Only conversations that exist: one the user deleted stays deleted.
  for (const auto& [gid, g] : s.groups) {
    if (!s.convos.contains("g:" + gid)) continue;
    for (const auto& m : g.state.members)
      if (protocol::toHex(m.ownerPub) == owner) {
        groupConvo(g);
        break;
      }
  }
}

Task<std::optional<bool>> ClientEngine::confirmName(std::string owner, std::string name) {
  std::uint64_t gen = generation_;
  if (!validName(name)) co_return false;
  api::RegistryBucket bucket;
  try {
    auto op = request(api::registryBucket(protocol::nameBucket(name)));
    bucket = co_await std::move(op);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (!alive(gen)) co_return std::nullopt;
  const api::RegistryEntry* entry = nullptr;
  for (const auto& e : bucket.entries)
    if (e.name == name && protocol::toHex(e.owner) == owner) entry = &e;
  Contact* c = state().contacts.find(owner);
  if (!entry || !c) co_return false;
  c->name = name;
  c->expiry = entry->expiry;
  c->checked = now();
  retitle(owner);
  co_return true;
}

Task<void> ClientEngine::maintainNames() {
  std::uint64_t gen = generation_;
  try {
    auto op = request(api::tip());
    api::Tip tip = co_await std::move(op);
    if (!alive(gen)) co_return;
    if (tip.daa >= 0) state().tipDaa = tip.daa;
  } catch (const std::exception&) {
  }
  if (!alive(gen)) co_return;

  std::vector<std::string> due;
  for (const auto& n : state().names)
    if (!n.checked || now() - *n.checked >= kHourMs) due.push_back(n.name);
  for (const std::string& name : due) {
    api::RegistryBucket bucket;
    try {
      auto op = request(api::registryBucket(protocol::nameBucket(name)));
      bucket = co_await std::move(op);
    } catch (const std::exception&) {
      if (!alive(gen)) co_return;
      continue;
    }
    if (!alive(gen)) co_return;
    for (auto& own : state().names) {
      if (own.name != name) continue;
      for (const auto& e : bucket.entries)
        if (e.name == name) own.expiry = e.expiry;
      own.checked = now();
    }
  }

  // A contact's name is shown only while the registry holds it for them: one
  // it now lists under another key (or not at all) is dropped. A contact
  // without a name tries the names its groups' states suggest.
  std::vector<std::pair<std::string, std::vector<std::string>>> contacts;  // owner, names to try
  for (const auto& [owner, c] : state().contacts) {
    if (now() - c.checked < kHourMs) continue;
    if (!c.name.empty()) {
      contacts.push_back({owner, {c.name}});
      continue;
    }
    std::vector<std::string> suggested;
    for (const auto& [gid, g] : state().groups)
      for (const auto& m : g.state.members)
        if (protocol::toHex(m.ownerPub) == owner && validName(m.name) && suggested.size() < kSuggestedNames &&
            std::find(suggested.begin(), suggested.end(), m.name) == suggested.end())
          suggested.push_back(m.name);
    if (!suggested.empty()) contacts.push_back({owner, std::move(suggested)});
  }
  for (const auto& [owner, names] : contacts) {
    bool asked = false, confirmed = false;
    for (const std::string& name : names) {
      auto confirming = confirmName(owner, name);
      std::optional<bool> answer = co_await std::move(confirming);
      if (!alive(gen)) co_return;
      asked = asked || answer.has_value();
      if ((confirmed = answer.value_or(false))) break;
    }
    Contact* c = state().contacts.find(owner);
    if (!asked || confirmed || !c) continue;
    if (!c->name.empty()) {
      c->name.clear();
      c->expiry = 0;
      retitle(owner);
    }
    c->checked = now();
  }
  emit();
}

}  // namespace quillet::engine
