#pragma once
// psql's backslash commands in a script that the panel hands to psql: a dump of an account or
// of the whole cluster is SQL and COPY data, and a client command in it (a shell, a file read or
// write, a connection elsewhere) is refused before psql could run it. The guard follows psql's
// own reading of the script line by line: quotes, quoted names, dollar quotes, nested comments,
// and the data lines of COPY ... FROM STDIN.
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
  // How the data lines of a COPY ... FROM STDIN are read.
  enum class CopyData {
    // For a psql that stops at the first error (ON_ERROR_STOP): it never reads the data of a
    // COPY that failed as script, so every line up to "\." is data, a backslash included.
    Any,
    // For a psql that goes on after errors, which reads the data of a failed COPY as script:
    // only COPY's own escapes may follow a backslash there.
    OwnEscapes,
  };

  // With connects, "\connect" to another database is let through (a whole-cluster dump moves
  // between databases); "\restrict" and "\unrestrict", which only narrow what psql runs, always
  // are.
  explicit MetaGuard(bool connects = false, CopyData data = CopyData::OwnEscapes)
      : connects(connects), data(data) {}

  // The offending command of a line (without its line break), or nothing.
  std::optional<std::string> line(std::string_view l);

 private:
  enum class S { Normal, Quote, Ident, Dollar, Block };
  bool connects;
  CopyData data;
  S st = S::Normal;
  bool escapes = false, copy = false, pendingCopy = false;
  int depth = 0;
  std::string tag, stmt;
};

// The first backslash command of a whole-cluster dump outside COPY data other than \connect,
// \restrict and \unrestrict; empty when there is none.
std::string forbiddenMetaCommand(std::string_view dump);

// A script for a psql that stops at the first error, read through a MetaGuard without
// connects: each line passes on as it is once it is checked. A refused line is the reader's
// error, "the dump holds the client command %q outside COPY data", with none of it passed on;
// the caller ends psql without a clean end of its input (which would commit what came before).
class GuardedScript : public system::Reader {
 public:
  explicit GuardedScript(system::Reader* in) : in(in) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  // The refusal, once there is one.
  const base::Result<void>& status() const { return refused; }

 private:
  system::Reader* in;
  MetaGuard guard{false, MetaGuard::CopyData::Any};
  std::string pending;
  size_t checked = 0, sent = 0;
  bool eof = false;
  base::Result<void> refused;
};

}  // namespace panel::pg
