// quillet-cli messaging against the real devnet: two people talking with
// send and listen, the conversation commands, and a sender killed while its
// slot is on the way, which sends it after the restart exactly once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli/cli.h"
#include "client/bridge/qr.h"
#include "client/engine/engine.h"
#include "client/engine/test_support.h"
#include "client/platform/test_support.h"
#include "client/protocol/content.h"
#include "client/protocol/group.h"
#include "client/protocol/tagged.h"
#include "client/protocol/value.h"

extern char** environ;

namespace quillet::cli {
namespace {

using platform::testing::TempDir;

using platform::testing::DevnetProcess;

// Exit code and captured stdout and stderr of one in-process CLI run.
struct Result {
  int rc;
  std::string out, err;
};

// Empty lines are dropped, so a trailing newline adds no element: "a\n\nb\n" gives {"a","b"}.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// Gives "" when the line is not JSON, the member is missing or the member is not text, so a check
// compares against "" instead of crashing on unexpected output.
std::string field(const std::string& jsonLine, const char* name) {
  auto v = protocol::parseJson(jsonLine);
  const protocol::Value* f = v ? v->get(name) : nullptr;
  auto t = f ? f->getText() : std::nullopt;
  return t ? std::string(*t) : "";
}

// The picture of a QR code drawn in text by terminalQr (four pixels a module).
bridge::qr::Grey pictureOf(const std::vector<std::string>& drawing) {
  constexpr int kScale = 4;
  std::vector<std::vector<bool>> light;  // module rows
  for (const std::string& line : drawing) {
    std::vector<bool> top, bottom;
    // Each character is either a one-byte ASCII space or a block glyph taking three UTF-8 bytes,
    // so the step is 1 or 3.
    for (std::size_t i = 0; i < line.size();) {
      bool space = line[i] == ' ';
      std::string glyph = line.substr(i, space ? 1 : 3);
      i += glyph.size();
      // A full block or an upper half block means the upper module of this text cell is drawn,
      // which the picture makes light.
      top.push_back(glyph == "\u2588" || glyph == "\u2580");
      // A full block or a lower half block means the lower module is drawn.
      bottom.push_back(glyph == "\u2588" || glyph == "\u2584");
    }
    // One text row holds two module rows, so both are pushed in order, upper first.
    light.push_back(top);
    light.push_back(bottom);
  }
  bridge::qr::Grey g;
  // The width comes from the first row; at() throws on an empty drawing or on a row shorter than
  // the first.
  g.width = static_cast<int>(light.at(0).size()) * kScale;
  g.height = static_cast<int>(light.size()) * kScale;
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x) g.pixels.push_back(light[y / kScale].at(x / kScale) ? 255 : 0);
  return g;
}

// A TCP port that accepts connections and never answers.
class BlackHole {
 public:
  BlackHole() {
    // The socket is bound to loopback with port 0, since sockaddr_in is zeroed, so the kernel
    // picks a free port.
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The kernel completes connections into the backlog without any accept, so a client connects
    // and then waits for an answer that never comes.
    listen(fd_, 16);
    socklen_t n = sizeof a;
    // getsockname reads back the port the kernel chose.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~BlackHole() { close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_;
};

class CliMessaging : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each test gets its own devnet process and an
  // empty home directory.
  DevnetProcess devnet{{"--pow-bits", "4", "--settle-ms", "0"}};
  // Each profile is a subdirectory of home, so "alice" and "bob" in one test are separate people
  // on the same devnet.
  TempDir home;

  // Runs runCli in the test process with empty stdin and captured output; an empty service means
  // the devnet, and other URLs stand for a service that is down or stuck.
  Result cli(const std::string& profile, std::vector<std::string> args, std::string service = "") {
    std::istringstream in;
    std::ostringstream out, err;
    Console console{in, out, err,
                    [&](const char* name) -> std::optional<std::string> {
                      // Only QUILLET_PASSCODE is answered; every other environment lookup finds
                      // nothing.
                      if (std::string(name) == "QUILLET_PASSCODE") return "correct horse";
                      return std::nullopt;
                    },
                    [](const std::string&) -> std::optional<std::string> { return std::nullopt; }};
    std::vector<std::string> full = {"--profile", (home.path() / profile).string(), "--service",
                                     service.empty() ? devnet.url() : service};
    full.insert(full.end(), args.begin(), args.end());
    int rc = runCli(full, console);
    return {rc, out.str(), err.str()};
  }
  std::string newPerson(const std::string& profile) {
    // The name is read from the last output line of "new --json".
    Result r = cli(profile, {"--json", "new"});
    EXPECT_EQ(r.rc, 0) << r.err;
    return field(lines(r.out).back(), "name");
  }
  // The quillet-cli program itself, as a child process.
  pid_t spawn(const std::string& profile, const std::vector<std::string>& args, const std::string& service) {
    std::vector<std::string> full = {QUILLET_CLI_BIN, "--profile", (home.path() / profile).string(), "--service",
                                     service};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The char pointers stay valid because full and env live, unchanged, until posix_spawn has
    // returned.
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child's environment holds only these two variables, with HOME inside the temporary
    // directory.
    std::vector<std::string> env = {"QUILLET_PASSCODE=correct horse", "HOME=" + home.path().string()};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // No file actions or attributes are given, so the child inherits this process's stdio.
    EXPECT_EQ(posix_spawn(&pid, QUILLET_CLI_BIN, nullptr, nullptr, argv.data(), envp.data()), 0);
    return pid;
  }
};

TEST_F(CliMessaging, TwoPeopleTalkAndManageTheirConversations) {
  std::string alice = newPerson("alice"), bob = newPerson("bob");
  // "hello" and "bob" are separate arguments; the received text at the next step shows them joined
  // by one space.
  Result sent = cli("alice", {"--json", "send", "@" + bob, "hello", "bob"});
  ASSERT_EQ(sent.rc, 0) << sent.err;
  EXPECT_EQ(field(sent.out, "state"), "sent");
  std::string convoAtAlice = field(sent.out, "convo");

  Result heard = cli("bob", {"listen", "--seconds", "3"});
  ASSERT_EQ(heard.rc, 0) << heard.err;
  auto got = lines(heard.out);
  ASSERT_EQ(got.size(), 1u) << heard.out;
  EXPECT_EQ(field(got[0], "text"), "hello bob");
  EXPECT_EQ(field(got[0], "name"), alice);
  std::string convoAtBob = field(got[0], "convo");
  // Bob's conversation id is a two-character prefix, such as "d:", followed by the sender's key,
  // which is what "from" reports.
  EXPECT_EQ(field(got[0], "from"), convoAtBob.substr(2));

  auto chats = lines(cli("bob", {"--json", "chats"}).out);
  ASSERT_EQ(chats.size(), 1u);
  // A first message from an unknown person arrives as a request until it is accepted.
  EXPECT_NE(chats[0].find("\"request\":true"), std::string::npos);
  EXPECT_EQ(cli("bob", {"accept", convoAtBob}).rc, 0);
  EXPECT_NE(cli("bob", {"--json", "chats"}).out.find("\"request\":false"), std::string::npos);
  // The timer is on by default; 30 hours is 108000 seconds, the timerSeconds checked further down.
  EXPECT_EQ(cli("bob", {"settings", convoAtBob}).out,
            "disappearing messages: on: messages disappear 30 hours after they arrive, on every device in this chat\n"
            "  yours: on (on by default; quillet-cli timer " +
                convoAtBob +
                " on|off)\n"
                "screenshot protection: off\n"
                "  yours: off (off by default; quillet-cli protect " +
                convoAtBob + " on|off)\n");
  // Contacts print the name and the key without the conversation prefix.
  EXPECT_EQ(cli("bob", {"contacts"}).out, "@" + alice + "  " + convoAtBob.substr(2) + "\n");

  ASSERT_EQ(cli("bob", {"send", convoAtBob, "hi alice"}).rc, 0);
  auto back = lines(cli("alice", {"listen", "--seconds", "3"}).out);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(field(back[0], "text"), "hi alice");
  // A blank text is refused: nothing is sent, and no earlier message (here
  // bob's, the conversation's last) is printed as if it were the one sent.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"send", convoAtAlice, " "}, {"--json", "send", convoAtAlice, "\t", "\n"}, {"send", "@" + bob, ""}}) {
    Result blank = cli("alice", args);
    // A blank text exits with 2, the same code as the usage errors in the report test, not 1.
    EXPECT_EQ(blank.rc, 2) << args.back();
    EXPECT_EQ(blank.out, "");
    // rfind(x, 0) == 0 checks that err starts with x.
    EXPECT_EQ(blank.err.rfind("nothing to send: the text is blank\n", 0), 0u) << blank.err;
  }
  // Two entries: alice's message and bob's reply; the refused blanks added nothing.
  auto history = lines(cli("alice", {"history", convoAtAlice}).out);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(field(history[0], "state"), "sent");
  // The key in capitals names the same conversation, shown by its own id.
  std::string shouted = convoAtAlice;
  // Starting at index 2 leaves the prefix in lower case and capitalises only the key.
  for (std::size_t i = 2; i < shouted.size(); ++i)
    shouted[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(shouted[i])));
  // Identical output shows the capitalised id finds the same conversation and prints its usual id.
  EXPECT_EQ(lines(cli("alice", {"history", shouted}).out), history);

  EXPECT_EQ(cli("alice", {"timer", convoAtAlice, "off"}).rc, 0);
  // Bob keeps the timer: it stays on for both.
  EXPECT_EQ(nlohmann::json::parse(cli("alice", {"--json", "settings", convoAtAlice}).out),
            (nlohmann::json{{"convo", convoAtAlice},
                            {"timerSeconds", 108000},
                            {"timerOff", false},
                            {"screenshotProtection", false},
                            {"mine", {{"timerOff", true}, {"screenshotProtection", false}}}}));
  EXPECT_EQ(cli("alice", {"cover", "off"}).out, "cover traffic off, 4 a day\n");
  EXPECT_EQ(cli("alice", {"cover", "on", "30"}).out, "cover traffic on, 24 a day\n");
  // The devnet has no sending pool, so alice is reported as not a member.
  EXPECT_EQ(cli("alice", {"pool"}).out, "The private sending pool is not open on this network.\nnot a member\n");
  EXPECT_EQ(cli("bob", {"block", "@" + alice}).rc, 0);
  // The line ends with when the block began, so only its start is compared.
  EXPECT_EQ(cli("bob", {"blocked"}).out.rfind("@" + alice + "  " + convoAtBob.substr(2) + "  since ", 0), 0u);
  EXPECT_EQ(cli("bob", {"unblock", convoAtBob}).rc, 0);
  EXPECT_EQ(cli("bob", {"blocked"}).out, "");
  EXPECT_EQ(cli("bob", {"delete", convoAtBob}).rc, 0);
  // Deleting removes the conversation from bob's list, leaving chats empty.
  EXPECT_TRUE(cli("bob", {"chats"}).out.empty());

  Result unknown = cli("alice", {"send", "d:00", "x"});
  // An id that names no conversation exits with 1, not the usage code 2.
  EXPECT_EQ(unknown.rc, 1);
  EXPECT_EQ(unknown.err, "no conversation d:00\n");
  EXPECT_EQ(cli("alice", {"send", "@nobody-here", "x"}).err,
            "@nobody-here not found (or has not published keys yet)\n");
}

// An invite link, printed with its code drawn in the terminal, opens the
// chat with its maker in any of its forms and from a picture of its code;
// anything else is refused.
TEST_F(CliMessaging, InvitesOpenFromALinkOrAPictureOfItsCode) {
  std::string alice = newPerson("alice");
  newPerson("bob");
  // The owner key from whoami; its first 16 characters go into the invite link.
  std::string owner = field(cli("alice", {"--json", "whoami"}).out, "owner");
  Result made = cli("alice", {"invite"});
  ASSERT_EQ(made.rc, 0) << made.err;
  auto out = lines(made.out);
  ASSERT_GT(out.size(), 10u);
  const std::string link = out[0];
  std::string tail = "add/" + alice + "." + owner.substr(0, 16);
  ASSERT_TRUE(link.ends_with(tail)) << link;
  // The code rebuilt from the terminal drawing decodes to exactly the printed link.
  EXPECT_EQ(bridge::qr::decode(pictureOf({out.begin() + 1, out.end()})), link);

  TempDir files;
  std::string picture = (files.path() / "invite.png").string(), notPicture = (files.path() / "notes.txt").string();
  {
    std::string url = bridge::qr::pngDataUrl(link, 240, 4);
    // The data after the comma of the data URL is wrapped as a tagged "$u" value so decodeTagged
    // turns it into the PNG bytes.
    auto tagged = protocol::parseJson("{\"$u\":\"" + url.substr(url.find(',') + 1) + "\"}");
    ASSERT_TRUE(tagged);
    auto png = protocol::decodeTagged(*tagged);
    ASSERT_TRUE(png && png->getBytes());
    std::ofstream(picture, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->getBytes()->data()),
               static_cast<std::streamsize>(png->getBytes()->size()));
    // A text file holding a valid link is still refused, because the source is a path that exists
    // and is read as a picture.
    std::ofstream(notPicture) << link;
  }
  // The whole link, scheme and "@" form included, in capitals.
  std::string upper = "QUILLET://ADD/@" + alice + "." + owner.substr(0, 16);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string source;
    int rc;
    std::string err;
  };
  const Case cases[] = {
      {link, 0, ""},
      {upper, 0, ""},
      {" #add/" + alice + "." + owner.substr(0, 16) + "\n", 0, ""},
      {picture, 0, ""},
      {"quillet://add/" + alice + "." + std::string(16, owner[0] == '0' ? '1' : '0'), 1,
       "@" + alice + " now belongs to someone else, not the person who made this invite.\n"},
      {"quillet://add/" + alice + "." + owner.substr(0, 15), 1,
       "not an invite link: quillet://add/" + alice + "." + owner.substr(0, 15) + "\n"},
      {notPicture, 1, "the picture must be a PNG or JPEG file\n"},
  };
  for (const Case& c : cases) {
    Result opened = cli("bob", {"invite", "open", c.source});
    EXPECT_EQ(opened.rc, c.rc) << c.source;
    EXPECT_EQ(opened.err, c.err) << c.source;
    // Success prints the direct conversation id, d: and the full owner key, with the maker's name;
    // a refusal prints nothing on stdout.
    EXPECT_EQ(opened.out, c.rc ? "" : "d:" + owner + "  @" + alice + "\n") << c.source;
  }
}

// A report in a group names the member reported; one in a chat, the person.
TEST_F(CliMessaging, AReportInAGroupNamesTheMember) {
  newPerson("alice");
  std::string bob = newPerson("bob"), carol = newPerson("carol"), dave = newPerson("dave");
  // Bob and carol are members; dave is not, which the second case relies on.
  Result made = cli("alice", {"--json", "group", "create", "@" + bob, "@" + carol});
  ASSERT_EQ(made.rc, 0) << made.err;
  std::string group = field(made.out, "convo");
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string err;
  };
  const std::string usage = "usage: quillet-cli [OPTIONS] report TARGET REASON [NOTE] [--include] [--member WHO]\n";
  // Usage errors exit with 2 and end with the usage line; a non-member exits with 1 and gets no
  // usage line.
  const Case cases[] = {
      {{"report", group, "spam"}, 2, "say which member: --member @name\n" + usage},
      {{"report", group, "spam", "--member", "@" + dave}, 1, "@" + dave + " is not a member of this group\n"},
      {{"report", group, "spam", "--member", "@" + bob, "--include"}, 0, ""},
      {{"report", "@" + carol, "harassment", "a note"}, 0, ""},
      {{"report", "@" + carol, "spam", "--member", "@" + bob}, 2, "--member is for a group conversation\n" + usage},
  };
  for (const Case& c : cases) {
    Result r = cli("alice", c.args);
    EXPECT_EQ(r.rc, c.rc) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.rc ? "" : "reported\n");
  }
}

// Without the service, @name of someone already talked to queues the
// message in that conversation (it goes out later); a new contact's message
// is refused and never reported sent.
TEST_F(CliMessaging, OfflineSendByNameQueuesForAKnownContactAndRefusesANewOne) {
  newPerson("alice");
  std::string bob = newPerson("bob"), carol = newPerson("carol");
  Result first = cli("alice", {"--json", "send", "@" + bob, "first"});
  ASSERT_EQ(first.rc, 0) << first.err;
  std::string convo = field(first.out, "convo");

  // A loopback URL standing for a service that cannot be reached, so every lookup and send fails.
  const std::string down = "http://127.0.0.1:9";
  Result refused = cli("alice", {"send", "@" + carol, "hello carol"}, down);
  // Carol has no conversation yet, so her key must be looked up first; with the lookup failing
  // nothing is queued and the exit code is 1.
  EXPECT_EQ(refused.rc, 1);
  EXPECT_EQ(refused.err.rfind("not sent (nothing was queued): @" + carol + " cannot be looked up: ", 0), 0u)
      << refused.err;
  // Bob's conversation already exists, so the message is queued; the exit code is still 1 because
  // it did not go out now.
  Result queued = cli("alice", {"send", "@" + bob, "second"}, down);
  EXPECT_EQ(queued.rc, 1);
  EXPECT_EQ(queued.err.rfind("1 message waiting to go out: ", 0), 0u) << queued.err;
  EXPECT_EQ(lines(cli("alice", {"--json", "chats"}).out).size(), 1u);  // no conversation with carol

  // Running against the devnet again sends what was queued.
  ASSERT_EQ(cli("alice", {"listen", "--seconds", "3"}).rc, 0);  // the queue goes out
  auto heard = lines(cli("bob", {"listen", "--seconds", "3"}).out);
  // Bob hears "first" and then the queued "second".
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(field(heard[1], "text"), "second");
  EXPECT_EQ(field(lines(cli("alice", {"history", convo}).out).back(), "state"), "sent");
}

// A group's admin names the members, and may give another key a registered
// name: "block @name" still blocks the key the registry names.
TEST_F(CliMessaging, BlockByNameTakesTheRegisteredOwnerNotAGroupStatesName) {
  newPerson("victim");
  std::string bob = newPerson("bob"), mallory = newPerson("mallory");
  std::string bobOwner = field(cli("bob", {"--json", "whoami"}).out, "owner");
  // Engines are opened directly on one io_context to deliver a group state the CLI has no command
  // to build.
  asio::io_context io;
  auto open = [&](const std::string& profile) {
    engine::EngineOptions o;
    o.profileDir = home.path() / profile;
    o.endpoints = platform::endpointsForService(devnet.url());
    auto e = std::make_unique<engine::ClientEngine>(io, std::move(o));
    EXPECT_TRUE(engine::testing::runSync(io, e->unlock("correct horse")));
    return e;
  };
  protocol::Identity admin = *open("mallory")->id();
  // A key from a fixed seed with no registered name, listed in the group under bob's name.
  protocol::Identity impostor = protocol::deriveIdentity(protocol::Bytes(64, 0x78));
  {
    auto victim = open("victim");
    std::vector<protocol::GroupMember> members{{admin.ownerPub, admin.idXPub, mallory},
                                               {victim->id()->ownerPub, victim->id()->idXPub, "victim"},
                                               {impostor.ownerPub, impostor.idXPub, bob}};
    // The group id, 16 bytes of 3, is the one the "g:" id further down is made from.
    protocol::Bytes state = protocol::buildGroupState(admin, protocol::Bytes(16, 3), 1, members);
    // A text with a right-to-left override in it.
    protocol::Bytes text = protocol::buildGroupText(protocol::Bytes(16, 3), 1, protocol::Bytes(16, 4),
                                                    protocol::utf8("pay \u202Etxt.exe"));
    // The state is handled before the text, both as if sent by mallory, the group's admin.
    std::function<engine::Task<void>()> deliver = [&]() -> engine::Task<void> {
      auto h = victim->handle(engine::OwnerKey::of(admin.ownerPub), protocol::kKindGroupState, state, std::nullopt);
      co_await std::move(h);
      auto t = victim->handle(engine::OwnerKey::of(admin.ownerPub), protocol::kKindGroupText, text, std::nullopt);
      co_await std::move(t);
    };
    engine::testing::runSync(io, victim->run<void>(std::move(deliver)));
    // The vault is flushed before the engine is destroyed at the end of the block, so the CLI runs
    // that follow read the delivered messages.
    engine::testing::runSync(io, victim->vault().flush());
  }
  // On the terminal the override is written out, not obeyed; JSON reads back the same text.
  std::string group = "g:" + protocol::toHex(protocol::Bytes(16, 3));
  std::string history = cli("victim", {"history", group}).out;
  EXPECT_EQ(history.find("\u202E"), std::string::npos);
  // The terminal shows the override escaped in lower-case hex instead of writing the control
  // character.
  EXPECT_NE(history.find("pay \\u202etxt.exe"), std::string::npos) << history;
  // The JSON text field still decodes back to the raw character.
  EXPECT_EQ(field(lines(history).back(), "text"), "pay \u202Etxt.exe");
  EXPECT_EQ(cli("victim", {"chats"}).out.find("\u202E"), std::string::npos);
  // "@bob" is resolved through the registry, not through the group's member list.
  ASSERT_EQ(cli("victim", {"block", "@" + bob}).rc, 0);
  // The profile is opened again after the CLI run to read the blocked set it stored.
  auto victim = open("victim");
  const auto& blocked = victim->st()->blocked;
  ASSERT_TRUE(blocked);
  EXPECT_TRUE(blocked->contains(*engine::OwnerKey::parse(bobOwner)));
  // The impostor named bob inside the group is not blocked.
  EXPECT_FALSE(blocked->contains(engine::OwnerKey::of(impostor.ownerPub)));
}

TEST_F(CliMessaging, SenderKilledBeforeTheRelayAcceptedSendsOnceAfterRestart) {
  newPerson("alice");
  std::string bob = newPerson("bob");
  Result first = cli("alice", {"--json", "send", "@" + bob, "first"});
  ASSERT_EQ(first.rc, 0) << first.err;
  std::string convo = field(first.out, "convo");

  // The relay never answers: the slot is queued, written, and stuck on the way.
  BlackHole hole;
  // The service is the black hole, so the send stays waiting on the relay after the slot is
  // written.
  pid_t pid = spawn("alice", {"send", convo, "second"}, hole.url());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int status = 0;
  // WNOHANG returns 0 while the child is still running, showing it was stuck and had not finished
  // or failed.
  ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the sender should be waiting on the relay";
  // SIGKILL gives the child no chance to clean up, so only what it had already written to the
  // profile survives.
  kill(pid, SIGKILL);
  // Reaps the killed child.
  waitpid(pid, &status, 0);

  // The restart sends what the outbox holds.
  Result again = cli("alice", {"listen", "--seconds", "3"});
  ASSERT_EQ(again.rc, 0) << again.err;
  auto history = lines(cli("alice", {"history", convo}).out);
  // Exactly two entries: the restart did not add a second copy of "second".
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(field(history[1], "text"), "second");
  EXPECT_EQ(field(history[1], "state"), "sent");

  auto heard = lines(cli("bob", {"listen", "--seconds", "3"}).out);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(field(heard[0], "text"), "first");
  EXPECT_EQ(field(heard[1], "text"), "second");
  // A third listen hears nothing, so "second" reached bob exactly once.
  EXPECT_TRUE(lines(cli("bob", {"listen", "--seconds", "3"}).out).empty());
}

}  // namespace
}  // namespace quillet::cli
