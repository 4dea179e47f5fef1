/*
 * Runs the desktop window as a GTK application hosting one WebKit view, serves the page from the
 * asset store on the private scheme, and carries bridge calls between the page and the onCall
 * handler. Main-thread work is queued through post(), which is gated by the shared live_ flag:
 * run() sets it before the loop and clears it after, so work posted before or after the loop is
 * dropped. A script message becomes a PendingReply whose answer, or its rejection when dropped, is
 * posted back to the main thread. Navigation, permissions, new windows and notifications are all
 * filtered by the origin check and the handlers below.
 */
#include "src/gtk_shell.h"

#include <glib-unix.h>
#include <libsoup/soup.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>

#include "src/assets/store.h"
#include "src/page_bridge.h"

namespace quillet::host {
namespace {

// The largest call text the page may send; the engine's calls are small.
constexpr std::size_t kMaxCallBytes = 1 << 20;

// Holds the shared flag rather than the shell, so the flag outlives the shell and a source that
// fires late reads false instead of reaching a destroyed object.
struct Posted {
  std::function<void()> fn;
  std::shared_ptr<std::atomic<bool>> live;
};

gboolean runPosted(gpointer data) {
  // The unique_ptr frees the Posted whether or not fn runs; G_SOURCE_REMOVE makes each idle source
  // run once.
  std::unique_ptr<Posted> p(static_cast<Posted*>(data));
  if (p->live->load()) p->fn();
  return G_SOURCE_REMOVE;
}

// Whether `uri` is on the private origin: scheme "quillet", host "app", no
// user, no port.
bool onPrivateOrigin(const char* uri) {
  if (!uri) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  bool ours = scheme && g_ascii_strcasecmp(scheme, kScheme) == 0 && host && std::string_view(host) == "app" &&
              !g_uri_get_userinfo(parsed) && g_uri_get_port(parsed) == -1;
  g_uri_unref(parsed);
  return ours;
}

// The window's default icon, from the asset store.
void setDefaultIcon() {
  auto entry = assets::find("/apple-touch-icon.png");
  // A missing or undecodable icon leaves the default unchanged without any error.
  if (!entry) return;
  auto bytes = assets::decompress(*entry);
  if (!bytes) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  } else {
    // The loader is closed on the failure path too, so it is never finalized while still open.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

// One reply owed to the page. Answered at most once; one that is dropped
// unanswered (the engine stopping) rejects the page's promise instead of
// leaving it pending. The WebKit objects are touched on the main thread only.
class PendingReply {
 public:
  // Takes its own references to the reply and the context; the closure posted by finish() releases
  // both on the main thread.
  PendingReply(Shell& shell, WebKitScriptMessageReply* reply, JSCContext* context)
      : shell_(shell), reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    // The exchange makes answer() and the destructor mutually exclusive: whichever runs first
    // finishes the reply, the other does nothing.
    if (!answered_.exchange(true)) finish(std::nullopt);
  }
  void answer(std::string text) {
    if (!answered_.exchange(true)) finish(std::move(text));
  }

 private:
  void finish(std::optional<std::string> text) {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    // The closure captures the raw pointers and the text, not this, so it can run after the
    // PendingReply itself is gone.
    shell_.post([reply, context, text = std::move(text)] {
      if (text) {
        GBytes* bytes = g_bytes_new(text->data(), text->size());
        // The reply text becomes a JavaScript string and resolves the page's promise; a missing
        // text rejects it instead.
        JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        g_bytes_unref(bytes);
      } else {
        webkit_script_message_reply_return_error_message(reply, "the engine stopped");
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  Shell& shell_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

}  // namespace

GtkShell::GtkShell(ShellOptions options) : o_(std::move(options)) {
  // Not unique on the session bus: one program runs per profile, not per
  // user, and the host hands a second start on the same profile to the first
  // (src/instance.h). The id still names the application to the desktop
  // (notifications, the window's desktop entry).
  app_ = gtk_application_new(o_.app.id.c_str(), G_APPLICATION_NON_UNIQUE);
  // this is the callback data, so the shell must outlive the application object it holds.
  g_signal_connect(app_, "activate", G_CALLBACK(onActivate), this);
}

GtkShell::~GtkShell() {
  live_->store(false);
  g_object_unref(app_);
}

void GtkShell::run() {
  static std::once_flag named;
  // Names are set once per process even if run() is called again.
  std::call_once(named, [&] {
    // The X11 window class follows the program name: the id, as the desktop
    // entry's StartupWMClass says.
    if (!g_get_prgname()) g_set_prgname(o_.app.id.c_str());
    g_set_application_name(o_.app.name.c_str());
  });
  if (!gtk_init_check(nullptr, nullptr)) throw ShellError("cannot open the display");
  // Set only after GTK initialises; any post() made earlier was dropped.
  live_->store(true);
  // Interrupted or asked to end: close the window so everything stops in order.
  auto closeOnSignal = +[](gpointer self) -> gboolean {
    static_cast<GtkShell*>(self)->close();
    return G_SOURCE_CONTINUE;
  };
  // GLib delivers these signals from the main loop, so close() runs on the main thread, not inside
  // a signal handler; G_SOURCE_CONTINUE keeps them active for repeated signals until the removal
  // below.
  guint onInt = g_unix_signal_add(SIGINT, closeOnSignal, this);
  guint onTerm = g_unix_signal_add(SIGTERM, closeOnSignal, this);
  // No arguments are passed on: the program reads none.
  int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
  // Cleared before the drain below, so queued Posted sources are freed without running their
  // closures.
  live_->store(false);
  g_source_remove(onInt);
  g_source_remove(onTerm);
  // The window is gone; let WebKit finish tearing down its views.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (status != 0) throw ShellError("the application could not start");
}

// Callable from any thread; each posted job carries its own copy of the flag, so clearing it later
// also cancels jobs already queued.
void GtkShell::post(std::function<void()> fn) {
  if (!live_->load()) return;
  g_idle_add_full(G_PRIORITY_DEFAULT, runPosted, new Posted{std::move(fn), live_}, nullptr);
}

void GtkShell::close() {
  // Closing the only window ends the application; before a window exists, for instance after an
  // early signal, the application is quit directly.
  if (window_)
    gtk_window_close(window_);
  else
    g_application_quit(G_APPLICATION(app_));
}

void GtkShell::emit(std::string event) {
  // Events are dropped while the view shows anything off the private origin.
  if (!view_ || !pageIsOurs()) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  // The vardict key "text" becomes the parameter name that the function body reads.
  g_variant_builder_add(&args, "{sv}", "text", g_variant_new_string(event.c_str()));
  // The text goes in as an argument, never spliced into script source.
  webkit_web_view_call_async_javascript_function(view_, "window.quilletHost && window.quilletHost._deliver(text);", -1,
                                                 g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

void GtkShell::present(std::string startupId) {
  // Runs on the main thread; an empty startup id presents the window without setting one.
  post([this, startupId = std::move(startupId)] {
    if (!window_) return;
    // The launch's startup id carries its user time (X11) or activation token
    // (Wayland), so the window may take the focus from the launcher.
    if (!startupId.empty()) gtk_window_set_startup_id(window_, startupId.c_str());
    gtk_window_present(window_);
  });
}

void GtkShell::notify(std::string title, std::string body) {
  post([this, title = std::move(title), body = std::move(body)] {
    GNotification* n = g_notification_new(title.c_str());
    g_notification_set_body(n, body.c_str());
    g_application_send_notification(G_APPLICATION(app_), nullptr, n);
    g_object_unref(n);
  });
}

bool GtkShell::openExternal(std::string url) {
  // Only URLs that isSiteLink accepts for the configured site are opened; true means accepted, and
  // the launch itself happens later, with a failure only printed.
  if (!isSiteLink(url, o_.siteUrl)) return false;
  post([this, url = std::move(url)] {
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(window_, url.c_str(), GDK_CURRENT_TIME, &error)) {
      std::fprintf(stderr, "quillet: cannot open %s: %s\n", url.c_str(), error->message);
      g_error_free(error);
    }
  });
  return true;
}

void GtkShell::onActivate(GtkApplication*, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  // One window for the life of the process: a second activation shows it.
  if (s->window_)
    gtk_window_present(s->window_);
  else
    s->createWindow();
}

void GtkShell::createWindow() {
  // Set before the window exists so the new window picks up the default icon.
  setDefaultIcon();
  GtkWidget* w = gtk_application_window_new(app_);
  window_ = GTK_WINDOW(w);
  gtk_widget_set_name(w, o_.window.label.c_str());
  gtk_window_set_role(window_, o_.window.label.c_str());
  gtk_window_set_title(window_, o_.window.title.c_str());
  gtk_window_set_default_size(window_, o_.window.width, o_.window.height);
  // The minimum size is set both as a geometry hint here and as the view's size request in
  // createView().
  GdkGeometry min{};
  min.min_width = o_.window.minWidth;
  min.min_height = o_.window.minHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, TRUE);
  gtk_window_set_decorated(window_, TRUE);
  gtk_window_set_deletable(window_, TRUE);
  gtk_window_set_keep_above(window_, FALSE);
  gtk_window_set_focus_on_map(window_, TRUE);
  gtk_window_set_accept_focus(window_, TRUE);

  view_ = createView();
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, kPageUrl);
  gtk_widget_show_all(w);
  gtk_window_present(window_);
  // Called once the window is shown and presented, after the page load has started.
  if (o_.onWindow) o_.onWindow();
}

WebKitWebView* GtkShell::createView() {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", o_.webDataDir.c_str(), "base-cache-directory", o_.webCacheDir.c_str(), nullptr);
  G_GNUC_END_IGNORE_DEPRECATIONS
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // One page of our own: keep WebKit's memory caches small.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // All requests on the scheme go to onSchemeRequest; registering it as secure and CORS-enabled
  // lets its page behave as a secure origin.
  webkit_web_context_register_uri_scheme(context, kScheme, onSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected into the top frame at document start, so the bridge exists before any page script
  // runs.
  WebKitUserScript* script = webkit_user_script_new(kPageBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The "::quillet" detail limits this handler to messages on that channel, which is registered
  // right after.
  g_signal_connect(content, "script-message-with-reply-received::quillet", G_CALLBACK(onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quillet", nullptr);

  WebKitSettings* settings =
      webkit_settings_new_with_settings("enable-developer-extras", o_.devtools ? TRUE : FALSE,                  //
                                        "enable-write-console-messages-to-stdout", o_.devtools ? TRUE : FALSE,  //
                                        "javascript-can-open-windows-automatically", FALSE,                     //
                                        "allow-file-access-from-file-urls", FALSE,                              //
                                        "allow-universal-access-from-file-urls", FALSE,                         //
                                        "enable-back-forward-navigation-gestures", FALSE,                       //
                                        "enable-page-cache", FALSE,                                             //
                                        "enable-media-stream", TRUE,  // the camera of the QR scan panel
                                        "enable-webgl", FALSE,        //
                                        "enable-webaudio", FALSE,     //
                                        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,  //
                                        nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);

  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermission), this);
  g_signal_connect(view, "show-notification", G_CALLBACK(onShowNotification), this);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
  gtk_widget_set_size_request(GTK_WIDGET(view), o_.window.minWidth, o_.window.minHeight);
  return view;
}

bool GtkShell::pageIsOurs() const { return view_ && onPrivateOrigin(webkit_web_view_get_uri(view_)); }

// Requests off the private origin, such as a different host or a port, fail as not found; the URI
// is parsed again only to get its path.
void GtkShell::onSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = uri && onPrivateOrigin(uri) ? g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr;
  if (!parsed) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not on the private origin");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The store percent-decodes the path itself; it gets it as requested.
  assets::Response r = assets::serve(g_uri_get_path(parsed));
  g_uri_unref(parsed);
  if (r.status != 200) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "damaged asset");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body moves to the heap and the GBytes free function deletes it, so the bytes stay valid
  // for as long as WebKit reads the stream, without a copy.
  auto* body = new std::string(std::move(r.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, r.contentType.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  soup_message_headers_append(headers, "Content-Type", r.contentType.c_str());
  // nosniff stops WebKit from guessing a different type than the store's.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request keeps what it needs, so local references are released after finishing.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkShell::onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  // Every branch returns TRUE, which tells WebKit this handler owns the reply. The checks run in
  // order: origin, string type, size, then handler presence.
  if (!s->pageIsOurs()) {
    webkit_script_message_reply_return_error_message(reply, "not the application's page");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "a bridge call is a JSON text");
    return TRUE;
  }
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // The limit is 1 << 20 = 1,048,576 bytes; a call of exactly that size is still accepted.
  if (size > kMaxCallBytes || !s->o_.onCall) {
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_error_message(reply,
                                                     size > kMaxCallBytes ? "bridge call too large" : "no bridge");
    return TRUE;
  }
  // A zero-length string may come back with no data pointer, hence the empty fallback.
  std::string text(data ? data : "", size);
  g_bytes_unref(bytes);
  // Shared by every copy of the reply callback; when the handler drops the last copy without
  // answering, the destructor rejects the page's promise.
  auto pending = std::make_shared<PendingReply>(*s, reply, jsc_value_get_context(value));
  s->o_.onCall(std::move(text), [pending](std::string answer) { pending->answer(std::move(answer)); });
  return TRUE;
}

gboolean GtkShell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses: WebKit's default handling
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only navigations within the private origin load; new-window actions are always ignored, even
  // to the origin.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && onPrivateOrigin(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else stays out of the window; a link to the site that the
  // user followed opens in the system browser.
  webkit_policy_decision_ignore(decision);
  // Only a user gesture reaches openExternal, which still filters by the site. Example: a clicked
  // link to the site opens in the browser, a scripted redirect is just dropped.
  if (uri && webkit_navigation_action_is_user_gesture(action)) s->openExternal(uri);
  return TRUE;
}

gboolean GtkShell::onPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  bool allow = false;
  // Notification requests are always granted; user-media requests only for camera alone, and every
  // other kind is denied.
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    allow = true;
  } else if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    // The camera alone, as the scan panel asks for it; no microphone, no screen.
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    allow = webkit_user_media_permission_is_for_video_device(media) &&
            !webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_display_device(media);
  }
  if (allow)
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

gboolean GtkShell::onShowNotification(WebKitWebView*, WebKitNotification* notification, gpointer self) {
  // The page's own notifications go the same way as the engine's.
  auto* s = static_cast<GtkShell*>(self);
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  // Returning TRUE keeps WebKit from showing its own; a missing title or body becomes an empty
  // string.
  s->notify(title ? title : "", body ? body : "");
  return TRUE;
}

// Returning null means no new web view is ever created for a window the page asks for.
GtkWidget* GtkShell::onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void GtkShell::onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  std::fprintf(stderr, "quillet: the web process ended (%s); reloading the page\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ran out of memory");
  // Reloads the page unless the process was ended through the API.
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_load_uri(view, kPageUrl);
}

std::unique_ptr<Shell> createShell(ShellOptions options) { return std::make_unique<GtkShell>(std::move(options)); }

}  // namespace quillet::host
