#pragma once
// The SSH page (section "ssh", "/app/ssh"), for administrators: how sshd runs and where it
// listens, every option of the catalogue with the port, the address binding and the algorithm
// lists, applied through the guarded change that rolls back unless confirmed within 120
// seconds; and the "Root access" card with the root password and root's authorized keys.
//
//   SSHPage ssh({.cfg = cfg, .kit = kit, .guard = *sshGuard, .checkPassword = check});
//   section("ssh", page(sshPage, &SSHPage::handleSSH));

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/server/page_kit.h"
#include "internal/sshd/guard.h"
#include "internal/sshd/keys.h"
#include "internal/sshd/probes.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::server {

struct SSHChoiceView {
  std::string Value, Label;
};
struct SSHOptRow {
  std::string Key, Label, Explain, Kind, Unit, Recommend, Default, Current;
  std::vector<SSHChoiceView> Choices;
  int64_t Min = 0, Max = 0;
  bool Danger = false;
};
struct SSHGroupView {
  std::string Key, Title, Blurb;
  std::vector<SSHOptRow> Opts;
};
struct SSHPresetView {
  std::string Key, Title, Blurb;
  std::map<std::string, std::string> Values;
};
struct SSHCryptoPresetView {
  std::string Key, Title, Blurb, Ciphers, MACs, Kex;
};

// The body of the template "ssh".
struct SSHView {
  bool Installed = false, SocketActivated = false;
  std::string SocketUnit, ServiceUnit;
  std::vector<int> Ports;
  int64_t Port = 22;
  std::string Hostname, ConnectCmd;
  std::vector<SSHGroupView> Groups;
  std::vector<SSHPresetView> Presets;
  std::vector<SSHCryptoPresetView> CryptoPresets;
  std::string CurCiphers, CurMACs, CurKex;
  std::map<std::string, std::string> CurrentValues;
  std::string ManagedRaw;
  bool HasManaged = false;
  int64_t PendingSecs = 0;
  bool FirewallOn = false;
  std::string SSHBind;
  std::vector<std::string> ServerIP4s;
  std::vector<sshd::SSHKeyRow> RootKeys;
  std::string RootLoginMode;
  std::string Flash, Err;
  std::string Pubkey;  // a refused new key, kept in the add form
  // The port field's text: the port, or what a refused apply posted.
  std::string PortField;
  bool KeepOldPort = false;
};
tmpl::Value ToValue(const SSHView& v);

struct SSHPageDeps {
  config::Store& cfg;
  PageKit& kit;
  sshd::Guard& guard;
  sshd::Runner run = sshd::hostRunner();
  std::function<std::vector<std::string>()> serverIPs = system::ServerIPs;
  // The check of root's current password before it is changed (a counted guess).
  AdminPasswordCheck checkPassword{};
  std::function<base::Result<void>(std::string_view user, std::string_view password)> setPassword;
  std::string rootKeys = "/root/.ssh/authorized_keys";
};

class SSHPage {
 public:
  explicit SSHPage(SSHPageDeps deps) : deps(std::move(deps)) {}

  void handleSSH(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);

  using Translate = std::function<std::string(std::string_view key)>;
  // The action of the apply, confirm and revert forms: (flash, error).
  std::pair<std::string, std::string> sshPost(const web::Page& page, httpd::Request& r);
  std::pair<std::string, std::string> sshRootAccessPost(const web::Page& page, httpd::Request& r);
  SSHView buildSSHView(const Translate& t, std::string flash, std::string err);
  // The root password change: one message for every outcome.
  std::string saveRootPassword(httpd::Request& r, const std::string& actingUser);

 private:
  SSHPageDeps deps;
};

}  // namespace panel::server
