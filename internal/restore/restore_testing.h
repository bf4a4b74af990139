#pragma once
// Test support of the restore package: a live panel root with its stores and managers, and
// account archives laid out as the archive writer lays them (manifest with digests, records
// under state/, the home as home.tar.gz), written with the archive container's own writer.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/account/account.h"
#include "internal/backup/account.h"
#include "internal/backup/archive_testing.h"
#include "internal/backup/manifest.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/codec/codec.h"
#include "internal/config/config.h"
#include "internal/model/mail.h"
#include "internal/model/site.h"
#include "internal/plan/plan.h"
#include "internal/restore/restore.h"
#include "internal/state/state.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::restore::testing {

using system::testing::ReadText;
using system::testing::TempDir;
using system::testing::WriteFile;

// A record as the state store writes it, at dir/state/<kind>/<name>.toml.
template <class T>
void putRecord(const std::string& dir, std::string_view kind, std::string_view name, const T& rec) {
  WriteFile(dir + "/state/" + std::string(kind) + "/" + std::string(name) + ".toml",
            codec::EncodeTOML(rec), 0600);
}

// A site record of the domain for owner, named by id.
inline model::Site siteRecord(std::string id, std::string domain, std::string owner) {
  model::Site s;
  s.ID = std::move(id);
  s.Domain = std::move(domain);
  s.Owner = std::move(owner);
  return s;
}

// A mail domain record of owner.
inline model::MailDomain mailDomainRecord(std::string domain, std::string owner) {
  model::MailDomain md;
  md.Domain = std::move(domain);
  md.Owner = std::move(owner);
  return md;
}

// The mailbox record of local@domain, of owner.
inline model::Mailbox mailboxRecord(const std::string& local, const std::string& domain,
                                    std::string owner) {
  model::Mailbox m;
  m.Address = local + "@" + domain;
  m.Local = local;
  m.Domain = domain;
  m.Owner = std::move(owner);
  return m;
}

// An account archive being put together in a stage directory.
class ArchiveBuilder {
 public:
  explicit ArchiveBuilder(std::string account) {
    m.Kind = "account";
    m.Account = std::move(account);
    m.Plan = "Default";
    model::Account a;
    a.Username = m.Account;
    a.UID = 3001;
    a.GID = 3001;
    a.Home = "/home/" + m.Account;
    a.Plan = m.Plan;
    record(std::string(account::kKind), m.Account, a);
  }

  template <class T>
  ArchiveBuilder& record(std::string_view kind, std::string_view name, const T& rec) {
    putRecord(stage.str(), kind, name, rec);
    return *this;
  }
  // A member file of the archive (db/..., shadow.hash, dns/...).
  ArchiveBuilder& file(const std::string& rel, std::string_view text, mode_t mode = 0600) {
    WriteFile(stage.str() + "/" + rel, text, mode);
    return *this;
  }
  // The home directory's content; home.tar.gz is written from it by write().
  std::string homeDir() const { return home.str(); }
  void homeFile(const std::string& rel, std::string_view text, mode_t mode = 0640) {
    WriteFile(home.str() + "/" + rel, text, mode);
    withHome = true;
  }
  void useHome() { withHome = true; }
  // Leaves a member's digest out of (or wrong in) the manifest.
  std::map<std::string, std::string> digestOverride;
  bool noDigests = false;
  // Sizes and a member count the manifest claims instead of the stage's; noSizes claims none,
  // as archives written before they were recorded.
  std::map<std::string, int64_t> sizeOverride;
  int64_t entriesOverride = 0;
  bool noSizes = false;
  backup::Manifest m;

  // The archive file: home.tar.gz, digests of every member, manifest, then the outer tar.gz.
  std::string write(const std::string& path) {
    if (withHome) {
      auto r = backup::testing::tarTo(home.str(), stage.str() + "/" + kHomeMember);
      EXPECT_TRUE(r) << r.error().message();
    }
    if (!noDigests) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(stage.str())) {
        if (!e.is_regular_file()) continue;
        std::string rel = std::filesystem::relative(e.path(), stage.str()).string();
        if (rel == backup::kManifestName) continue;
        m.Checksums[rel] = base::HexEncode(base::SHA256(ReadText(e.path())));
      }
    }
    for (const auto& [k, v] : digestOverride) m.Checksums[k] = v;
    if (!noSizes) {
      backup::StageCensus census = backup::stageCensus(stage.str());
      m.Sizes = std::move(census.Sizes);
      m.Entries = entriesOverride > 0 ? entriesOverride : census.Entries;
      for (const auto& [k, v] : sizeOverride) m.Sizes[k] = v;
    }
    auto w = m.Write(stage.str());
    EXPECT_TRUE(w) << w.error().message();
    // The manifest leads, as the archive writer puts it.
    auto r = backup::testing::tarTo(stage.str(), path, nullptr, nullptr, {backup::kManifestName});
    EXPECT_TRUE(r) << r.error().message();
    return path;
  }
  const std::string& stageDir() const { return stage.str(); }

 private:
  TempDir stage{"restore-test"};
  TempDir home{"restore-test"};
  bool withHome = false;
};

// A live panel root: state store, configuration, plans and accounts, with fakes for the
// service manager and the quota tools; user tools are the host's own (use InSandbox).
struct Live {
  TempDir root{"restore-test"};
  system::testing::FakeTools tools;
  std::string oldStandIn = system::ServiceManagerStandIn();
  std::unique_ptr<state::Store> store;
  config::Store cfg;
  std::unique_ptr<plan::Manager> plans;
  std::unique_ptr<account::Manager> accounts;
  Services svc;

  Live() {
    tools.Add("systemctl");
    tools.Add("findmnt", "exit 1");
    tools.Add("setquota");
    system::SetServiceManagerStandIn(tools.path().str());
    store = std::move(*state::Store::Open(root.str()));
    auto c = config::Load(root.str());
    EXPECT_TRUE(c) << c.error().message();
    cfg.Set(*c);
    plans = std::make_unique<plan::Manager>(*store);
    EXPECT_TRUE(plans->EnsureDefault());
    accounts = std::make_unique<account::Manager>(*store, cfg, *plans);
    svc.userExists = [this](const std::string& u) {
      return system::Exists(u) || store->Exists(account::kKind, u);
    };
    svc.stamp = [] { return std::string("20261217-101500"); };
  }
  ~Live() { system::SetServiceManagerStandIn(oldStandIn); }

  Engine engine() {
    return Engine(Deps{*store, cfg, *plans, *accounts, nullptr, nullptr, nullptr, svc});
  }

  template <class T>
  void put(std::string_view kind, std::string_view name, const T& rec) {
    ASSERT_TRUE(state::Save(*store, kind, name, rec));
  }
};

// Runs body in a sandbox whose useradd draws ids from 2100 on and whose scratch area is fresh.
inline void InRestoreSandbox(const std::function<void(const std::string& scratch)>& body) {
  system::testing::InSandbox([&] {
    std::string defs = ReadText("/etc/login.defs");
    defs += "\nUID_MIN 2100\nUID_MAX 2199\nGID_MIN 2100\nGID_MAX 2199\n";
    WriteFile("/etc/login.defs", defs);
    TempDir scratch{"restore-test"};
    ::setenv("TMPDIR", scratch.str().c_str(), 1);
    body(scratch.str());
    ::unsetenv("TMPDIR");
  });
}

// The entries of dir whose names begin with prefix.
inline std::vector<std::string> entriesWithPrefix(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
  return out;
}

}  // namespace panel::restore::testing
