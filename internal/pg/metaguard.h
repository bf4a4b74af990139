#pragma once
// psql's backslash commands in a script that the panel hands to psql: a dump of an account or
// of the whole cluster is SQL and COPY data, and a client command in it (a shell, a file read or
// write, a connection elsewhere) is refused before psql could run it. The guard follows psql's
// own reading of the script line by line: quotes, quoted names, dollar quotes, nested comments,
// and the data lines of COPY ... FROM STDIN, where only COPY's own escapes may follow a
// backslash (should the COPY fail, psql reads its data lines as script).
//
//   MetaGuard g;
//   for (line : lines) if (auto bad = g.line(line)) return refuse(*bad);

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/system/process.h"

namespace panel::pg {

class MetaGuard {
 public:
  // With connects, "\connect" to another database is let through (a whole-cluster dump moves
  // between databases); "\restrict" and "\unrestrict", which only narrow what psql runs, always
  // are.
  explicit MetaGuard(bool connects = false) : connects(connects) {}

  // The offending command of a line (without its line break), or nothing.
  std::optional<std::string> line(std::string_view l);
  // Whether psql, after the lines so far, holds no part of a statement: the next line starts
  // a statement of its own, or is COPY data.
  bool settled() const;

 private:
  enum class S { Normal, Quote, Ident, Dollar, Block };
  bool connects;
  S st = S::Normal;
  bool escapes = false, copy = false, pendingCopy = false;
  int depth = 0;
  std::string tag, stmt;
};

// The first backslash command of a whole-cluster dump outside COPY data other than \connect,
// \restrict and \unrestrict; empty when there is none.
std::string forbiddenMetaCommand(std::string_view dump);

// A script for psql read through a MetaGuard without connects: lines pass on as they are, and
// the lines of a statement are held until it is complete, so that a refused line ends the
// input with the statements before it whole and nothing of the one it is in. The refusal is
// the reader's error: "the dump holds the client command %q outside COPY data". A statement
// longer than 16 MiB is passed on as it comes.
class GuardedScript : public system::Reader {
 public:
  explicit GuardedScript(system::Reader* in) : in(in) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  // The refusal, once there is one.
  const base::Result<void>& status() const { return refused; }

 private:
  system::Reader* in;
  MetaGuard guard;
  std::string pending, ready, held;
  size_t pendingPos = 0, readyPos = 0;
  bool eof = false;
  base::Result<void> refused;
};

}  // namespace panel::pg
