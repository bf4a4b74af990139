#pragma once
// Test support for code that drives apt and dpkg for real: a signed apt repository on disk with
// its own gpg key, and a sandbox in which apt and dpkg change only throw-away copies of the
// host's package state, so that installs, removals and pins never reach the machine.
//
//   system::testing::AptRepo repo("debian");
//   repo.add("tstack-server", "1.0", "", {{"/usr/sbin/tstackd", "#!/bin/sh\n"}});
//   repo.publish("panel-test");
//   system::testing::InAptSandbox([&] { ... apt-get install ... });

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "internal/system/host_sandbox_test.h"

namespace panel::system::testing {

// Runs the shell line; a sandbox's child fails when it does.
inline void RunOrFail(const std::string& line) {
  if (std::system(line.c_str()) != 0) FailChild(line.c_str());
}

// The standard output of a shell line.
inline std::string ReadPipe(const std::string& line) {
  std::string out;
  FILE* p = ::popen(line.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) ::pclose(p);
  return out;
}

// A signed apt repository below a directory of its own: packages in "<root>/pool", suites in
// "<root>/dists", the InRelease signed by a fresh ed25519 key whose public part is
// "<root>/repository.key" (armoured).
struct AptRepo {
  TempDir keys{"apt-repo-keys"};
  TempDir dir{"apt-repo"};
  std::string gnupg = keys / "gnupg";
  std::string base = "file://" + dir.str();
  std::string root;
  std::string fingerprint;

  // sub places the repository below the directory ("" for the directory itself).
  explicit AptRepo(const std::string& sub = "") : root(sub.empty() ? dir.str() : dir / sub) {
    ::chmod(dir.path().c_str(), 0755);
    std::filesystem::create_directories(gnupg);
    ::chmod(gnupg.c_str(), 0700);
    RunOrFail("gpg --batch --homedir " + gnupg +
              " --passphrase '' --quick-gen-key 'Panel Test <test@example.invalid>' ed25519 sign "
              "never 2>/dev/null");
    std::string out =
        ReadPipe("gpg --batch --homedir " + gnupg + " --with-colons --list-keys 2>/dev/null");
    // "fpr:::::::::<fingerprint>:": the tenth field of the first fingerprint line.
    std::string line = out.substr(out.find("\nfpr:") + 1);
    for (int i = 0; i < 9; ++i) line = line.substr(line.find(':') + 1);
    fingerprint = line.substr(0, line.find(':'));
    std::filesystem::create_directories(root);
    RunOrFail("gpg --batch --homedir " + gnupg + " --armor --export > " + root + "/repository.key");
  }
  ~AptRepo() {
    (void)!std::system(("gpgconf --homedir " + gnupg + " --kill all 2>/dev/null").c_str());
  }

  // Builds a package of the given files (absolute path → content; mode 0755 for files in a
  // "bin" or "sbin" directory) into the pool. controlExtra holds further control lines ("Conflicts:
  // x\n").
  void add(const std::string& name, const std::string& version, const std::string& controlExtra,
           const std::map<std::string, std::string>& files, const std::string& arch = "amd64") {
    std::string pkg = dir / ("build-" + name + "-" + version);
    WriteFile(pkg + "/DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                           "\nArchitecture: " + arch +
                                           "\nMaintainer: Test <test@example.invalid>\n" +
                                           controlExtra + "Description: test package\n");
    for (const auto& [path, text] : files) {
      bool program =
          path.find("/bin/") != std::string::npos || path.find("/sbin/") != std::string::npos;
      WriteFile(pkg + path, text, program ? 0755 : 0644);
    }
    std::filesystem::create_directories(root + "/pool");
    RunOrFail("dpkg-deb --root-owner-group --build " + pkg + " " + debPath(name, version, arch) +
              " >/dev/null");
  }
  std::string debPath(const std::string& name, const std::string& version,
                      const std::string& arch = "amd64") const {
    return root + "/pool/" + name + "_" + version + "_" + arch + ".deb";
  }

  // Writes the index of the pool and the release file of the suite, signed unless sign is
  // false (an unsigned repository). release holds further fields of the release file
  // ({{"Origin", "Debian"}, {"Label", "Debian-Security"}}), which apt's pinning and
  // unattended-upgrades' origin patterns match.
  void publish(const std::string& suite, bool sign = true,
               const std::map<std::string, std::string>& release = {}) {
    std::string dists = root + "/dists/" + suite;
    std::filesystem::create_directories(dists + "/main/binary-amd64");
    RunOrFail("cd " + root + " && apt-ftparchive packages pool > " + dists +
              "/main/binary-amd64/Packages");
    std::string fields;
    for (const auto& [name, value] : release) {
      fields += " -o APT::FTPArchive::Release::" + name + "=" + value;
    }
    RunOrFail("cd " + dists + " && apt-ftparchive -o APT::FTPArchive::Release::Suite=" + suite +
              " -o APT::FTPArchive::Release::Codename=" + suite + fields +
              " -o APT::FTPArchive::Release::Components=main"
              " -o APT::FTPArchive::Release::Architectures=amd64 release . > Release.tmp"
              " && mv Release.tmp Release && rm -f InRelease");
    if (sign) {
      RunOrFail("cd " + dists + " && gpg --batch --homedir " + gnupg +
                " --clearsign -o InRelease Release 2>/dev/null");
    }
    RunOrFail("chmod -R a+rX " + dir.str());
  }
  // The public key as a binary keyring, for a "signed-by" source.
  void exportKeyring(const std::string& path) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    RunOrFail("gpg --batch --homedir " + gnupg + " --export > " + path);
  }
};

// Runs body as InSandbox does, with private copies of dpkg's database, empty apt lists and
// caches, an empty /opt and a throw-away overlay over /usr, and no apt source configured: only
// what the test adds. GNUPGHOME points into the sandbox.
inline void InAptSandbox(const std::function<void()>& body, bool net = false) {
  TempDir scratch("apt-sandbox");
  InSandbox(
      [&] {
        MountTmpfs(scratch.path());
        RunOrFail("cp -a /var/lib/dpkg " + scratch.str() + "/dpkg");
        if (::mount((scratch / "dpkg").c_str(), "/var/lib/dpkg", nullptr, MS_BIND, nullptr) != 0) {
          FailChild("bind dpkg");
        }
        for (auto d : {"/var/lib/apt", "/var/cache/apt", "/opt"}) MountTmpfs(d);
        std::filesystem::create_directories(scratch / "overlay");
        MountThrowAwayOverlay(scratch / "overlay", "/usr");
        std::filesystem::create_directories("/var/lib/apt/lists/partial");
        std::filesystem::create_directories("/var/cache/apt/archives/partial");
        RunOrFail("rm -rf /etc/apt/sources.list.d/* /etc/apt/sources.list");
        ::setenv("GNUPGHOME", (scratch / "gnupg").c_str(), 1);
        std::filesystem::create_directories(scratch / "gnupg");
        ::chmod((scratch / "gnupg").c_str(), 0700);
        body();
      },
      net);
}

}  // namespace panel::system::testing
