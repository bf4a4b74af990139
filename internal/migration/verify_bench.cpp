// What the database check of a migration costs against the two imports it is made of: a 200 MB
// dump (as the dump tool writes one, gzip-compressed as a source serves it) downloaded from a
// loopback source, imported as it is and converted, against two plain `mariadb` imports of the
// same SQL as root. Runs as root on a real MariaDB inside a private mount and network
// namespace, like the tests; prints the figures.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/fd_writer.h"
#include "internal/db/dump.h"
#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/httpd/test_server.h"
#include "internal/migration/verify.h"
#include "internal/restore/restore_testing.h"

namespace panel::migration {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void mustOK(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s failed\n", what);
  std::abort();
}

// A dump of one table as the dump tool writes it: extended inserts of about 1 MB each, with
// text that compresses as real rows do, up to about bytes.
void writeDump(const std::string& plainPath, const std::string& gzPath, size_t bytes) {
  std::ofstream plain(plainPath, std::ios::binary);
  int fd = ::open(gzPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  base::FdWriter raw(fd);
  db::GzipWriter gz(&raw);
  auto put = [&](const std::string& s) {
    plain << s;
    mustOK(bool(gz.Write(s)), "gzip");
  };
  put("/*!40101 SET NAMES utf8mb4 */;\nDROP TABLE IF EXISTS `t`;\n"
      "CREATE TABLE `t` (`id` int(11) NOT NULL, `a` varchar(64) NOT NULL, `b` text, "
      "PRIMARY KEY (`id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;\n");
  size_t written = 0;
  int id = 0;
  while (written < bytes) {
    std::string line = "INSERT INTO `t` VALUES ";
    while (line.size() < (1 << 20)) {
      std::string hex = base::HexEncode(base::RandomBytes(16));
      line += "(" + std::to_string(++id) + ",'" + hex + "','row " + std::to_string(id) +
              " of the table, with the text a column of a real site holds: " + hex + hex + "'),";
    }
    line.back() = ';';
    line += "\n";
    written += line.size();
    put(line);
  }
  mustOK(bool(gz.Finish()), "gzip end");
  plain.close();
  ::close(fd);
}

void BM_VerifyAgainstTwoImports(benchmark::State& state) {
  for (auto _ : state) {
    restore::testing::InRestoreSandbox([&](const std::string& scratch) {
      db::testing::StartMariaDBAsInstalled();
      mustOK(!::testing::Test::HasFatalFailure(), "mariadbd");
      // The test import's credentials file lies in the scratch area for its client to read,
      // as in /tmp.
      ::chmod(scratch.c_str(), 01777);
      std::string plain = scratch + "/dump.sql", gz = scratch + "/dump.sql.gz";
      writeDump(plain, gz, size_t{200} << 20);

      restore::testing::Live live;
      db::Record rec{"mariadb", "mariadb", "", "mariadb", base::Time::Now()};
      mustOK(bool(state::Save(*live.store, "db", "server", rec)), "db record");
      db::Manager mysql(*live.store, live.root.str() + "/var/backup/db");
      restore::Engine engine(restore::Deps{*live.store, live.cfg, *live.plans, *live.accounts,
                                           &mysql, nullptr, nullptr, live.svc});

      auto start = Clock::now();
      for (const char* db : {"bench_a", "bench_b"}) {
        std::string sql = std::string("CREATE DATABASE ") + db;
        mustOK(bool(db::Manager::runSQLRoot("mariadb", sql)), "create");
        std::string cmd =
            "mariadb --defaults-file=/root/.my.cnf " + std::string(db) + " < " + plain;
        mustOK(std::system(cmd.c_str()) == 0, "plain import");
      }
      double imports = secondsSince(start);

      httpd::httptest::TestServer src([&](httpd::ResponseWriter& w, httpd::Request&) {
        std::ifstream in(gz, std::ios::binary);
        std::string buf(1 << 20, '\0');
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
          if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(in.gcount())))) return;
      });
      std::string url = "https://127.0.0.1:" + src.Port();
      auto client = newMigClient(url, "k", *probeFingerprint(url));
      mustOK(bool(client), "client");
      PanelConns conns(*live.store, std::string(32, 'k'));
      Verifier v({.conns = conns,
                  .mysql = mysql,
                  .convertDump = [&](const std::string& p) { return engine.convertDump(p); },
                  .varDir = live.root.str() + "/var"});
      start = Clock::now();
      MigrateVerifyResult r = v.verifyOneDB(**client, "bob", "bob_big", true);
      double check = secondsSince(start);
      if (!r.AsIsOK || !r.ConvertOK)
        std::fprintf(stderr, "as it is: %s\nconverted: %s\n", r.AsIsErr.c_str(),
                     r.ConvertErr.c_str());
      mustOK(r.AsIsOK && r.ConvertOK, "the check's imports");
      std::printf("200 MB dump: two plain imports %.1f s, check %.1f s (%.2f×)\n", imports, check,
                  check / imports);
      std::fflush(stdout);
    });
  }
}
// The figures come from inside the sandbox's child process: the benchmark's own time is that of
// the whole setup.
BENCHMARK(BM_VerifyAgainstTwoImports)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace panel::migration
