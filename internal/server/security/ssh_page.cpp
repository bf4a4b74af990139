/*
 * Serves the SSH settings page and carries out its forms. A GET builds an SSHView from live probes
 * of the host, the panel configuration and the option catalogue, turns it into template values and
 * renders it. A POST first goes through sshPost, which answers with a (flash, error) pair: an
 * empty error redirects back to the page with the flash in the URL, while an error renders the
 * page again in the same response. In that second case the view is rebuilt from the host and the
 * posted values are then laid over it, so the overlay has to come after buildSSHView.
 */
#include "internal/server/security/ssh_page.h"

#include "internal/auth/pam.h"
#include "internal/auth/root_password.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/server/security/shell_page.h"
#include "internal/sshd/options.h"

namespace panel::server {
namespace {

tmpl::Map stringMap(const std::map<std::string, std::string>& m) {
  tmpl::Map out;
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// The separator is added only once the text has something in it, so {22, 2222} gives "22, 2222",
// {22} gives "22" and an empty list gives an empty string.
std::string joinPorts(const std::vector<int>& ports) {
  std::string out;
  for (int p : ports) out += (out.empty() ? "" : ", ") + std::to_string(p);
  return out;
}

// The lower-case key ties everything together: it looks up the value in eff, names the row, and
// builds the translation keys. For "maxauthtries" the label comes from
// "ssh2.opt_maxauthtries_label", so an option added to the catalogue needs its texts under these
// names.
SSHOptRow sshOptRow(const SSHPage::Translate& t, const std::map<std::string, std::string>& eff,
                    const sshd::Option& o) {
  std::string lk = o.LowerKey();
  SSHOptRow row{.Key = lk,
                .Label = t("ssh2.opt_" + lk + "_label"),
                .Explain = t("ssh2.opt_" + lk + "_explain"),
                .Kind = std::string(sshd::Word(o.Kind)),
                .Unit = o.Unit,
                .Recommend = o.Recommend,
                .Default = o.Default,
                .Current = "",
                .Choices = {},
                .Min = o.Min,
                .Max = o.Max,
                .Danger = o.Danger};
  // A setting missing from eff leaves Current empty, which is the case for every row when sshd -T
  // could not be read. CanonValue folds aliases into the catalogue's spelling, so that
  // "without-password" selects the choice "prohibit-password".
  if (auto it = eff.find(lk); it != eff.end()) row.Current = sshd::CanonValue(o.Key, it->second);
  for (const sshd::Choice& c : o.Choices)
    row.Choices.push_back({c.Value, t("ssh2.ch_" + lk + "_" + c.Value)});
  return row;
}

// Returns the groups and fills current in the same pass, so that both hold the same values under
// the same lower-case keys. handleSSH relies on this when it copies posted values from the map
// back into the rows.
std::vector<SSHGroupView> sshBuildGroups(const SSHPage::Translate& t,
                                         const std::map<std::string, std::string>& eff,
                                         std::map<std::string, std::string>& current) {
  std::vector<SSHGroupView> groups;
  for (const sshd::Group& g : sshd::Groups()) {
    SSHGroupView gv{.Key = g.Key,
                    .Title = t("ssh2.grp_" + g.Key + "_title"),
                    .Blurb = t("ssh2.grp_" + g.Key + "_blurb"),
                    .Opts = {}};
    // The whole catalogue is scanned for each group, which keeps the options of a group in
    // catalogue order.
    for (const sshd::Option& o : sshd::Options()) {
      // The binding select stands in for ListenAddress.
      if (o.Group != g.Key || o.Key == "ListenAddress") continue;
      gv.Opts.push_back(sshOptRow(t, eff, o));
      // The row was moved into gv.Opts above, so it is read back from there.
      current[gv.Opts.back().Key] = gv.Opts.back().Current;
    }
    groups.push_back(std::move(gv));
  }
  return groups;
}

tmpl::Value ToValue(const SSHOptRow& o) {
  tmpl::List choices;
  for (const SSHChoiceView& c : o.Choices)
    choices.push_back(tmpl::Map{{"Value", c.Value}, {"Label", c.Label}});
  return tmpl::Map{{"Key", o.Key},         {"Label", o.Label},     {"Explain", o.Explain},
                   {"Kind", o.Kind},       {"Unit", o.Unit},       {"Recommend", o.Recommend},
                   {"Default", o.Default}, {"Current", o.Current}, {"Choices", std::move(choices)},
                   {"Min", o.Min},         {"Max", o.Max},         {"Danger", o.Danger}};
}

}  // namespace

// The template sees only what is listed here, under these names: a field added to SSHView stays
// invisible to it until it gets an entry in this map.
tmpl::Value ToValue(const SSHView& v) {
  tmpl::List groups, presets, crypto, keys;
  for (const SSHGroupView& g : v.Groups) {
    tmpl::List opts;
    for (const SSHOptRow& o : g.Opts) opts.push_back(ToValue(o));
    groups.push_back(tmpl::Map{
        {"Key", g.Key}, {"Title", g.Title}, {"Blurb", g.Blurb}, {"Opts", std::move(opts)}});
  }
  for (const SSHPresetView& p : v.Presets)
    presets.push_back(tmpl::Map{
        {"Key", p.Key}, {"Title", p.Title}, {"Blurb", p.Blurb}, {"Values", stringMap(p.Values)}});
  for (const SSHCryptoPresetView& c : v.CryptoPresets)
    crypto.push_back(tmpl::Map{{"Key", c.Key},
                               {"Title", c.Title},
                               {"Blurb", c.Blurb},
                               {"Ciphers", c.Ciphers},
                               {"MACs", c.MACs},
                               {"Kex", c.Kex}});
  for (const sshd::SSHKeyRow& k : v.RootKeys) keys.push_back(ToValue(k));
  tmpl::List ports;
  // The view's other numbers are int64_t already; the cast gives the ports the same integer type.
  for (int p : v.Ports) ports.push_back(static_cast<int64_t>(p));
  return tmpl::Map{{"Installed", v.Installed},
                   {"SocketActivated", v.SocketActivated},
                   {"SocketUnit", v.SocketUnit},
                   {"ServiceUnit", v.ServiceUnit},
                   {"Ports", std::move(ports)},
                   {"PortsText", joinPorts(v.Ports)},
                   {"Port", v.Port},
                   {"PortField", v.PortField},
                   {"KeepOldPort", v.KeepOldPort},
                   {"Hostname", v.Hostname},
                   {"ConnectCmd", v.ConnectCmd},
                   {"Groups", std::move(groups)},
                   {"Presets", std::move(presets)},
                   {"CryptoPresets", std::move(crypto)},
                   {"CurCiphers", v.CurCiphers},
                   {"CurMACs", v.CurMACs},
                   {"CurKex", v.CurKex},
                   {"CurrentValues", stringMap(v.CurrentValues)},
                   {"ManagedRaw", v.ManagedRaw},
                   {"HasManaged", v.HasManaged},
                   {"PendingSecs", v.PendingSecs},
                   {"FirewallOn", v.FirewallOn},
                   {"SSHBind", v.SSHBind},
                   {"ServerIP4s", tmpl::List(v.ServerIP4s.begin(), v.ServerIP4s.end())},
                   {"RootKeys", std::move(keys)},
                   {"RootLoginMode", v.RootLoginMode},
                   {"Flash", v.Flash},
                   {"Err", v.Err},
                   {"Pubkey", v.Pubkey}};
}

void SSHPage::handleSSH(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  // This comes before the method is looked at, so it guards the forms as well as the display.
  if (!page.IsAdmin) return httpd::Error(w, "forbidden", 403);
  auto cat = i18n::For(page.Lang);
  Translate t = [cat](std::string_view key) { return cat->T(key); };
  if (r.Method == "POST") {
    // Success is judged by the empty error alone. The flash may be empty too, as it is for an
    // unknown form, and the answer is still a redirect.
    auto [flash, err] = sshPost(page, r);
    if (err.empty()) {
      // A 303 makes the browser fetch the page with GET, so reloading it afterwards does not send
      // the form again.
      return httpd::Redirect(w, r, "/app/ssh?flash=" + httpd::QueryEscape(flash), 303);
    }
    // Passing the refusal in as err also keeps buildSSHView from putting its own note about sshd
    // -T in that place.
    SSHView v = buildSSHView(t, "", err);
    if (r.PostFormValue("action") == "apply") {
      // The refused form keeps what the administrator typed.
      for (const sshd::Option& o : sshd::Options())
        v.CurrentValues[o.LowerKey()] = r.PostFormValue(o.LowerKey());
      // The rows carry their own copies of the values, so they must be updated as well, after the
      // loop above has filled the map. o.Key is already lower-case and matches the map's keys.
      for (SSHGroupView& g : v.Groups)
        for (SSHOptRow& o : g.Opts) o.Current = v.CurrentValues[o.Key];
      v.CurCiphers = r.PostFormValue("ciphers");
      v.CurMACs = r.PostFormValue("macs");
      v.CurKex = r.PostFormValue("kexalgorithms");
      v.SSHBind = std::string(base::TrimSpace(r.PostFormValue("ssh_bind")));
      v.PortField = std::string(base::TrimSpace(r.PostFormValue("port")));
      // Browsers leave an unticked checkbox out of the form, so an empty value means off and any
      // other text means on.
      v.KeepOldPort = !r.PostFormValue("keep_old_port").empty();
    }
    if (r.PostFormValue("form") == "ssh-add") v.Pubkey = r.PostFormValue("pubkey");
    page.Body = ToValue(v);
    return deps.kit.render(w, "ssh", page);
  }
  // The flash is the text a redirect left in the URL; one made only of spaces becomes empty.
  SSHView v = buildSSHView(t, std::string(base::TrimSpace(r.URL.Query().Get("flash"))), "");
  page.Body = ToValue(v);
  deps.kit.render(w, "ssh", page);
}

// Handles the forms that carry a known "action" and hands the rest to sshRootAccessPost, which
// tells them apart by "form". An error goes in the second slot with the first left empty, since
// handleSSH looks at the second to decide between a redirect and a new rendering.
std::pair<std::string, std::string> SSHPage::sshPost(const web::Page& page, httpd::Request& r) {
  auto cat = i18n::For(page.Lang);
  std::string action = r.PostFormValue("action");
  if (action == "apply") {
    // The guard reads the fields through this lookup by name and needs no knowledge of the
    // request. It returns the reason for a refusal, or an empty string when the change was
    // applied.
    std::string msg =
        deps.guard.sshApply([&r](std::string_view name) { return r.PostFormValue(name); });
    if (!msg.empty()) return {"", msg};
    // The "120" only fills the placeholder in the message, so it has to agree with the time after
    // which the guard rolls back.
    return {cat->T("ssh2.flash_applied", {"secs", "120"}), ""};
  }
  if (action == "confirm") {
    if (!deps.guard.sshConfirm()) return {"", cat->T("ssh2.flash_nothing_pending")};
    return {cat->T("ssh2.flash_confirmed"), ""};
  }
  if (action == "revert") {
    deps.guard.sshRevert("rolled back by the administrator");
    return {cat->T("ssh2.flash_reverted"), ""};
  }
  return sshRootAccessPost(page, r);
}

std::pair<std::string, std::string> SSHPage::sshRootAccessPost(const web::Page& page,
                                                               httpd::Request& r) {
  auto cat = i18n::For(page.Lang);
  std::string form = r.PostFormValue("form");
  // A refused password is returned as a flash too, not as an error. The answer is therefore a
  // redirect in each case, and the posted passwords are not rendered again.
  if (form == "password") return {saveRootPassword(r, page.User), ""};
  base::Result<void> done;
  std::string flash;
  if (form == "ssh-add") {
    done = sshd::addSSHKey(deps.rootKeys, 0, 0, r.PostFormValue("pubkey"));
    // The flash is prepared before the outcome is known; it is dropped below if done holds an
    // error.
    flash = cat->T("ssh2.flash_key_added");
  } else if (form == "ssh-edit") {
    done = sshd::editSSHKey(deps.rootKeys, 0, 0, r.PostFormValue("id"), r.PostFormValue("pubkey"));
    flash = cat->T("ssh2.flash_key_updated");
  } else if (form == "ssh-delete") {
    done = sshd::deleteSSHKey(deps.rootKeys, 0, 0, r.PostFormValue("id"));
    flash = cat->T("ssh2.flash_key_removed");
  } else {
    // With both slots empty the caller redirects to the page with an empty flash.
    return {"", ""};
  }
  if (!done) return {"", done.error().message()};
  return {flash, ""};
}

std::string SSHPage::saveRootPassword(httpd::Request& r, const std::string& actingUser) {
  std::string current = r.PostFormValue("current"), next = r.PostFormValue("new"),
              confirm = r.PostFormValue("confirm");
  // The current password is checked for "root", whatever account is acting; actingUser is passed
  // on separately. If no checkPassword was supplied the callback answers false, so the current
  // password counts as wrong.
  return auth::changeRootPassword(
      {.current = current, .next = next, .confirm = confirm},
      [&](std::string_view pw) { return deps.checkPassword && deps.checkPassword(r, "root", pw).Right; },
      deps.setPassword, actingUser);
}

// Asks the host afresh on each call, so after a POST the view shows the state the action left
// behind. A failing sshd -T does not stop it: the settings stay empty and the page still renders.
SSHView SSHPage::buildSSHView(const Translate& t, std::string flash, std::string err) {
  SSHView v;
  v.Flash = std::move(flash);
  v.Err = std::move(err);
  sshd::Mode mode = sshd::sshDetectMode(deps.run);
  v.Installed = mode.installed;
  v.SocketActivated = mode.socketActivated;
  v.SocketUnit = mode.socketUnit;
  v.ServiceUnit = mode.serviceUnit;
  std::map<std::string, std::string> eff;
  if (auto e = sshd::sshEffective(deps.run)) {
    eff = std::move(*e);
  } else if (v.Err.empty()) {
    v.Err = t("ssh2.err_read_live") + ": " + e.error().message();
  }
  v.Ports = sshd::sshRealPorts(deps.run);
  // The first port found stands for the server in the connect command and the port field: {2222,
  // 22} gives "ssh -p 2222 root@...". With no port found it falls back to 22.
  v.Port = v.Ports.empty() ? 22 : v.Ports.front();
  auto c = deps.cfg.Get();
  v.Hostname = c->Panel.Hostname.empty() ? c->Panel.MainIP : c->Panel.Hostname;
  v.ConnectCmd = "ssh -p " + std::to_string(v.Port) + " root@" + v.Hostname;
  v.PortField = std::to_string(v.Port);
  // A drop-in that cannot be read leaves ManagedRaw empty, and one holding only whitespace counts
  // as not managed.
  if (auto raw = base::ReadFile(sshd::kDropIn)) v.ManagedRaw = *raw;
  v.HasManaged = !base::TrimSpace(v.ManagedRaw).empty();
  v.FirewallOn = c->Firewall.Filters();
  v.SSHBind = c->Network.SSHBind;
  v.ServerIP4s = deps.serverIPs();
  // Indexing gives an empty string for a setting sshd did not report; it also inserts that entry,
  // so eff cannot be const.
  v.CurCiphers = eff["ciphers"];
  v.CurMACs = eff["macs"];
  v.CurKex = eff["kexalgorithms"];
  v.Groups = sshBuildGroups(t, eff, v.CurrentValues);
  for (const sshd::Preset& p : sshd::Presets())
    v.Presets.push_back({p.Key, t("ssh2.preset_" + p.Key + "_title"),
                         t("ssh2.preset_" + p.Key + "_blurb"), p.Values});
  for (const sshd::CryptoPreset& p : sshd::CryptoPresets())
    v.CryptoPresets.push_back({p.Key, t("ssh2.crypto_" + p.Key + "_title"),
                               t("ssh2.crypto_" + p.Key + "_blurb"), p.Ciphers, p.MACs, p.Kex});
  v.PendingSecs = deps.guard.sshPendingSecs();
  v.RootKeys = sshd::listSSHKeys(deps.rootKeys);
  // The mode stays empty when sshd did not report it, which keeps "unknown" apart from a real
  // value.
  if (auto it = eff.find("permitrootlogin"); it != eff.end())
    v.RootLoginMode = sshd::CanonValue("PermitRootLogin", it->second);
  return v;
}

}  // namespace panel::server
