// The GTK shell in this process, on a private Xvfb: the page from the asset
// store on the private scheme, the bridge channel both ways, the window's
// size limits, refused navigation and windows, and pixels on the screen.
// gtest and JSON come before the X11 headers, whose macros (None, Bool)
// would clash with their names.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "src/gtk_shell.h"
// X11 after everything else.
#include <gdk/gdkx.h>

#include "src/page_test_support.h"
#include "src/test_support.h"

namespace quillet::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

testing::Xvfb* xvfb = nullptr;
using testing::page;
using testing::spinFor;
using testing::spinUntil;

class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb = new testing::Xvfb();
    xvfb->useInThisProcess();
  }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }

  void SetUp() override {
    char tmpl[] = "/tmp/quillet-shell-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs a shell whose calls go to `onCall`, waits until its page has loaded,
  // runs `scenario` inside the loop, then closes the window.
  void runShell(std::function<void(std::string, std::function<void(std::string)>)> onCall,
                const std::function<void(GtkShell&)>& scenario) {
    ShellOptions o;
    o.app.id = "com.orvand.quillet.test";
    o.siteUrl = "https://site.example/q";
    o.webDataDir = dir_ / "data";
    o.webCacheDir = dir_ / "cache";
    o.onCall = std::move(onCall);
    GtkShell* self = nullptr;
    bool ran = false;
    o.onWindow = [&] {
      self->post([&] {
        GtkShell& shell = *self;
        WebKitWebView* view = shell.view();
        bool loaded = spinUntil([&] { return testing::pageLoaded(view, kPageUrl); });
        EXPECT_TRUE(loaded) << "the page did not load";
        if (loaded) scenario(shell);
        ran = true;
        shell.close();
      });
    };
    GtkShell shell(o);
    self = &shell;
    shell.run();
    EXPECT_TRUE(ran);
  }

  std::filesystem::path dir_;
};

TEST_F(ShellTest, ServesThePageFromTheStoreUnderItsPolicy) {
  runShell(nullptr, [](GtkShell& shell) {
    WebKitWebView* view = shell.view();
    EXPECT_STREQ(webkit_web_view_get_uri(view), kPageUrl);
    EXPECT_EQ(page(view, "return document.title"), "\"Quillet\"");
    // The interface's bundle (or its stand-in) ran and drew into #root.
    EXPECT_TRUE(spinUntil(
        [&] { return page(view, "return document.getElementById('root').childElementCount > 0") == "true"; }));
    // The policy header arrived with the page: an inline script does not run.
    EXPECT_EQ(page(view,
                   "const s = document.createElement('script'); s.textContent = 'window.inlineRan = 1';"
                   "document.head.append(s); return window.inlineRan === 1"),
              "false");
    // Any other path serves the page with the policy; scripts as text/javascript.
    auto policy = nlohmann::json::parse(page(view,
                                             "const r = await fetch('/settings');"
                                             "return [r.status, r.headers.get('content-security-policy') || '',"
                                             "(await r.text()).includes('id=\"root\"')]"));
    EXPECT_EQ(policy[0], 200);
    EXPECT_NE(policy[1].get<std::string>().find("script-src 'self' 'sha256-"), std::string::npos) << policy[1];
    EXPECT_EQ(policy[2], true);
    EXPECT_EQ(page(view,
                   "const r = await fetch('/assets/' + [...document.scripts].map(s => s.src.split('/').pop())[0]);"
                   "return r.headers.get('content-type')"),
              "\"text/javascript\"");
    // The page itself has no network.
    EXPECT_EQ(page(view, "try { await fetch('http://127.0.0.1:9/'); return 'sent' } catch (e) { return 'refused' }"),
              "\"refused\"");
  });
}

TEST_F(ShellTest, BridgeCarriesCallsRepliesAndEvents) {
  std::vector<std::thread> engine;  // replies come from another thread, as the engine's do
  runShell(
      [&](std::string call, std::function<void(std::string)> reply) {
        if (call.find("\"drop\"") != std::string::npos) return;  // never answered
        nlohmann::json answer = {{"echo", call}};
        engine.emplace_back([text = answer.dump(), reply] { reply(text); });
      },
      [&](GtkShell& shell) {
        WebKitWebView* view = shell.view();
        EXPECT_EQ(page(view, "return typeof window.quilletHost.postMessage"), "\"function\"");
        // The page cannot replace the bridge.
        EXPECT_EQ(page(view, "try { window.quilletHost = null } catch (e) {} return typeof window.quilletHost"),
                  "\"object\"");

        // The interface sets its own receiver when it starts; this one takes
        // its place. Each text below is found by a mark of its own, since the
        // interface may still have calls of its own under way.
        page(view, "window.got = []; window.__quilletBridgeReceive = t => window.got.push(t); return 0");
        auto receivedWith = [&](const std::string& mark) -> nlohmann::json {
          std::string found;
          spinUntil([&] {
            auto got = nlohmann::json::parse(page(view, "return window.got"));
            for (const auto& t : got)
              if (t.get<std::string>().find(mark) != std::string::npos) found = t.get<std::string>();
            return !found.empty();
          });
          EXPECT_FALSE(found.empty()) << "nothing with " << mark << " in " << page(view, "return window.got");
          return found.empty() ? nlohmann::json() : nlohmann::json::parse(found);
        };

        // A call and its reply.
        const std::string ping = R"({"id":9001,"method":"ping"})";
        page(view, "window.quilletHost.postMessage('" + ping + "'); return 0");
        EXPECT_EQ(receivedWith("9001"), (nlohmann::json{{"echo", ping}}));

        // Calls the host refuses, or that are never answered, come back as
        // error replies carrying the call's id.
        page(view, "window.quilletHost.postMessage({id: 9002}); return 0");
        EXPECT_EQ(
            receivedWith("a bridge call is a JSON text"),
            nlohmann::json::parse(R"({"id":null,"error":{"message":"a bridge call is a JSON text","status":0}})"));
        page(view, "window.quilletHost.postMessage('{\"id\":9003,\"method\":\"drop\"}'); return 0");
        EXPECT_EQ(receivedWith("9003"),
                  nlohmann::json::parse(R"({"id":9003,"error":{"message":"the engine stopped","status":0}})"));

        // Events arrive unchanged, whatever characters they hold.
        const std::string tricky = "{\"event\":\"mark9004\",\"text\":\"'\\\"</script>\\\\ \u2028 \u00e9 `${x}`\"}";
        shell.emit(tricky);
        EXPECT_EQ(receivedWith("mark9004"), nlohmann::json::parse(tricky));
        EXPECT_NE(page(view, "return window.got.indexOf(" + nlohmann::json(tricky).dump() + ")"), "-1");

        // Texts that arrive while the page has no receiver wait for the next one.
        page(view, "window.__quilletBridgeReceive = null; return 0");
        shell.emit(R"({"event":"mark9005"})");
        spinFor(300ms);
        page(view, "window.__quilletBridgeReceive = t => window.got.push(t); return 0");
        receivedWith("mark9005");
      });
  for (auto& t : engine) t.join();
}

TEST_F(ShellTest, WindowKeepsItsShapeAndItsOrigin) {
  runShell(nullptr, [](GtkShell& shell) {
    GtkWindow* window = shell.window();
    WebKitWebView* view = shell.view();
    EXPECT_STREQ(gtk_window_get_title(window), "Quillet");
    EXPECT_STREQ(gtk_window_get_role(window), "main");
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    EXPECT_EQ(w, 1000);
    EXPECT_EQ(h, 720);

    // Something is painted: more than the background colour.
    Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
    EXPECT_TRUE(spinUntil([&] { return testing::distinctColours(x, xid) > 2; }));

    // The window manager is told the minimum, and the window refuses to go below it.
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(x, xid, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 380);
    EXPECT_EQ(hints.min_height, 560);
    gtk_window_resize(window, 200, 200);
    spinFor(500ms);
    gtk_window_get_size(window, &w, &h);
    EXPECT_GE(w, 380);
    EXPECT_GE(h, 560);
    XWindowAttributes a;
    XGetWindowAttributes(x, xid, &a);
    EXPECT_GE(a.width, 380);
    EXPECT_GE(a.height, 560);

    // Navigation away from the private origin and new windows are refused;
    // moves within the origin are fine.
    EXPECT_EQ(page(view, "return window.open('quillet://app/index.html') === null"), "true");
    page(view, "location.href = 'https://elsewhere.example/'; return 0");
    spinFor(500ms);
    EXPECT_STREQ(webkit_web_view_get_uri(view), kPageUrl);
    page(view, "location.href = 'file:///etc/passwd'; return 0");
    spinFor(500ms);
    EXPECT_STREQ(webkit_web_view_get_uri(view), kPageUrl);
    page(view, "location.href = 'quillet://app/settings'; return 0");
    EXPECT_TRUE(spinUntil([&] { return std::string(webkit_web_view_get_uri(view)) == "quillet://app/settings"; }));

    // Notifications are allowed; they go to the desktop's service.
    EXPECT_EQ(page(view, "return await Notification.requestPermission()"), "\"granted\"");
  });
}

TEST(SiteLinks, OnlyHttpLinksUnderTheSiteOpenOutside) {
  const std::string site = "https://site.example/q";
  struct Case {
    const char* url;
    bool open;
  } cases[] = {
      {"https://site.example/q", true},
      {"https://site.example/q/terms", true},
      {"https://SITE.example/q#alice.0123", true},
      {"https://site.example/q?x=1", true},
      {"https://site.example/qux", false},
      {"https://site.example/", false},
      {"http://site.example/q/terms", false},
      {"https://site.example.evil/q", false},
      {"https://site.example@evil.example/q", false},
      {"https://site.example:444/q", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://site.example/q/a b", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isSiteLink(c.url, site), c.open) << c.url;
  EXPECT_TRUE(isSiteLink("https://site.example/anything", "https://site.example"));
  EXPECT_TRUE(isSiteLink("https://site.example", "https://site.example/"));
}

}  // namespace
}  // namespace quillet::host
