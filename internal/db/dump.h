#pragma once
// Gzip streams for the dumps and imports of the MySQL-family server: a compressor that writes
// into a writer, and a reader that decompresses a gzip input and fails unless the stream ends
// with an intact trailer (so a cut-off dump is never taken for a whole one).

#include <zlib.h>

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/system/process.h"

namespace panel::db {

class GzipWriter : public base::Writer {
 public:
  explicit GzipWriter(base::Writer* w);
  ~GzipWriter() override;
  base::Result<void> Write(std::string_view data) override;
  // Compresses what follows at level (0 stores it, as an archive does with members that are
  // compressed already); what came before is flushed at the level it was written with.
  base::Result<void> SetLevel(int level);
  // Writes the end of the stream with its trailer.
  base::Result<void> Finish();

 private:
  base::Result<void> pump(int flush);
  base::Writer* w;
  z_stream zs{};
  int level = Z_DEFAULT_COMPRESSION;
  bool finished = false;
};

// Reads r, and decompresses it when it begins with the gzip magic; otherwise passes it on.
class MaybeGunzipReader : public system::Reader {
 public:
  explicit MaybeGunzipReader(system::Reader* r) : r(r) {}
  ~MaybeGunzipReader() override;
  base::Result<size_t> Read(std::span<char> buf) override;
  // The first failure seen (a bad header, a cut-off stream, a trailer that does not match).
  const base::Result<void>& status() const { return err; }

 private:
  base::Result<size_t> fill();
  system::Reader* r;
  std::array<char, 4096> in{};
  size_t inPos = 0, inLen = 0;
  bool sniffed = false, gzip = false, ended = false, eof = false, inited = false;
  z_stream zs{};
  base::Result<void> err;
};

// The studio export's choices.
struct ExportOptions {
  bool Structure = true;
  bool Data = true;
  bool Drop = false;
  bool CreateDB = false;
  std::string Charset;
  bool Gzip = true;
};
// The dump tool's arguments of an export, the credentials file first and the names after "--".
std::vector<std::string> mysqldumpArgs(const std::string& defaults, std::string_view database,
                                       std::string_view table, const ExportOptions& o);

// MySQL's reading of code at i: whether a comment to the end of the line starts there ("#", or
// "--" followed by a blank, a control character or the end), and the end of a "/*!" or "/*M!"
// mark with its version digits (such a comment holds code the server runs), or i when none
// starts there.
bool lineCommentAt(std::string_view t, size_t i);
size_t codeCommentMark(std::string_view t, size_t i);

// The DEFINER clauses of a dump, read as the server reads them: in the code of a CREATE or
// ALTER statement (outside strings, quoted names and comments, inside the "/*!" comments that
// the server runs) ahead of its object kind, "DEFINER", "=" and a user written in any of the
// forms the server takes (a quoted or bare name, "@" and a quoted or bare host, CURRENT_USER
// with or without "()", CURRENT_ROLE, a role without a host), in any letter case and with any
// white space or comments between. Each clause is removed with the blanks after it, so that
// the object's definer becomes the user who imports it; "SQL SECURITY DEFINER" becomes
// "SQL SECURITY INVOKER". A DEFINER "=" of such a statement followed by anything else is no
// text the filter passes: the dump is refused with "unreadable DEFINER clause".
class DefinerScanner {
 public:
  // Appends the filtered form of text to out and returns how many bytes of it were taken; the
  // rest (a clause that goes on beyond text) waits for more input unless atEnd.
  base::Result<size_t> Feed(std::string_view text, bool atEnd, std::string& out);

 private:
  enum class S { Code, Quote, LineComment, BlockComment };
  bool clauseMayFollow() const;
  S st = S::Code;
  char quote = 0;
  std::vector<std::string> head;  // the statement's words so far, in upper case, up to a few
  std::string last, beforeLast;   // its last two words
};

// A whole text with its DEFINER clauses removed (DefinerScanner).
base::Result<std::string> stripDefinerText(std::string_view text);
// Reads r (plain or gzip) as plain SQL through a DefinerScanner (stripDefiners).
class DefinerFilter : public system::Reader {
 public:
  explicit DefinerFilter(system::Reader* r) : plain(r) {}
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  MaybeGunzipReader plain;
  DefinerScanner scan;
  std::string pending, out;
  size_t outPos = 0;
  bool eof = false;
};

// Reads r (plain or gzip) as plain SQL line by line through a rewrite, which appends what goes
// out for each line (its line feed included) to out.
class LineRewriter : public system::Reader {
 public:
  using Rewrite = std::function<void(std::string_view line, std::string& out)>;
  LineRewriter(system::Reader* r, Rewrite rewrite) : plain(r), rewrite(std::move(rewrite)) {}
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  MaybeGunzipReader plain;
  Rewrite rewrite;
  std::string pending, out;
  size_t outPos = 0;
  bool eof = false;
};
// Whether a dump line is one by which a dump of the download's form creates or selects the
// database it came from: "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `shop` ...;" or
// "USE `shop`;", each a line of its own.
bool selectsOwnDatabase(std::string_view line);
// The rewrite of an upload: without those lines, so that it lands in the database it is
// uploaded into, whichever that is.
LineRewriter::Rewrite withoutOwnDatabase();
// The rewrite of a restore: each CREATE DATABASE line of a user database comes after a DROP
// DATABASE IF EXISTS of it, so that the database holds exactly what the dump has.
LineRewriter::Rewrite dropBeforeCreate();

// The last non-empty line of text (the whole text when there is none), at most 300 bytes.
std::string lastLine(std::string_view text);

}  // namespace panel::db
