#pragma once
// Test support: the export downloads of the studio's two APIs, each request checked for its
// type, its file name and the statements its dump holds and lacks.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "internal/server/server_test_fixture.h"

namespace panel::server::studiotest {

struct ExportCase {
  const char* name;
  std::string query, type, file;
  std::vector<std::string> has, lacks;
};

// GETs api ("/app/sql" or "/app/pgsql") + "/export?" + each case's query with cookie.
inline void ExpectExports(servertest::Panel& p, const std::string& cookie, const std::string& api,
                          std::span<const ExportCase> cases) {
  for (const ExportCase& c : cases) {
    SCOPED_TRACE(c.name);
    servertest::Reply r = p.Do("GET", api + "/export?" + c.query, {"-H", "Cookie: " + cookie});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header.Get("Content-Type"), c.type);
    EXPECT_EQ(r.header.Get("Content-Disposition"), "attachment; filename=\"" + c.file + "\"");
    for (const std::string& s : c.has) EXPECT_NE(r.body.find(s), std::string::npos) << s;
    for (const std::string& s : c.lacks) EXPECT_EQ(r.body.find(s), std::string::npos) << s;
  }
}

}  // namespace panel::server::studiotest
