#include "internal/migration/verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "internal/base/gzip.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/db/manager.h"
#include "internal/httpd/test_server.h"
#include "internal/state/state.h"

namespace panel::migration {
namespace {

// A source that serves each database's dump as the test gives it; a database it has none for
// is an error of the source.
struct dumpSource {
  std::map<std::string, std::string> dumps;
  httpd::httptest::TestServer srv{[this](httpd::ResponseWriter& w, httpd::Request& r) {
    std::string body;
    char buf[4096];
    while (r.Body) {
      auto n = r.Body->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    for (const auto& [db, dump] : dumps) {
      if (body.find("\"" + db + "\"") == std::string::npos) continue;
      for (size_t at = 0; at < dump.size(); at += 64 << 10) {
        (void)w.Write(std::string_view(dump).substr(at, 64 << 10));
        (void)w.Flush();
      }
      return;
    }
    w.WriteHeader(500);
    (void)w.Write(R"({"code":"server_error","error":"mariadb-dump: exit status 2"})");
  }};
  std::unique_ptr<migClient> client() {
    std::string url = "https://127.0.0.1:" + srv.Port();
    return std::move(*newMigClient(url, "k", *probeFingerprint(url)));
  }
};

// A download that cannot be checked is refused with its reason in both columns, before any
// import (the server here is never asked), and leaves no file in var, which it makes private.
TEST(MigrateVerify, RefusesADumpItCannotTakeAndKeepsNothing) {
  dumpSource src;
  std::string small = base::GzipBytes("CREATE TABLE t (i INT);\nINSERT INTO t VALUES (1);\n");
  src.dumps = {{"bob_big", std::string((2 << 20) + 1, '-')},
               {"bob_bomb", base::GzipBytes(std::string(3 << 20, '\0'))},
               {"bob_cut", small.substr(0, small.size() - 6)},
               {"bob_blank", base::GzipBytes(" \n\n")}};
  base::TempDir root("migverify");
  auto store = state::Store::Open(root / "state");
  ASSERT_TRUE(store);
  PanelConns conns(**store, std::string(32, 'k'));
  db::Manager mysql(**store, root / "backup");
  std::string var = root / "var";
  Verifier v({.conns = conns,
              .mysql = mysql,
              .varDir = var,
              .maxDumpBytes = 2 << 20,
              .maxPlainBytes = 1 << 20});
  auto c = src.client();
  struct Case {
    const char* db;
    const char* err;
  } cases[] = {
      {"bob_big", "fetch dump: the dump is larger than 2 MB"},
      {"bob_bomb", "fetch dump: the dump is larger than 1 MB uncompressed"},
      {"bob_cut", "fetch dump: gzip: unexpected end of the compressed stream"},
      {"bob_blank", "fetch dump: the dump is empty"},
      {"bob_gone", "fetch dump: remote panel: mariadb-dump: exit status 2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.db);
    MigrateVerifyResult r = v.verifyOneDB(*c, "bob", k.db, /*installed=*/true);
    EXPECT_EQ(r.Verdict, "blocked");
    EXPECT_EQ(r.AsIsErr, k.err);
    EXPECT_EQ(r.ConvertErr, k.err);
    EXPECT_FALSE(r.AsIsOK || r.ConvertOK);
    EXPECT_TRUE(std::filesystem::is_empty(var));
  }
  struct stat st {};
  ASSERT_EQ(::stat(var.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace panel::migration
