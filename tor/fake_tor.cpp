// A stand-in for the tor program in tests: it checks the command line the
// tunnel gives tor, writes the control-port file and cookie where tor would,
// answers the control commands the tunnel uses (bootstrap reaching 100 %
// after a few polls), and serves its SOCKS port by connecting every stream to
// 127.0.0.1:<FakeTargetPort>. It exits when the owning control connection closes.
#include <unistd.h>

#include <asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

using asio::ip::tcp;

namespace {

// Prints the reason as an [err] log line in the same format as the notice printed at startup, then
// flushes so a reader of stdout sees it before the process exits with status 1.
[[noreturn]] void fail(const std::string& why) {
  std::printf("Jan 01 00:00:00.000 [err] %s\n", why.c_str());
  std::fflush(stdout);
  std::exit(1);
}

// Copies one direction until a read or write error (end of stream included), then half-closes the
// sending side of `to` so the peer sees the end while the other direction keeps running.
void relay(tcp::socket& from, tcp::socket& to) {
  char buf[8192];
  asio::error_code ec;
  for (;;) {
    std::size_t n = from.read_some(asio::buffer(buf), ec);
    if (ec) break;
    asio::write(to, asio::buffer(buf, n), ec);
    if (ec) break;
  }
  to.shutdown(tcp::socket::shutdown_send, ec);
}

// Any error, including a short read or a refused upstream connect, throws and is swallowed by the
// catch, which ends only this stream.
void serveSocks(tcp::socket client, std::uint16_t target) {
  try {
    unsigned char head[5];
    // Reads exactly three greeting bytes, so a greeting with more than one method would leave
    // bytes that are then misread as the request.
    asio::read(client, asio::buffer(head, 3));
    asio::write(client, asio::buffer("\x05\x00", 2));
    asio::read(client, asio::buffer(head, 5));
    // head[4] is the domain-name length; adding the two port bytes, a length of 5 means 7 more
    // bytes are read. The host and port are never looked at.
    std::string rest(head[4] + 2u, '\0');
    asio::read(client, asio::buffer(rest));
    tcp::socket up(client.get_executor());
    up.connect(tcp::endpoint(asio::ip::address_v4::loopback(), target));
    asio::write(client, asio::buffer("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    // The lambda captures both sockets by reference, so join() must come before they go out of
    // scope.
    std::thread back([&] { relay(up, client); });
    relay(client, up);
    back.join();
  } catch (const std::exception&) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    // Every other argument is taken as a key followed by its value; a trailing key with no value
    // is dropped.
    if (key == "--ignore-missing-torrc") continue;  // the one option without a value
    if (i + 1 < argc) opt[key] = argv[++i];
  }
  // operator[] inserts an empty value for a missing option, so an absent option fails these checks
  // instead of throwing.
  if (opt["--__OwningControllerProcess"] != std::to_string(::getppid())) fail("owner is not the parent");
  if (opt["--CookieAuthentication"] != "1") fail("no cookie authentication");
  if (opt["--SocksPort"].rfind("127.0.0.1:", 0) != 0 || opt["--ControlPort"].rfind("127.0.0.1:", 0) != 0)
    fail("ports not on 127.0.0.1");
  namespace fs = std::filesystem;
  const fs::path state = opt["--DataDirectory"], cache = opt["--CacheDirectory"];
  if (state.empty() || cache.empty() || opt["--ControlPortWriteToFile"].empty()) fail("directories missing");
  fs::create_directories(state);
  fs::create_directories(cache);
  // A missing or non-numeric port gives atoi 0.
  const auto target = static_cast<std::uint16_t>(std::atoi(opt["--FakeTargetPort"].c_str()));

  std::string cookie(32, '\0');
  std::random_device rd;
  for (char& c : cookie) c = static_cast<char>(rd());
  std::ofstream(state / "control_auth_cookie", std::ios::binary) << cookie;

  asio::io_context io;
  // Both listeners take system-chosen ports. The SocksPort given on the command line is only
  // checked for its prefix; clients learn the real SOCKS port through GETINFO net/listeners/socks.
  tcp::acceptor control(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::acceptor socks(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::ofstream(opt["--ControlPortWriteToFile"]) << "PORT=127.0.0.1:" << control.local_endpoint().port() << "\n";
  std::printf("Jan 01 00:00:00.000 [notice] fake tor up\n");
  std::fflush(stdout);

  std::thread([&] {
    for (;;) {
      tcp::socket s = socks.accept();
      std::thread(serveSocks, std::move(s), target).detach();
    }
  }).detach();

  // Only one control connection is ever accepted; its end ends the process.
  tcp::socket c = control.accept();
  std::string pending;
  bool authenticated = false;
  int polls = 0;
  static const char* hex = "0123456789abcdef";
  std::string expected = "AUTHENTICATE ";
  // Lowercase hex of the cookie, two digits per byte, so byte 0xA3 adds "a3" and the line is 13 +
  // 64 characters long.
  for (unsigned char b : cookie) (expected += hex[b >> 4]) += hex[b & 15];
  for (;;) {
    asio::error_code ec;
    // read_until may read past the delimiter; n counts through the "\r\n", and whatever follows it
    // stays in pending for the next command.
    std::size_t n = asio::read_until(c, asio::dynamic_buffer(pending), "\r\n", ec);
    if (ec) return 0;  // the owner went away
    std::string line = pending.substr(0, n - 2);
    pending.erase(0, n);
    std::string answer;
    if (line.rfind("AUTHENTICATE", 0) == 0) {
      // Each AUTHENTICATE replaces the previous outcome, so a wrong one after a right one revokes
      // access.
      authenticated = line == expected;
      answer = authenticated ? "250 OK\r\n" : "515 Authentication failed: Wrong length on authentication cookie.\r\n";
    } else if (!authenticated) {
      answer = "514 Authentication required.\r\n";
    } else if (line == "TAKEOWNERSHIP") {
      answer = "250 OK\r\n";
    } else if (line == "GETINFO status/bootstrap-phase") {
      // Counts only bootstrap queries: the first two report 50 and every later one reports 100.
      answer = ++polls < 3 ? "250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=50 TAG=loading_descriptors "
                             "SUMMARY=\"Loading relay descriptors\"\r\n250 OK\r\n"
                           : "250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=100 TAG=done SUMMARY=\"Done\"\r\n"
                             "250 OK\r\n";
    } else if (line == "GETINFO net/listeners/socks") {
      answer =
          "250-net/listeners/socks=\"127.0.0.1:" + std::to_string(socks.local_endpoint().port()) + "\"\r\n250 OK\r\n";
    } else {
      answer = "510 Unrecognized command\r\n";
    }
    asio::write(c, asio::buffer(answer), ec);
    if (ec) return 0;
  }
}
