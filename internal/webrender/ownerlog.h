#pragma once
// The web apply's log as an account owner reads it. The apply always rebuilds the whole host,
// also when an owner's own job runs it (a site saved, switched on or off), and that job's log is
// the owner's to read: every line that names another account's site (its domain or an alias,
// also as part of a file name) or a path of another account's trees is left out of it.
//
//   OwnerLog shown(jobLog, LogAudience::Of("alice", sites));
//   (void)shown.Write("==> rendered bob.example -> /etc/panel/accounts/bob/...\n");  // dropped

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/model/site.h"

namespace panel::webrender {

// Whose log it is, and the names of the sites and accounts that are not theirs.
struct LogAudience {
  std::string Owner;
  std::map<std::string, bool> Names;  // every site's domain and aliases (lower case) -> own
  std::set<std::string> OtherUsers;   // the owners of the other sites

  // An empty owner is the administrators', from whom nothing is hidden.
  static LogAudience Of(const std::string& owner, const std::vector<model::Site>& sites);

  // Whether the line names a site or an account that is not the owner's. A user name counts
  // as a path component ("/home/bob/...") or, with usersAnywhere, as any word of the line.
  bool Hides(std::string_view line, bool usersAnywhere = false) const;
};

// A writer that passes whole lines on to out unless the audience hides them. A last line
// without its newline is passed on (or not) when the writer goes.
class OwnerLog : public base::Writer {
 public:
  OwnerLog(base::Writer& out, const LogAudience& audience, bool usersAnywhere = false);
  ~OwnerLog() override;
  OwnerLog(const OwnerLog&) = delete;
  OwnerLog& operator=(const OwnerLog&) = delete;

  base::Result<void> Write(std::string_view data) override;

 private:
  base::Result<void> emit(std::string_view line);

  base::Writer& out;
  const LogAudience& audience;
  const bool usersAnywhere;
  std::string pending;  // the unfinished last line
};

// The account whose job log w is, or empty: a job of its owner, or the administrators'.
std::string JobLogOwner(const base::Writer& w);

}  // namespace panel::webrender
