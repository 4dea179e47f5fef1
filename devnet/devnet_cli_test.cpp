// The quillet-devnet program as tools/run and other tests start it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "devnet/test_support.h"

namespace quillet::devnet {
namespace {

using namespace testing;

// Pairs the child's process id with the read end of a pipe that carries the child's standard
// output.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

// Forks the devnet program with stdout redirected into a pipe. If execv fails, the child exits
// with status 127.
Child spawn(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv{const_cast<char*>(QUILLET_DEVNET_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QUILLET_DEVNET_BIN, argv.data());
    _exit(127);
  }
  // The parent must close its copy of the write end, or fgets would never see end of file after
  // the child exits.
  close(fds[1]);
  return Child{pid, fdopen(fds[0], "r")};
}

int waitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, so a program that does not handle SIGTERM fails the
  // expected status of 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DevnetProgram, PortZeroPrintsTheChosenPortAndStopsOnSigterm) {
  TempDir dir;
  std::vector<Child> children;
  std::vector<int> ports;
  // Two at once, as parallel tests do.
  for (const char* sub : {"a", "b"}) {
    // Port 0 lets the system choose a port; the chosen port is then read from the first output
    // line.
    Child ch = spawn({"--listen", "127.0.0.1:0", "--data", (dir.path() / sub).string(), "--pow-bits", "4"});
    char line[128] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, ch.out)) << "no output";
    std::cmatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+)\n)"))) << line;
    ports.push_back(std::stoi(m[1].str()));
    children.push_back(ch);
  }
  // Distinct ports show that each instance bound a port of its own.
  EXPECT_NE(ports[0], ports[1]);
  for (int port : ports) {
    Client c(port);
    Reply pow = c.get("/api/relay/v1/pow");
    EXPECT_EQ(pow.status, 200);
    EXPECT_EQ(pow.json["bits"], 4);
  }
  for (const Child& ch : children) {
    kill(ch.pid, SIGTERM);
    EXPECT_EQ(waitExit(ch.pid), 0);
    std::fclose(ch.out);
  }
  // The token key is private to its owner.
  struct stat st {};
  ASSERT_EQ(stat((dir.path() / "a" / "token.key").c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits; 0600 means the owner can read and write and
  // no one else can.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DevnetProgram, BadArgumentsExitWithStatus2) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--listen", "127.0.0.1:0"},
                                        std::vector<std::string>{"--data", "/tmp/x", "--pow-bits", "many"},
                                        std::vector<std::string>{"--data", "/tmp/x", "--authorization", "Basic x"}}) {
    Child ch = spawn(args);
    // args.back() shows which argument list failed the check.
    EXPECT_EQ(waitExit(ch.pid), 2) << args.back();
    std::fclose(ch.out);
  }
}

}  // namespace
}  // namespace quillet::devnet
