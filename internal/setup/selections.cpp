/*
 * Works out how many steps a set of choices leads to and writes the progress lines for them. The
 * open flag records whether the last header still lacks its closing marker: step and finish write
 * the missing ::ok:: themselves, while soft, settle and skip clear the flag so that no step is
 * closed twice. Failed and skipped labels gather over the run, and finish, called last, turns only
 * the failures into an error.
 */
#include "internal/setup/selections.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace panel::setup {

int setupTotal(const setupSelections& sel) {
  bool domain = !sel.domain.empty();
  // Follow-up steps count only with what they build on: dns, a domain, mail and webmail, with
  // everything else unset, give 1 + 1 + 1 + 1 + 1 = 5, and webmailCert "le" makes it 6.
  int n = !sel.web.empty() + sel.php + !sel.db.empty() + !sel.dns.empty() +
          (!sel.dns.empty() && domain) + sel.mail + (sel.mail && domain) +
          (sel.mail && sel.webmail) + sel.ftp + (!sel.firewall.empty() && sel.firewall != "off") +
          (sel.sslMode == "le" || sel.sslMode == "own") + (sel.webmail && sel.webmailCert == "le");
  return n == 0 ? 1 : n;
}

void setupProg::line(std::string_view text) { base::Ignore(w.Write(std::string(text) + "\n")); }

void setupProg::step(std::string_view label) {
  if (open) line("::ok::");
  ++number;
  open = true;
  base::Ignore(w.Write(fmt::format("\n==> [{}/{}] {}\n", number, total, label)));
}

bool setupProg::soft(std::string_view label, const base::Result<void>& outcome) {
  if (!outcome) {
    failed.emplace_back(label);
    line(fmt::format("::fail:: {} failed: {}", label, outcome.error().message()));
    open = false;
    return false;
  }
  if (open) line("::ok::");
  open = false;
  return true;
}

void setupProg::skip(std::string_view label, std::string_view reason) {
  skipped.emplace_back(label);
  line(fmt::format("::skip:: {} skipped: {}", label, reason));
  open = false;
}

bool setupProg::settle(std::string_view label, const base::Result<std::string>& outcome) {
  if (!outcome) return soft(label, base::Err(outcome.error()));
  if (outcome->empty()) return soft(label, {});
  skip(label, *outcome);
  // False as after a failure, so a caller that goes on only when true holds back in both cases.
  return false;
}

base::Result<void> setupProg::finish() {
  if (open) line("::ok::");
  open = false;
  if (!skipped.empty()) {
    base::Ignore(w.Write(fmt::format("\n==> Skipped {} step(s), each saying why: {}\n",
                                     skipped.size(), fmt::join(skipped, ", "))));
  }
  if (failed.empty()) {
    base::Ignore(w.Write("\n==> Setup complete. Welcome aboard.\n"));
    return {};
  }
  std::string list = fmt::format("{}", fmt::join(failed, ", "));
  base::Ignore(
      w.Write(fmt::format("\n==> Finished with {} problem(s): {}\n", failed.size(), list)));
  line("==> The panel is usable; retry the failed items from their own pages.");
  return base::Err("{} setup step(s) failed: {}", failed.size(), list);
}

}  // namespace panel::setup
