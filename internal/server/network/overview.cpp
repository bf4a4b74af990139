// The Reachability tab's read-only overview: where each installed service listens, with a link
// to the page that sets it.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/server/network/network_page.h"

namespace panel::server {
namespace {

// Builds the table rows in a fixed order, each a map of service name, listening text and link. The
// SSH and panel rows are added on every call; the others depend on the gathered facts, the
// configuration or a callback in deps.ops. Addresses from the network settings pass through one
// shared labelling step, while the panel, DNS, webmail and web rows compose their own text.
tmpl::Map svcRow(std::string service, std::string listens, std::string link) {
  return tmpl::Map{
      {"Service", std::move(service)}, {"Listens", std::move(listens)}, {"Link", std::move(link)}};
}

}  // namespace

tmpl::List NetworkPage::serviceBindOverview(const i18n::Catalog& lang, const config::Config& cfg,
                                            const netcfg::BindFacts& facts) {
  const config::NetworkConfig& n = cfg.Network;
  auto label = [&](std::string_view bind) { return netcfg::bindLabel(bind, cfg, lang); };
  tmpl::List rows;
  if (facts.mailInstalled)
    rows.push_back(
        svcRow(lang.T("net.svc_mail"), label(n.MailBind), "/app/mailserver?tab=settings"));
  if (cfg.FTP.Installed)
    rows.push_back(svcRow(lang.T("net.svc_ftp"), label(n.FTPBind), "/app/ftpserver"));
  std::string ssh = label(n.SSHBind);
  // Ports 22 and 2222 append " : 22, 2222"; with no ports the label stands alone.
  if (!facts.sshPorts.empty()) ssh += fmt::format(" : {}", fmt::join(facts.sshPorts, ", "));
  rows.push_back(svcRow(lang.T("net.svc_ssh"), ssh, "/app/ssh"));
  std::vector<std::string> off;
  // Blank entries are dropped, so a list holding nothing else still reads as bound everywhere.
  for (const std::string& ip : n.PanelOffIPs)
    if (std::string_view t = base::TrimSpace(ip); !t.empty()) off.emplace_back(t);
  std::string panel =
      off.empty() ? lang.T("net.bind_all")
                  : lang.T("net.bind_all_except", {"ips", fmt::format("{}", fmt::join(off, ", "))});
  rows.push_back(svcRow(lang.T("net.svc_panel"), panel + " : " + facts.panelPort, ""));
  // An unset callback counts as no answer, and either way the row is left out.
  if (auto dns = deps.ops.dnsListen ? deps.ops.dnsListen(facts.serverIPv4s) : std::nullopt)
    rows.push_back(
        svcRow(lang.T("net.svc_dns"), fmt::format("{}", fmt::join(*dns, ", ")), "/app/dnssys"));
  // A port of 0 or below is shown as 8091.
  if (cfg.Webmail.Enabled)
    rows.push_back(
        svcRow(lang.T("net.svc_webmail"),
               fmt::format("127.0.0.1:{} {}", cfg.Webmail.Port > 0 ? cfg.Webmail.Port : 8091,
                           lang.T("net.bind_loopback")),
               "/app/mailserver?tab=webmail"));
  // The callback is tested before the call, as it may be unset.
  if (deps.ops.webInstalled && deps.ops.webInstalled())
    rows.push_back(svcRow(lang.T("net.svc_web"), lang.T("net.bind_per_site"), "/app/sites"));
  return rows;
}

}  // namespace panel::server
