/*
 * Fills one view record with fixed sample data, turns it into a template map and renders it as the
 * body of the caller's page frame. The route exists only when a development directory is given;
 * otherwise the handler is dropped unregistered.
 */
#include "internal/web/uikit.h"

namespace panel::web {
namespace {

tmpl::Value column(const char* key, const char* label, const char* cls) {
  return tmpl::Map{{"key", key}, {"label", label}, {"class", cls}, {"sortable", true}};
}

}  // namespace

UIKitView UIKitSample() {
  UIKitView v;
  v.Options = {
      {"off", "Disabled", false}, {"on", "Enabled", true}, {"req", "Required for everyone", false}};
  v.Cols = {column("user", "Account", ""), column("plan", "Plan", ""),
            column("sites", "Sites", "ta-right cw-90")};
  v.Impact = {{"sites", 4, ""}, {"mailboxes", 12, ""}, {"databases", 3, ""}};
  v.Strip = {.Name = "nginx", .Running = true, .Version = "1.26.2", .LogSource = "nginx"};
  return v;
}

tmpl::Value ToValue(const UIKitView& v) {
  // Cols is already a template list and goes in as it is; the other members are records converted
  // by the overloads of views.h.
  return tmpl::Map{{"Options", ToValue(v.Options)},
                   {"Cols", v.Cols},
                   {"Impact", ToValue(v.Impact)},
                   {"Strip", ToValue(v.Strip)}};
}

void RegisterUIKit(httpd::ServeMux& mux, const std::string& devDir, httpd::Handler page) {
  if (devDir.empty()) return;
  mux.Handle("/app/ui-kit", std::move(page));
}

void ServeUIKit(Renderer& renderer, httpd::ResponseWriter& w, Page frame) {
  // The frame is this function's own copy, so replacing its Body leaves the caller's page
  // untouched.
  frame.Body = ToValue(UIKitSample());
  (void)renderer.Render(w, "uikit", frame);  // a render error has already cut the page short
}

}  // namespace panel::web
