// Names: the user's own names in the registry (free code names and chosen
// names with their expiry), the contacts (a name resolved to a person's
// verified keys, with a one-hour cache), the chain tip that says whether a
// chosen name is paid, the own prekey and bundle publication, and the name
// steps of maintenance. How a person is shown in titles comes from here.
//
// State: State::name, names, tipDaa, spkId, spkAt, oldSpks, bundleAt and
// bundleSec in the vault's "core" record, and State::contacts, one
// "contact:" record per person (doc/vault.md); each written by the next save
// after a change.
//
// Threads: the engine thread. Functions that take an InQueue run inside the
// serial queue; the others say where they run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/engine/core.h"

namespace quillet::engine {

class Conversations;

// What checkName reports, unchanged from the relay.
using NameCheck = service::api::NameCheck;

class Names {
 public:
  Names(EngineCore& core, Conversations& conversations) : core_(core), conversations_(conversations) {}

  Task<NameCheck> checkName(std::string name);
  // Makes an own name the name in use; nothing for a name not held.
  void useName(const std::string& name);
  // A name bought by an order: held from now on (expiry read later) and the
  // name in use.
  void usePaid(const std::string& name);
  // Whether the name is one of the own names.
  bool holds(const std::string& name);
  // Reads the expiry of an own name from the registry and marks it checked.
  // Fails when the registry cannot be asked.
  Task<void> recheck(InQueue, std::string name);
  // Whether the name in use is a paid one at the last tip read.
  bool myPlus();
  // Resolves a name ("@", blanks and capitals allowed) to a contact, with a
  // one-hour cache; stores what it finds (queued). Null when not found.
  // Outside the queue.
  Task<std::optional<Contact>> lookup(std::string name, bool force = false);
  // The same without cache or queue.
  Task<std::optional<Contact>> lookupInner(InQueue, std::string name);
  // The registry's owner of a name and that owner's newest bundle, or null.
  // Stores nothing.
  Task<std::optional<Contact>> fetchContact(std::string name);
  // The newest bundle of that owner that opens and verifies, or null.
  Task<std::optional<protocol::VerifiedBundle>> fetchBundle(Bytes ownerPub);
  // Every bundle of that owner the indexers hold that opens and verifies.
  Task<std::vector<protocol::VerifiedBundle>> fetchBundles(Bytes ownerPub);
  // Stores a resolved contact; an active chosen name already known for that
  // owner is kept.
  void remember(Contact c);
  // Builds and publishes the own bundle, unless the account has moved to
  // another device (see holdsAccount).
  Task<void> publishBundle(InQueue);
  // Whether this device still holds the account: none of the bundles
  // published for its owner key names a prekey beyond this device's own. A
  // device restored from the phrase continues the numbering after the prekey
  // it finds published, so a higher number means the phrase was restored
  // elsewhere since. A state put back from a backup (the vault says it is
  // reused) takes the numbering over instead, and holds the account. Fails
  // when the bundles cannot be fetched.
  Task<bool> holdsAccount(InQueue);
  // holdsAccount on bundles already fetched.
  bool stillHolds(const std::vector<protocol::VerifiedBundle>& published);
  // What the user is told once holdsAccount said no.
  static constexpr const char* kMovedAccount =
      "Your recovery phrase was restored on another device, so this device no longer starts conversations or "
      "publishes your keys.";
  // Continues the own prekey numbering after a prekey found published: that
  // one stays valid for first contacts built from it, as the only retired one.
  static void continuePrekeysAfter(State& s, std::int64_t publishedId, std::int64_t now);
  // Maintenance steps for names: chain tip, own names, contacts.
  Task<void> maintainNames(InQueue);
  // Gives the contact of `owner` the name `name` when the registry holds that
  // name for that owner (a name announcement, or a name a group state
  // suggests): expiry and check time with it, conversation titles refreshed.
  // Null when the registry could not be asked (nothing changes), else
  // whether the name was confirmed.
  Task<std::optional<bool>> confirmName(InQueue, OwnerKey owner, std::string name);
  // How a person is shown in titles and notes: "@" + the own name in use,
  // or the name the registry confirmed for a contact, else the short form of
  // the key. A name only a group state gave is never shown.
  std::string shownName(const OwnerKey& owner);
  // The titles of the conversations that show this person.
  void retitle(const OwnerKey& owner);

  // Trimmed, lower-case, without one leading "@".
  static std::string normalizeName(std::string_view name);
  // Lower-case letters, digits and "-", 1 to 20 characters.
  static bool validName(std::string_view name);
  // The paid-name rule: a name with expiry E is paid at tip T when E > 1,
  // T > 0 and T <= E + 25,920,000.
  static bool plusActive(std::int64_t expiry, std::int64_t tip);

 private:
  EngineCore& core_;
  Conversations& conversations_;
};

}  // namespace quillet::engine
