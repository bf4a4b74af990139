#pragma once
// What the wizard chose, handed to the setup job (one copy per job, read only once built), and
// the progress protocol the job writes for the wizard: each step a line "==> [n/N] label",
// closed by "::ok::", by "::skip:: <label> skipped: <reason>" (what it needs is not there: a
// step before it failed, or the host is not visible yet) or by "::fail:: <label> failed:
// <reason>".
//
//   setupProg prog(setupTotal(sel), log);
//   prog.step("Installing FTP server");
//   prog.soft("FTP", ftp.Install(log));

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace panel::setup {

struct nsPair {
  std::string host;
  std::string ip;
};

struct setupSelections {
  std::string web;
  std::string db;
  std::string dns;
  std::string mailStk;
  std::string firewall;
  std::string adminIP;
  std::string adminUser;
  std::string domain;
  std::string hostname;
  std::string mainIP;
  std::string sslMode;
  std::string ownCert;
  std::string ownKey;
  std::string ownCA;
  std::string webmailHost;
  std::string webmailCert;
  bool php = false;
  bool mail = false;
  bool webmail = false;
  bool ftp = false;
  bool applyServices = false;
  bool leWildcard = false;
  std::vector<nsPair> ns;  // the nameservers added, in order 1, 2
};

// The planned number of steps, at least 1.
int setupTotal(const setupSelections& sel);

// The step counter of one run of the setup job.
class setupProg {
 public:
  setupProg(int total, base::Writer& w) : total(total), w(w) {}

  // Closes an open step as done and starts the next: "\n==> [n/N] label\n".
  void step(std::string_view label);
  // Closes the open step: failed under label with the error, else done. Whether it was done.
  bool soft(std::string_view label, const base::Result<void>& outcome);
  // Closes the open step as skipped under label, saying why.
  void skip(std::string_view label, std::string_view reason);
  // Closes the open step: failed with the error, skipped for the reason the outcome holds, or
  // done when that is empty. Whether it was done.
  bool settle(std::string_view label, const base::Result<std::string>& outcome);
  // Writes the closing lines; the job's error when a step failed.
  base::Result<void> finish();

  const std::vector<std::string>& failedSteps() const { return failed; }
  const std::vector<std::string>& skippedSteps() const { return skipped; }

 private:
  void line(std::string_view text);

  int number = 0;
  const int total;
  base::Writer& w;
  std::vector<std::string> failed;
  std::vector<std::string> skipped;
  bool open = false;
};

}  // namespace panel::setup
