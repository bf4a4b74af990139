#pragma once
// A recorded host for the audit's tests: answers keyed by the command's argument vector, files by
// path, and a list of commands that hang (answer as stopped at their time limit).

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/integrity/engine.h"

namespace panel::integrity::testing {

class FakeOper : public Oper {
 public:
  struct Answer {
    std::string text;
    bool failed = false;
  };
  // "prog arg1 arg2" (joined by blanks) to its answer; a command without one prints nothing and
  // exits 0.
  std::map<std::string, Answer> cmds;
  std::map<std::string, std::string> files;
  std::set<std::string> paths;  // paths that exist besides the files
  std::map<std::string, std::vector<std::string>> globs;
  std::map<std::string, OwnerIDs> owners;
  std::set<std::string> hangs;     // commands that time out
  std::vector<std::string> ran;    // every command run, in order

  void on(const std::string& argv, std::string text, bool failed = false) {
    cmds[argv] = {std::move(text), failed};
  }

  bool Exists(const std::string& p) override { return paths.contains(p) || files.contains(p); }
  std::vector<std::string> Glob(const std::string& p) override {
    auto it = globs.find(p);
    return it == globs.end() ? std::vector<std::string>{} : it->second;
  }
  OwnerIDs Owner(const std::string& p) override {
    auto it = owners.find(p);
    return it == owners.end() ? OwnerIDs{} : it->second;
  }
  base::Result<std::string> ReadFile(const std::string& p) override {
    auto it = files.find(p);
    if (it == files.end()) return tl::unexpected(base::Error("open " + p + ": no such file"));
    return it->second;
  }
  CmdOutput Run(const std::string& name, const std::vector<std::string>& args) override {
    std::string key = name;
    for (const std::string& a : args) key += " " + a;
    ran.push_back(key);
    if (hangs.contains(key)) {
      return {"", tl::unexpected(base::Error("context deadline exceeded")), true};
    }
    auto it = cmds.find(key);
    if (it == cmds.end()) return {"", {}, false};
    if (it->second.failed) {
      return {it->second.text, tl::unexpected(base::Error("exit status 1")), false};
    }
    return {it->second.text, {}, false};
  }
};

}  // namespace panel::integrity::testing
