#pragma once
// Whole-server dump files kept on the host: snapshots (every database, restored over the
// running server) and replication seed dumps (with the binary-log coordinates of the moment),
// each listed by a state record, in the manager's dump directory.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace panel::db {

struct Snapshot {
  std::string ID;
  std::string File;
  int64_t Size = 0;
  std::string Engine;
  std::string Version;
  std::string Note;
  base::Time Created;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id");
    v("File", File, "file");
    v("Size", Size, "size");
    v("Engine", Engine, "engine");
    v("Version", Version, "version");
    v("Note", Note, "note");
    v("Created", Created, "created");
  }
};

struct SlaveDump {
  std::string ID;
  std::string File;
  int64_t Size = 0;
  std::string Engine;
  std::string Version;
  std::string BinlogFile;
  int64_t BinlogPos = 0;
  std::string Tables;
  base::Time Created;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id");
    v("File", File, "file");
    v("Size", Size, "size");
    v("Engine", Engine, "engine");
    v("Version", Version, "version");
    v("BinlogFile", BinlogFile, "binlog_file");
    v("BinlogPos", BinlogPos, "binlog_pos");
    v("Tables", Tables, "tables");
    v("Created", Created, "created");
  }
};

// The database names of a free text: split at blanks, commas, tabs and newlines, each piece
// kept to ASCII letters, digits, "_" and "$", empty pieces dropped, joined by single blanks.
std::string dbScope(std::string_view text);
// The binary-log file and position that --master-data wrote near the top of a gzip dump;
// ("", 0) when none is found in its first 200 lines or the file cannot be read.
std::pair<std::string, int64_t> parseMasterData(const std::string& path);
// Runs the dump tool of family with args into a new gzip file at path and returns its size;
// the tool's exit status and the compressor's end both count, and a failed dump leaves no
// file.
base::Result<int64_t> dumpToFile(std::string_view family, std::vector<std::string> args,
                                 const std::string& path);
// Feeds a gzip (or plain) dump file and then trailer to the family's client as root, client
// commands off; a cut or corrupt file fails.
base::Result<void> restoreDumpFile(std::string_view family, const std::string& path,
                                   std::string_view trailer = {});

// Whether an identifier can name a record and a file (the base-36 identifiers of this
// package).
bool validSnapID(std::string_view id);

}  // namespace panel::db
