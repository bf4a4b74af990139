// The database health routes through a started panel on a host without either engine.

#include <gtest/gtest.h>

#include <string>

#include "internal/base/strings.h"
#include "internal/server/server_test_fixture.h"

namespace panel::server {
namespace {

using servertest::Panel;
using servertest::Reply;

// Sends requests to the three routes as a plain user and as an administrator. The refusals come
// first, then the exact replies a host without engines gives.
TEST(DBObsPage, ReportsWithoutEnginesAndRefusals) {
  system::testing::InSandbox([] {
    Panel p;
    p.AddAccount("bob");
    std::string admin = p.Cookie("root", "admin"), user = p.Cookie("bob", "user");
    // A POST also carries the fetch header and a CSRF token made from the same cookie, so token
    // and session belong together.
    auto as = [&](const std::string& cookie, const std::string& method, const std::string& path) {
      std::vector<std::string> args{"-H", "Cookie: " + cookie};
      if (method == "POST")
        args.insert(args.end(),
                    {"-H", "X-Requested-With: fetch", "-H", "X-CSRF-Token: " + p.CSRF(cookie)});
      return p.Do(method, path, args);
    };
    // A plain user is refused on each path, including the two reports that an administrator may
    // read with GET.
    for (const char* path :
         {"/app/observability-mysql", "/app/observability-pg", "/app/observability-pg-enable"}) {
      SCOPED_TRACE(path);
      Reply r = as(user, "GET", path);
      EXPECT_EQ(r.status, 403);
      // The error text arrives with a line end, hence the trim before comparing.
      EXPECT_EQ(base::TrimSpace(r.body), "forbidden");
    }
    // The role passes here, so this 403 covers the other half of the handler's condition, the
    // method.
    Reply get = as(admin, "GET", "/app/observability-pg-enable");
    EXPECT_EQ(get.status, 403);
    EXPECT_EQ(base::TrimSpace(get.body), "forbidden");
    Reply post = as(admin, "POST", "/app/observability-pg-enable");
    EXPECT_EQ(post.status, 200);
    // With no PostgreSQL the handler answers 200 with an error field and starts no job. Its
    // literal has no line end, so the one expected here is added while the reply is written.
    EXPECT_EQ(post.body, "{\"error\":\"PostgreSQL is not installed\"}\n");

    // The whole body is compared as text, which pins field order and number format as well as
    // values: qps is 0.0 but questions is 0. Lists without data are null, not [], while "deep"
    // stays an object of zeros. Adding or moving a report field means changing this string.
    EXPECT_EQ(as(admin, "GET", "/app/observability-mysql").body,
              R"({"installed":false,"version":"","distro":"","uptime":0,"conns":0,"max_conns":0,)"
              R"("max_used":0,"running":0,"aborted":0,"conn_errors":0,"questions":0,"qps":0.0,)"
              R"("com_select":0,"com_write":0,"slow":0,"tmp_disk":0,"full_join":0,"full_scan":0,)"
              R"("sort_merge":0,"rnd_next":0,"buf_hit":0.0,"buf_size":0,"row_lock_waits":0,)"
              R"("row_lock_ms":0,"db_count":0,"size_bytes":0,"size":"","largest_dbs":null,)"
              R"("largest_tables":null,"deep":{"thread_cache_hit":0,"table_cache_hit":0,)"
              R"("tmp_disk_ratio":0,"buf_pool_used_pct":0,"buf_pool_dirty":0,"open_files":0,)"
              R"("log_waits":0,"aborted_clients":0},"perf_schema":false,"schema_act":null,)"
              R"("table_act":null,)"
              R"("slow_queries":null,"lock_waits":null,"long_trx":null,"unused_idx":null,)"
              R"("no_pk":null,"fragmented":null,"procs":null})"
              "\n");
    // The same exact comparison for PostgreSQL: ratios print as 0.0, counters as 0, absent lists
    // as null, and "bgwriter" remains an object with zeroed fields.
    EXPECT_EQ(as(admin, "GET", "/app/observability-pg").body,
              R"({"installed":false,"version":"","uptime":0,"conns":0,"max_conns":0,)"
              R"("conn_states":null,"cache_hit":0.0,"rollback_ratio":0.0,"commits":0,)"
              R"("rollbacks":0,"deadlocks":0,"temp_files":0,"temp_bytes":0,"db_count":0,)"
              R"("size_bytes":0,"size":"","largest_dbs":null,"largest_tables":null,)"
              R"("db_activity":null,"long_tx":null,"pgss_ready":false,"slow_queries":null,)"
              R"("seq_scan":null,"seq_scanned":0,"unused_idx":null,"locks":null,)"
              R"("bgwriter":{"checkpoints_timed":0,"checkpoints_req":0,"buffers_checkpoint":0,)"
              R"("buffers_clean":0,"buffers_backend":0},"activity":null})"
              "\n");
  });
}

}  // namespace
}  // namespace panel::server
