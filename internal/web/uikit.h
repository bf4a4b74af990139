#pragma once
// The UI kit page: every component of templates/ui.html drawn with fixed sample data, for the
// people who work on the templates. It exists only in development mode, where templates are
// read from disk at every render, so a change to ui.html shows at the next reload.
//
//   web::RegisterUIKit(mux, web::DevDir(), guard([&](auto& w, auto& r, const auto& s) {
//     web::ServeUIKit(renderer, w, appPageFor(&r, s, "ui-kit", "UI kit"));
//   }));

#include <string>

#include "internal/httpd/http.h"
#include "internal/httpd/mux.h"
#include "internal/web/render.h"
#include "internal/web/views.h"

namespace panel::web {

// The sample data of the page.
struct UIKitView {
  std::vector<SelectOption> Options;
  tmpl::List Cols;  // column descriptions: key, label, class, sortable
  std::vector<ImpactRow> Impact;
  EngineStrip Strip;
};
UIKitView UIKitSample();
tmpl::Value ToValue(const UIKitView& v);

// Registers the page handler at "/app/ui-kit" when devDir is not empty (development mode);
// otherwise the path stays with the section dispatcher, which does not know it.
void RegisterUIKit(httpd::ServeMux& mux, const std::string& devDir, httpd::Handler page);

// Renders the page (template "uikit") in the frame, for any method; the sample dialog posts
// the action "noop" back to the page, which renders it again.
void ServeUIKit(Renderer& renderer, httpd::ResponseWriter& w, Page frame);

}  // namespace panel::web
