// The account setup of the front: finding the own names of a restored
// phrase and adopting them, or registering the free code name, then the
// bundle and the first tokens. Spans Names and Accounts.
#include <algorithm>

#include "client/engine/engine.h"
#include "client/protocol/names.h"

namespace quillet::engine {

namespace {

namespace api = service::api;

}  // namespace

Task<std::vector<OwnName>> ClientEngine::findMyNames() {
  Bytes owner = core_.me().ownerPub;
  std::vector<OwnName> found;
  for (int n = 0; n < 3; ++n) {
    std::string name = protocol::freeCodeName(owner, n);
    auto op = core_.request(api::registryBucket(protocol::nameBucket(name)));
    api::RegistryBucket bucket = co_await std::move(op);
    for (const auto& e : bucket.entries)
      if (e.name == name && protocol::bytesEqual(e.owner, owner)) {
        found.push_back(OwnName{name, e.expiry, n, std::nullopt});
        break;
      }
  }
  try {
    auto op = core_.request(api::registryOwner(owner));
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
  std::function<Task<void>(InQueue)> step = [this, names = std::move(names)](InQueue in) -> Task<void> {
    Lease lease = core_.lease();
    // Read before anything changes, and a failure is passed on: numbering
    // from 1 as if nothing were published would make the bundle this device
    // publishes look older than the one it replaces, and the device moved.
    // The setup is then resumed at the next unlock, names first.
    auto op = names_.fetchBundles(core_.me().ownerPub);
    std::vector<protocol::VerifiedBundle> found = co_await std::move(op);
    if (!lease) co_return;
    std::int64_t published = 0;
    for (const auto& b : found) published = std::max<std::int64_t>(published, b.spkId);
    State& s = state();
    s.names = names;
    // Continue the numbering after the highest prekey already published (the
    // bundles' creation times come from their devices' clocks), and keep that
    // one valid for first contacts built from it.
    if (published >= s.spkId) Names::continuePrekeysAfter(s, published, now());
    s.name.reset();
    for (const auto& n : s.names)
      if (n.expiry > 1) {
        s.name = n.name;
        break;
      }
    if (!s.name && !s.names.empty()) s.name = s.names.front().name;
    auto recover = accounts_.recoverAccounts(in);
    co_await std::move(recover);
    if (!lease) co_return;
    emit();
    std::function<Task<void>(InQueue)> publish = [this](InQueue next) { return names_.publishBundle(next); };
    core_.queue().submit<void>(std::move(publish));
  };
  auto op = run<void>(std::move(step));
  co_await std::move(op);
}

Task<std::string> ClientEngine::registerFree(int n, ProgressText progress, PuzzleTries puzzleProgress) {
  Lease lease = core_.lease();
  // Checks n before anything is sent ("re-roll must be 0, 1 or 2").
  (void)protocol::freeCodeName(core_.me().ownerPub, n);
  auto say = [&](const char* text) {
    if (progress) progress(text);
  };
  Bytes owner = core_.me().ownerPub;

  std::function<Task<api::FreeName>(SecretText)> attempt = [&](SecretText claimHex) -> Task<api::FreeName> {
    say("Getting a puzzle from the doorman…");
    auto powOp = core_.request(api::pow());
    api::Puzzle puzzle = co_await std::move(powOp);
    say("Solving the anti-spam puzzle on this device…");
    service::PuzzleProgress tick;
    if (puzzleProgress) tick = [report = puzzleProgress, bits = puzzle.bits](std::uint64_t r) { report(r, bits); };
    auto solveOp = core_.solver().solvePuzzle(puzzle.challenge, puzzle.bits, std::move(tick), asio::use_awaitable);
    std::string nonce = co_await std::move(solveOp);
    say("Registering your name on the Kaspa testnet…");
    auto registerOp = core_.request(
        api::registerFreeName(owner, n, api::PowProof{puzzle.challenge, nonce}, protocol::fromHex(claimHex.view())));
    co_return co_await std::move(registerOp);
  };
  auto claimed = withClaim<api::FreeName>(std::move(attempt));
  api::FreeName got = co_await std::move(claimed);
  if (!validName(got.name)) throw service::AnswerError();

  std::string name = got.name;
  SecretText account = protocol::toHexSecret(got.account);
  std::function<Task<void>()> store = [this, lease, name, account, n]() -> Task<void> {
    lease.check();
    State& s = state();
    bool held = std::any_of(s.names.begin(), s.names.end(), [&](const OwnName& o) { return o.name == name; });
    if (!held) s.names.push_back(OwnName{name, 0, n, std::nullopt});
    if (!s.name || s.names.size() == 1) s.name = name;
    accounts_.add(account, AccountKind::Welcome);
    emit();
    co_return;
  };
  auto storing = run<void>(std::move(store));
  co_await std::move(storing);

  say("Publishing your public keys…");
  std::function<Task<void>(InQueue)> publish = [this](InQueue in) { return names_.publishBundle(in); };
  auto publishing = run<void>(std::move(publish));
  co_await std::move(publishing);
  std::function<Task<void>(InQueue)> tokens = [this](InQueue in) { return accounts_.ensureTokens(in, 10); };
  auto gettingTokens = run<void>(std::move(tokens));
  co_await std::move(gettingTokens);
  co_return name;
}

bool ClientEngine::setupUnfinished() {
  State* s = st();
  return s && !s->name;
}

Task<std::string> ClientEngine::resumeSetup(ProgressText progress, PuzzleTries puzzleProgress) {
  Lease lease = core_.lease();
  lease.check();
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
    lease.check();
    if (!found.empty()) {
      auto adopting = adoptNames(std::move(found));
      co_await std::move(adopting);
    } else {
      auto loading = ensureConfig();
      bool configured = co_await std::move(loading);
      if (!configured) throw EngineError(core_.status().serviceProblem);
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
  lease.check();
  State& s = state();
  if (!s.name) throw EngineError("no name could be registered");
  co_return *s.name;
}

}  // namespace quillet::engine
