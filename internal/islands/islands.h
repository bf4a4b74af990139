#pragma once
// Client islands: small browser modules that take over one element of a server-rendered page
// (the account migration wizard's transfer view). Their compiled bundle is part of the program
// and served under "/static/islands/"; a page places an island with the component ui/island
// and the Mount of the island, which carries the boot payload the module reads.
//
//   auto mount = islands::Page("transfer", payload);
//   view["Island"] = mount ? islands::ToValue(*mount) : tmpl::Value();  // fallback without one
//
// The bundle's manifest is "manifest.json" at the root of the bundle tree, mapping the entry
// module ("src/<name>/main.ts") to {"file", "css", "name"}.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/embed/embed.h"
#include "internal/httpd/http.h"
#include "internal/tmpl/tmpl.h"

namespace panel::islands {

// What a page template needs to place one island.
struct Mount {
  std::string ID;                // "island-<name>"
  std::string Boot;              // the payload as JSON, safe inside a script element
  std::string JS;                // the module file inside the bundle
  std::vector<std::string> CSS;  // its stylesheets inside the bundle
};
// The template value of a mount; Boot is marked as trusted script text. The page holds it in
// the data block "<ID>-boot" (no inline script runs under the panel's security policy).
tmpl::Value ToValue(const Mount& m);

// The handler for "/static/islands/": the bundle's files, no cache header, no compression.
httpd::Handler Assets();
httpd::Handler Assets(const embed::FS& bundle);

// The mount of the named island with the boot payload (encoded as JSON, safe inside a script
// element), from the compiled-in bundle or the given one.
base::Result<Mount> Page(std::string_view name, const tmpl::Value& payload);
base::Result<Mount> Page(const embed::FS& bundle, std::string_view name,
                         const tmpl::Value& payload);

}  // namespace panel::islands
