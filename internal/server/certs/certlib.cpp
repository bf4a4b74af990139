/*
 * Turns certificate entries into the rows and groups that templates show. certRow reads an entry's
 * file through a CertCache and derives names, dates and labels; the caller collects the rows in a
 * group and then calls fillActive, which copies the active row's facts up. The ToValue functions
 * come last and convert view, groups and rows into nested template maps, whose keys are the names
 * the templates look up.
 */
#include "internal/server/certs/certlib.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/certs/label.h"
#include "internal/httpd/mux.h"

namespace panel::server {
namespace {}  // namespace

tmpl::List stringList(const std::vector<std::string>& v) { return tmpl::List(v.begin(), v.end()); }

void certNotFound(httpd::ResponseWriter& w) { httpd::Error(w, "404 page not found", 404); }

tmpl::Value ToValue(const CertLibRow& r) {
  return tmpl::Map{{"CertID", r.CertID},
                   {"Type", r.Type},
                   {"Label", r.Label},
                   {"Hostnames", stringList(r.Hostnames)},
                   {"From", r.From},
                   {"To", r.To},
                   {"Expired", r.Expired},
                   {"Active", r.Active},
                   {"IsCSR", r.IsCSR},
                   {"Wildcard", r.Wildcard},
                   {"HasKey", r.HasKey},
                   {"HasChain", r.HasChain},
                   {"HasCSR", r.HasCSR},
                   {"DropLabel", r.DropLabel},
                   {"MailEligible", r.MailEligible},
                   {"MailReason", r.MailReason}};
}

// Rows and reusable certificates are built as lists first and then moved into the map.
tmpl::Value ToValue(const SiteCertGroup& g) {
  tmpl::List certs;
  for (const CertLibRow& r : g.Certs) certs.push_back(ToValue(r));
  tmpl::List reusable;
  for (const certs::ReuseRow& r : g.Reusable) {
    reusable.emplace_back(tmpl::Map{{"SourceID", r.SourceID},
                                    {"SourceDomain", r.SourceDomain},
                                    {"CertID", r.CertID},
                                    {"Label", r.Label},
                                    {"Subject", r.Subject},
                                    {"Expires", r.Expires},
                                    {"Wildcard", r.Wildcard}});
  }
  // What the overview's filter box matches: owner, domain and the active host names.
  std::string filter = g.Owner + " " + g.SiteDomain;
  for (const std::string& h : g.ActiveHosts) filter += " " + h;
  return tmpl::Map{{"Reusable", std::move(reusable)},
                   {"Filter", base::ToLower(filter)},
                   {"SiteID", g.SiteID},
                   {"SiteDomain", g.SiteDomain},
                   {"Owner", g.Owner},
                   {"Aliases", stringList(g.Aliases)},
                   {"Desc", g.Desc},
                   {"Stub", g.Stub},
                   {"WildcardOK", g.WildcardOK},
                   {"SSLOn", g.SSLOn},
                   {"Certs", std::move(certs)},
                   {"ActiveType", g.ActiveType},
                   {"ActiveLabel", g.ActiveLabel},
                   {"ActiveHosts", stringList(g.ActiveHosts)},
                   {"ActiveFrom", g.ActiveFrom},
                   {"ActiveTo", g.ActiveTo},
                   {"ActiveExpired", g.ActiveExpired},
                   {"ActiveWild", g.ActiveWild}};
}

tmpl::Value ToValue(const CertLibView& v) {
  tmpl::List sites;
  for (const SiteCertGroup& g : v.Sites) sites.push_back(ToValue(g));
  return tmpl::Map{{"IsAdmin", v.IsAdmin}, {"Users", stringList(v.Users)},
                   {"User", v.User},       {"Sites", std::move(sites)},
                   {"JobID", v.JobID},     {"JobTitle", v.JobTitle}};
}

// An empty reader, the default argument, is replaced by a plain file read, so info can call read
// without a test.
CertCache::CertCache(Reader r) : read(std::move(r)) {
  if (!read) read = [](const std::string& path) { return base::ReadFile(path); };
}

// The reference points into the map, whose nodes stay in place when others are added, so it is
// valid as long as the cache is.
const std::optional<tlsutil::Info>& CertCache::info(const std::string& path) {
  if (auto it = seen.find(path); it != seen.end()) return it->second;
  std::optional<tlsutil::Info> got;
  if (!path.empty()) {
    if (auto text = read(path)) {
      if (auto parsed = tlsutil::CertInfo(*text)) got = std::move(*parsed);
    }
  }
  // Failures are stored as well: an empty, unreadable or unparsable path yields nothing and is not
  // tried again by this cache.
  return seen.emplace(path, std::move(got)).first->second;
}

std::string ymd(const base::Time& t) { return t.UTC().Date(); }

// Leaves MailEligible and MailReason at their defaults; a caller that shows them sets them
// afterwards.
CertLibRow certRow(const i18n::Catalog& T, CertCache& cache, const model::SiteCert& e, bool active,
                   std::string_view host) {
  CertLibRow row;
  row.CertID = e.ID;
  row.Type = e.Type;
  row.Active = active;
  row.IsCSR = e.Type == "csr";
  row.HasKey = !e.KeyFile.empty();
  row.HasChain = !e.ChainFile.empty();
  row.HasCSR = !e.CSRFile.empty();
  // Without a readable certificate, as for a bare signing request, the dates stay empty and
  // Expired stays false.
  if (const auto& info = cache.info(e.CertFile)) {
    row.Hostnames = info->DNSNames;
    // Decided from the DNS names alone, before the common name or the host stands in for an empty
    // list.
    row.Wildcard = std::any_of(row.Hostnames.begin(), row.Hostnames.end(),
                               [](const std::string& n) { return n.starts_with("*."); });
    if (row.Hostnames.empty() && !info->CommonName.empty())
      row.Hostnames.push_back(info->CommonName);
    // A certificate without a start date leaves From empty, which also keeps both dates out of
    // DropLabel below.
    if (!info->NotBefore.IsZero()) row.From = ymd(info->NotBefore);
    row.To = ymd(info->NotAfter);
    row.Expired = info->NotAfter < base::Time::Now();
  }
  // Last resort, so that a row has a name to show even when the file gives none.
  if (row.Hostnames.empty() && !host.empty()) row.Hostnames.emplace_back(host);
  // This fixed label is the one the overview gives to a certificate from before the list; it
  // serves as a marker and is translated here.
  std::string label = e.Label == "Existing certificate" ? T.T("cert.existing") : e.Label;
  row.Label = certs::displayCertLabel(label, row.Wildcard);
  std::string type = e.Type;
  // The parameter is unsigned char because toupper is undefined for negative values other than
  // EOF.
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Host "a.test", type "custom", a wildcard and a validity from 2024-01-02 to 2025-01-02 give
  // "a.test-CUSTOM-WC-2024-01-02-2025-01-02".
  std::vector<std::string> parts{std::string(host), type};
  if (row.Wildcard) parts.emplace_back("WC");
  if (!row.From.empty()) {
    parts.push_back(row.From);
    parts.push_back(row.To);
  }
  row.DropLabel = fmt::format("{}", fmt::join(parts, "-"));
  return row;
}

// The first active row wins. Call it after the last row has been added, since the facts are copies
// and do not follow later changes.
void fillActive(SiteCertGroup& g) {
  for (const CertLibRow& r : g.Certs) {
    if (!r.Active) continue;
    g.ActiveType = r.Type;
    g.ActiveLabel = r.Label;
    g.ActiveHosts = r.Hostnames;
    g.ActiveFrom = r.From;
    g.ActiveTo = r.To;
    g.ActiveExpired = r.Expired;
    g.ActiveWild = r.Wildcard;
    return;
  }
  // Reached only when no row is active; it wipes what an earlier call may have left.
  g.ActiveType = g.ActiveLabel = g.ActiveFrom = g.ActiveTo = "";
  g.ActiveHosts.clear();
  g.ActiveExpired = g.ActiveWild = false;
}

}  // namespace panel::server
