#pragma once
// The server settings the administrator tunes: listening, remote root, four resource
// parameters and the binary log, kept as "db"/"settings" and rendered into the managed drop-in.

#include <cstdint>
#include <string>

namespace panel::db {

struct Settings {
  bool AllowRemote = false;
  bool RootRemote = false;
  int64_t MaxConnections = 0;
  int64_t InnodbBufferPoolMB = 0;
  int64_t MaxAllowedPacketMB = 0;
  int64_t WaitTimeoutSec = 0;
  bool BinlogEnabled = false;
  int64_t ServerID = 0;
  std::string BinlogFormat;
  std::string ReplTables;

  bool operator==(const Settings&) const = default;

  template <class V>
  void fields(V& v) {
    v("AllowRemote", AllowRemote, "allow_remote");
    v("RootRemote", RootRemote, "root_remote");
    v("MaxConnections", MaxConnections, "max_connections");
    v("InnodbBufferPoolMB", InnodbBufferPoolMB, "innodb_buffer_pool_mb");
    v("MaxAllowedPacketMB", MaxAllowedPacketMB, "max_allowed_packet_mb");
    v("WaitTimeoutSec", WaitTimeoutSec, "wait_timeout_sec");
    v("BinlogEnabled", BinlogEnabled, "binlog_enabled");
    v("ServerID", ServerID, "server_id");
    v("BinlogFormat", BinlogFormat, "binlog_format");
    v("ReplTables", ReplTables, "repl_tables");
  }
};

// "ROW", "MIXED" or "STATEMENT" in any case and with blanks around; empty for anything else.
std::string binlogFormat(std::string_view s);
// The text of /etc/mysql/conf.d/zz-panel.cnf for the settings.
std::string renderDropin(const Settings& s);

}  // namespace panel::db
