#pragma once
// A site's place in its owner's home: the document root and the directories around it, a
// placeholder start page for an empty root, and the suEXEC wrapper of sites that run PHP through
// CGI. Everything is safe to repeat (missing parts are created, owners and modes reset, nothing
// removed), and no operation inside a home follows a symbolic link: the account owns its home
// and could otherwise point root's writes and ownership changes anywhere on the host.
//
//   TRY(site::ProvisionSiteDir(s, jobLog, cfg->Web.PHP.Defaults));
//   if (!isAdmin && !site::PathWithin(home, root)) return base::Err("...");

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/model/site.h"

namespace panel::site {

// Whether path lies inside base (or is base), lexically and after resolving symbolic links; a
// path that does not exist yet is judged by its nearest existing parent. "/home/bob2" is not
// inside "/home/bob".
bool PathWithin(std::string_view base, std::string_view path);

// Creates the site's directories (see the file comment), the CGI wrapper when the site needs
// one, and the placeholder page in an empty document root. Only a document root inside the
// owner's home is made and handed to the owner; one outside it must be a directory already
// and is left as it is (owner, mode and content). Fails when the owner is not a system user
// or the document root cannot be made (or, outside the home, is missing); other problems are
// lines in log.
base::Result<void> ProvisionSiteDir(const model::Site& s, base::Writer& log,
                                    const model::PHPSettings& defaults);

// Opens the home to the web servers' group only (system::ShareHomeWithWebServer: 0700 becomes
// 0710) and makes <home>/www the owner's with the web servers' group, 0750: nginx and Apache
// reach the document roots, other accounts' shells, cron jobs and PHP reach nothing.
void EnsureHomeTraversable(const std::string& home, int64_t uid, int64_t gid);

// Fails when anything but a directory stands in the path of the document root root below
// home: a symbolic link (the account may point its root at another account's home), a file, or
// a directory the owner itself cannot pass. The walk is made with the owner's filesystem ids
// from the home, one component at a time without following links; a part not made yet passes.
// A root outside the home (an administrator's) fails only on a link that root does not own.
base::Result<void> CheckRootPath(const std::string& home, const std::string& root, int64_t uid,
                                 int64_t gid);

// Leaves the web servers' group nothing of the home but its web tree: the home is shared with
// them as EnsureHomeTraversable does, and every entry at the top of the home whose name is not
// in webTops (the first component below the home of each document root, "www" and the CGI
// wrappers' "configs" always among them) loses the bits of "other", the only ones by which the
// web servers (the one group besides the owner's that passes the home) could read it. Done
// with the owner's filesystem ids; links are left alone. Homes made before this rule keep
// working: what the sites serve stays reachable.
void ConfineHomeToWebTree(const std::string& home, int64_t uid, int64_t gid,
                          const std::vector<std::string>& webTops);

// The first component below home of a document root inside it ("www" for <home>/www/shop);
// empty for a root outside the home and for the home itself.
std::string WebTopOf(const std::string& home, const std::string& root);

// The directory of the CGI wrappers and a site's wrapper in it; the Apache virtual host points
// its CGI action here.
std::string CGIWrapperDir(std::string_view home);
std::string CGIWrapperPath(std::string_view home, std::string_view id);

// Writes the wrapper of a PHP CGI site ("!! cgi wrapper: ..." into log on failure); other sites
// get none.
void ProvisionCGIWrapper(const model::Site& s, const std::string& home, int64_t uid, int64_t gid,
                         base::Writer& log, const model::PHPSettings& defaults);
// Writes <home>/configs/php/cgi/php-cgi-<id>; "PHP <series> is not installed" when no build
// serves the version.
base::Result<void> WriteCGIWrapper(const std::string& home, int64_t uid, int64_t gid,
                                   std::string_view id, std::string_view version,
                                   const model::PHPSettings& effective);
// The " -d key=\"value\"" flags of the settings, in the order of PHPSettings::Directives.
std::string CGIPHPFlags(const model::PHPSettings& effective);
// The English start page of a new site.
std::string PlaceholderPage(std::string_view domain);

}  // namespace panel::site
