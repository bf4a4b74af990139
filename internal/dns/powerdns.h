#pragma once
// The local PowerDNS server: its two configuration files in /etc/powerdns/pdns.d (root:pdns
// 0640, since they hold the database password and the API key), the systemd drop-in that starts
// it after the database, and its MySQL-family database and user. The SQL that carries the
// password travels through a 0600 temporary file, never a command line or a log. The files are
// written by Manager::applyPDNS (manager.h), which restarts pdns and reverts on failure.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/dns/config.h"

namespace panel::dns {

inline constexpr const char* kPDNSDir = "/etc/powerdns";
inline constexpr const char* kPDNSConfDir = "/etc/powerdns/pdns.d";
inline constexpr const char* kPDNSConf = "/etc/powerdns/pdns.d/panel.conf";
inline constexpr const char* kPDNSTuning = "/etc/powerdns/pdns.d/panel-tuning.conf";
inline constexpr const char* kPDNSDropInDir = "/etc/systemd/system/pdns.service.d";
inline constexpr const char* kPDNSDropIn = "/etc/systemd/system/pdns.service.d/10-panel-db.conf";
inline constexpr const char* kPDNSLocalURL = "http://127.0.0.1:8081";
inline constexpr const char* kRootMyCnf = "/root/.my.cnf";

// panel.conf for the listen addresses and the two secrets.
std::string renderPDNSConf(const std::vector<std::string>& listen, std::string_view dbPassword,
                           std::string_view apiKey);
std::string renderPDNSTuning(const PDNSSettings& s);
// The database password and API key of panel.conf; empty when missing.
std::pair<std::string, std::string> readPDNSSecrets(const std::string& path = kPDNSConf);

// The addresses (and, when cidr, networks) of a list split at blanks, commas and semicolons,
// joined with ", ". "addr:port" is kept only when keepPort: PowerDNS's also-notify takes it,
// its allow-axfr-ips and BIND's lists do not.
std::string sanitizeIPList(std::string_view text, bool cidr, bool keepPort = false);

// The PowerDNS MySQL schema file.
base::Result<std::string> findPDNSSchema();
// Runs sql with the mysql client as root (/root/.my.cnf) on database (none when empty), the SQL
// passing through a 0600 temporary file that is removed afterwards.
base::Result<void> mysqlExec(base::Writer& log, std::string_view sql, std::string_view database);
// Whether the local SQL server answers with the root credentials.
bool sqlServerAnswers();
// Writes the drop-in that orders pdns after the database; never fails the caller.
void ensurePDNSDBOrdering(base::Writer& log);
// Makes the database "powerdns", its user with a new password (returned) and the schema.
base::Result<std::string> setupPDNSDatabase(base::Writer& log);
void dropPDNSDatabase(base::Writer& log);

// Internals, for the tests.
void hardenPDNSDir();
base::Result<void> writeLocked(const std::string& path, std::string_view content);
void restoreOrRemove(const std::string& path, std::string_view old, bool existed);

}  // namespace panel::dns
