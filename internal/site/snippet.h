#pragma once
// Checks of what site owners write into their web-server configuration: custom nginx, Apache
// and Traefik snippets, and the application settings that reach a unit file. The site manager
// runs them on every stored record and the site forms on what they read.
//
//   std::string text = site::NormSnippet(form.Get("nginx_custom"));
//   TRY(site::ValidateSnippet("nginx", text));

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/model/site.h"

namespace panel::site {

// CR LF becomes LF; trailing line feeds, blanks and tabs are removed.
std::string NormSnippet(std::string_view text);
// A text empty after trimming passes. "nginx": balanced braces; "apache": balanced sections;
// "traefik": valid YAML; any other kind passes.
base::Result<void> ValidateSnippet(std::string_view kind, std::string_view text);
// Braces outside quotes and "#" comments balance, and no quote is left open.
bool BalancedBraces(std::string_view text);
// Every <Section> line is closed by its </Section> (letter case ignored), in order.
base::Result<void> BalancedApacheTags(std::string_view text);
// The entry, deploy commands, dependencies, environment names and static directories of the
// site's application hold no control character.
base::Result<void> CheckAppCtlChars(const model::Site& s);

}  // namespace panel::site
