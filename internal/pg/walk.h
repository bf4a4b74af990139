#pragma once
// The read of one database of a statistics walk (the largest tables, the unused indexes, the
// sequential scans of up to 30 databases) and of the cluster's statistics views, shared by the
// package's statistics and diagnostics and by the health report that asks them all at once.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::pg {

// The rows of query in the database named name, their cells joined by "|" as "psql -tA"
// prints them. It asks over the panel's own superuser connection on the socket, so a walk of
// 30 databases starts no program per database (sudo and psql took most of a report's time);
// through psql when that connection cannot be had. Inside a WalkSession of the thread the
// connection to each database stays open for the session's later reads.
base::Result<std::vector<std::string>> walkRows(std::string_view name, std::string_view query);

// While one lives, the walkRows of its thread keep one connection per database, so that a report
// walking the same databases several times connects to each once. Sessions on one thread nest:
// the outermost keeps and closes the connections.
//
//   pg::WalkSession keep;  // for the rest of the report
class WalkSession {
 public:
  WalkSession();
  ~WalkSession();
  WalkSession(const WalkSession&) = delete;
  WalkSession& operator=(const WalkSession&) = delete;
};

}  // namespace panel::pg
