// Helpers for the window tests that drive a web view in the test process:
// running the main loop until something holds, and running script in the page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace quillet::host::testing {

// Runs the main loop until `done` holds (true) or the time is up (false).
inline bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline void spinFor(std::chrono::milliseconds span) {
  auto end = std::chrono::steady_clock::now() + span;
  spinUntil([&] { return std::chrono::steady_clock::now() > end; }, span + std::chrono::seconds(1));
}

// Runs an async function body in the page (it may await) and gives its
// result as JSON, or "error: " + the message, or "timeout".
inline std::string page(WebKitWebView* view, const std::string& body) {
  struct State {
    bool done = false;
    std::string out;
  } st;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* o, GAsyncResult* res, gpointer p) {
        auto* st = static_cast<State*>(p);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), res, &error);
        if (v) {
          char* json = jsc_value_to_json(v, 0);
          st->out = json ? json : "undefined";
          g_free(json);
          g_object_unref(v);
        } else {
          st->out = std::string("error: ") + error->message;
          g_error_free(error);
        }
        st->done = true;
      },
      &st);
  if (!spinUntil([&] { return st.done; })) return "timeout";
  return st.out;
}

// Whether the view shows the application's page, fully loaded.
inline bool pageLoaded(WebKitWebView* view, const char* url) {
  const char* uri = webkit_web_view_get_uri(view);
  return !webkit_web_view_is_loading(view) && uri && std::string(uri) == url &&
         page(view, "return document.readyState") == "\"complete\"";
}

}  // namespace quillet::host::testing
