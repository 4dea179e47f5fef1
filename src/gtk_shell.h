// The Linux shell: GTK 3 application, one window, one WebKitGTK 4.1 web view.
//
// The page is served from the asset store on the private scheme "quillet"
// (registered as secure), the bridge rides WebKit's script-message channel
// "quillet" (page side in page_bridge.h), and notifications go through
// GNotification. Declared here rather than only behind createShell() so that
// the window tests can reach the GTK widgets.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>

#include "src/shell.h"

namespace quillet::host {

class GtkShell final : public Shell {
 public:
  explicit GtkShell(ShellOptions options);
  ~GtkShell() override;

  void run() override;
  void post(std::function<void()> fn) override;
  void emit(std::string event) override;
  void close() override;
  void present(std::string startupId) override;
  void notify(std::string title, std::string body) override;
  bool canProtectContent() const override { return false; }
  void setContentProtection(bool) override {}
  bool openExternal(std::string url) override;

  // The window and its web view once run() created them; null before. Main thread.
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  const ShellOptions& options() const { return o_; }

 private:
  static void onActivate(GtkApplication* app, gpointer self);
  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onScriptMessage(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self);
  static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static gboolean onPermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self);
  static gboolean onShowNotification(WebKitWebView* view, WebKitNotification* notification, gpointer self);
  static GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);

  void createWindow();
  WebKitWebView* createView();
  bool pageIsOurs() const;

  ShellOptions o_;
  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Cleared when run() returns: later posts are dropped, not queued forever.
  std::shared_ptr<std::atomic<bool>> live_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quillet::host
