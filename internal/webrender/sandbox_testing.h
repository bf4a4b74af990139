#pragma once
// Test support for the web renderer: a private mount namespace in which /etc and /var are
// throw-away overlays over the host's own trees (so the stock nginx, Apache and HAProxy files
// are there to test against, and whatever the test writes vanishes with it) and /run is an
// empty tmpfs; plus a self-signed certificate and small site records.

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "internal/model/site.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::webrender::testing {

using system::testing::FailChild;
using system::testing::ReadText;
using system::testing::TempDir;
using system::testing::WriteFile;

inline void overlay(const std::string& scratch, const std::string& dir, const std::string& name) {
  std::string upper = scratch + "/" + name + "-upper";
  std::string work = scratch + "/" + name + "-work";
  ::mkdir(upper.c_str(), 0755);
  ::mkdir(work.c_str(), 0755);
  std::string opts = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) != 0) FailChild(dir.c_str());
}

// Runs body in a child inside a private mount namespace (and, with net, a network namespace
// with loopback up) over throw-away copies of /etc and /var and an empty /run and /home.
inline void InWebSandbox(const std::function<void()>& body, bool net = false) {
  TempDir scratch("webrender-test");
  system::testing::InPrivateNamespaces(
      [&] {
        system::testing::MountTmpfs(scratch.path());
        overlay(scratch.path(), "/etc", "etc");
        overlay(scratch.path(), "/var", "var");
        system::testing::MountTmpfs("/run");
        system::testing::MountTmpfs("/home");  // the applies set modes in the owners' homes
        ::mkdir("/run/lock", 01777);           // "/var/lock" points here
        body();
      },
      net);
}

// Where tests keep the certificate and key of their TLS sites.
inline const std::string kCert = "/etc/ssl/panel-test/site.crt";
inline const std::string kKey = "/etc/ssl/panel-test/site.key";

// Writes a self-signed certificate and key for CN "test" to cert and key.
inline void SelfSigned(const std::string& cert, const std::string& key) {
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=test -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) FailChild("openssl");
}

// A PHP site of owner "alice" at domain with its document root and logs in the panel's trees.
inline model::Site PHPSite(const std::string& domain, const std::string& owner = "alice") {
  model::Site s;
  s.ID = domain;
  s.Owner = owner;
  s.Domain = domain;
  s.Enabled = true;
  s.Root = "/var/www/test/" + domain;
  s.Index = {"index.php", "index.html"};
  s.Backend.Type = "php-fpm";
  s.Backend.PHPVersion = "8.2";
  s.Logs.Access = system::AccountLogDir(owner) + "/" + domain + "-access.log";
  s.Logs.Error = system::AccountLogDir(owner) + "/" + domain + "-error.log";
  return s;
}

}  // namespace panel::webrender::testing
