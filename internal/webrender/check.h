#pragma once
// What a site record may put into a web server's configuration. The vhost texts insert values
// as they are, so every value is checked here against the syntax of the files it lands in
// (nginx, Apache, Traefik's YAML and rules): a value that could end a directive, open a block,
// name a piped log or reach another file is refused, and the apply leaves that one site out
// with a warning instead of breaking the configuration of every site. The owner's own
// directives are read as the server reads them and kept only when every directive is on an
// allow-list.

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/model/site.h"

namespace panel::webrender {

// Every value of the site that a vhost, a Traefik file or an include list carries: names,
// addresses, paths, index names, headers, redirects, error pages, log format, application
// statics and PHP values, and an application's static directories inside the site's folder
// (the renderer checks the way to them as it checks the document root's). The error names the
// first offending field ("alias \"a b\": ...").
base::Result<void> CheckSite(const model::Site& s);

enum class Dialect { kNginx, kApache };

// The owner's own directives for one server, read as that server reads them: Apache's lines
// after their backslash continuations, nginx's words, quotes, ";" and blocks. No carriage
// return or other control character but tabs and line feeds. Every directive and section is
// one of those that shape answers (headers, redirects, types, caching, access rules, error
// pages, nginx locations and rewrites) and cannot name a program, a log, an included file, a
// module, a handler or backend, or a file outside the site; blocks balance and never close the
// site's own. The error names the first refused directive and its line:
//   custom directives line 2: ErrorLog is not allowed
base::Result<void> CheckCustomDirectives(std::string_view text, Dialect d);

// A file name for a domain that no other domain shares: letters, digits and "-" stay, "."
// becomes "_", and every other byte ("_" and "=" included) becomes "=" and two hex digits.
// "a-b.c" and "a.b-c" give "a-b_c" and "a_b-c", which a slug that maps both "." and "-" to
// "-" would give the same name.
std::string FileSlug(std::string_view domain);

}  // namespace panel::webrender
