#pragma once
// Server-wide read operations over the root connection: status counters and variables, the
// process list, the server's identity, the largest tables (of all or of one account) and the
// collations the server knows.

#include <cstdint>
#include <string>

namespace panel::db {

// One server connection as the process list shows it.
struct ProcessRow {
  int64_t ID = 0;
  std::string User;
  std::string Host;  // with ":port" for TCP clients
  std::string DB;
  std::string Command;
  int64_t Time = 0;
  std::string State;
  std::string Info;
};

struct MyServerInfo {
  std::string Version;
  std::string Comment;
  int64_t Uptime = 0;
};

struct MyTable {
  std::string Schema;
  std::string Name;
  int64_t Rows = 0;
  int64_t DataBytes = 0;
  int64_t IndexBytes = 0;
  std::string Engine;
  int64_t SizeBytes() const { return DataBytes + IndexBytes; }
};

}  // namespace panel::db
