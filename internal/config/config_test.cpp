/*
 * Exercises loading, defaulting, saving and concurrent updating of the panel configuration, mostly
 * against real files below a temporary root. The load tests write a TOML text, call Load and then
 * compare single fields or the whole value re-encoded as TOML, so the encoder doubles as the
 * equality check. The store tests publish a value with Set, change it through Update, and then
 * compare what Get returns, what an earlier snapshot still holds and what is on disk. The long
 * text constant is compared byte for byte, so adding, moving or re-defaulting a key means changing
 * it there too.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/codec/codec.h"

namespace panel::config {
namespace {

// The configuration file below a temporary root.
std::string configFile(const base::TempDir& root) { return root / "etc/config.toml"; }

// The directory has to be made first, since a new temporary root has no etc below it. The ASSERT
// macros return from this helper alone, which is why it returns void; after a failure the calling
// test is marked failed but runs on.
void writeConfig(const base::TempDir& root, std::string_view text) {
  ASSERT_TRUE(base::MkdirAll(root / "etc", 0750));
  ASSERT_TRUE(base::WriteFileAtomic(configFile(root), text, 0600));
}

// Masking with 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits:
// a regular file's 0100600 becomes 0600. If stat fails, the zeroed struct gives 0, after the
// failure has been recorded.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  // EXPECT is needed here, because ASSERT expands to a bare return, which does not compile in a
  // function that returns a value.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string hostName() {
  // The buffer is zeroed and its last byte is held back from gethostname, so the text stays
  // terminated even when the name is cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  // The fallback name must be the one the configuration itself uses on a host without a name, or
  // the comparison with the default file fails there.
  return buf[0] ? buf : "panel.local";
}

// Lists the entry names directly below a directory. The iterator's order is unspecified, so the
// names are sorted to make the result comparable with a fixed list. The tests use it to show that
// a write leaves no second file beside config.toml.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Every key of a new configuration with its default; "@HOST@" is the host name.
constexpr std::string_view kDefaultFile = R"([panel]
  listen = "0.0.0.0:8443"
  main_ip = ""
  hostname = "@HOST@"
  logo_type = ""
  language = ""
  shell_timeout = 30

[tls]
  mode = "self-signed"
  cert = "etc/tls/panel.crt"
  key = "etc/tls/panel.key"

[auth]
  pam_service = "panel"
  admin_users = ["root"]

[api]
  enabled = false

[provisioning]
  jail_default = true
  default_jail_profile = "default"
  default_php = ""

[php_repo]
  base_url = "https://forge.brelvane.org"
  owner = "brelvane"
  distribution = "panel"
  component = "main"
  token = ""
  connected = false

[web]
  default_mode = "placeholder"
  default_ip = false
  default_hostname = false
  default_ns = false
  default_force_https = false
  apache_extra = ""
  backend_port = 8080
  backend_tls_port = 8443

  [web.nginx]
    gzip = true
    max_body_mb = 64
    keepalive_sec = 65
    server_tokens = false
    worker_processes = "auto"
    worker_connections = 4096
    brotli = false
    cache_purge = false
    extra = ""
    read_timeout_sec = 0
    send_timeout_sec = 0
    rate_limit = false
    rate_per_sec = 0
    rate_burst = 0
    status_on = false

    [web.nginx.headers]
      on = false
      hsts = false
      hsts_max_age = 0
      hsts_include_sub = false
      nosniff = false
      frame_options = ""
      referrer_policy = ""

  [web.apache]

    [web.apache.headers]
      on = false
      hsts = true
      hsts_max_age = 31536000
      hsts_include_sub = true
      hsts_preload = false
      nosniff = true
      frame_options = "SAMEORIGIN"
      referrer_policy = "strict-origin-when-cross-origin"
      permissions_lockdown = false
      hide_powered_by = true

    [web.apache.compression]
      on = false
      gzip = true
      brotli = false
      level = 5
      preset = "standard"

    [web.apache.cache]
      on = false
      images = "1 month"
      cssjs = "1 week"
      fonts = "1 year"
      html = "off"

    [web.apache.ssl]
      on = false
      min_tls = "1.2"
      cipher_preset = "intermediate"
      ocsp_stapling = true
      session_cache = true

    [web.apache.timeouts]
      on = false
      preset = "balanced"
      header_to = ""
      body_to = ""

    [web.apache.remoteip]
      on = false
      header = "X-Forwarded-For"
      trusted = "127.0.0.1"

    [web.apache.status]
      on = false
      allowed = "127.0.0.1"
      extended = true
      user = ""
      pass_hash = ""

    [web.apache.evasive]
      on = false
      page_count = 20
      site_count = 50
      blocking_sec = 30
      whitelist = ""
      notify_email = ""

    [web.apache.modsecurity]
      engine = "DetectionOnly"
      request_body_access = true
      response_body_access = false
      request_body_limit_mb = 13
      no_files_limit_kb = 128
      in_memory_limit_kb = 128
      pcre_match_limit = 100000
      audit_engine = "RelevantOnly"
      audit_log_type = "Serial"
      audit_log_path = "/var/log/apache2/modsec_audit.log"
      audit_format = "JSON"
      debug_log_level = 0
      debug_log_path = "/var/log/apache2/modsec_debug.log"
      crs = false
      paranoia_level = 1
      anomaly_inbound = 5
      anomaly_outbound = 4
      disabled_rule_ids = ""
      custom_rules = ""

    [web.apache.mpm]
      on = false
      max_mem_free = 2048
      start_servers = 8
      min_spare_servers = 6
      max_spare_servers = 10
      min_spare_threads = 25
      max_spare_threads = 25
      threads_per_child = 25
      max_request_workers = 400
      max_connections_per_child = 3000
      server_limit = 400

  [web.php]
    cgi_enabled = false
    itk_enabled = false
    mod_php_version = ""
    default_version = ""

    [web.php.defaults]
      upload_max_mb = 0
      post_max_mb = 0
      memory_limit_mb = 0
      display_errors = false
      error_reporting = ""
      max_input_time = 0
      default_charset = ""
      opcache_revalidate_freq = 0
      date_timezone = ""
      fpm_max_children = 0

  [web.traefik]
    dashboard = false
    log_level = ""
    acme_email = ""
    access_log = false
    access_log_json = false
    force_https = false
    http3 = false
    tls_min_version = ""
    respond_timeout = 0
    idle_timeout = 0
    metrics = false
    trusted_ips = ""
    extra = ""
    dashboard_user = ""
    dashboard_pass_hash = ""

  [web.traefik_release]
    base_url = ""
    sha256 = ""

  [web.haproxy]
    maxconn = 0
    timeout_connect = 0
    timeout_client = 0
    timeout_server = 0
    timeout_tunnel = 0
    timeout_http_request = 0
    retries = 0
    redispatch = false
    hard_stop_after = 0
    dont_log_null = false
    rate_limit = 0
    raw = ""
    stats = false
    stats_port = 0
    stats_user = ""
    stats_pass = ""

[ftp]
  engine = "proftpd"
  installed = false
  tls = true
  allow_plain = false
  passive_min = 49152
  passive_max = 49252
  masq_ip = ""
  umask = "022"
  max_per_ip = 10
  tls_cert = ""
  tls_key = ""

[mail]
  installed = false
  hostname = "@HOST@"
  tls_cert = ""
  tls_key = ""
  max_message_mb = 64
  smarthost = ""
  smarthost_user = ""
  smarthost_pass = ""
  trusted_nets = ""
  spam_reject_score = 15
  clamav = false
  stack = "exim-rspamd"
  managesieve = false
  blacklists = ""
  reject_on_spf_fail = false
  reject_on_quota = false
  verify_sender_headers = true
  send_limit_per_hour = 0
  policy_defaults_set = true

[antivirus]
  installed = false
  mail_scan = false
  sane_security = false
  rfxn = false
  realtime = false
  schedule = ""
  schedule_hour = 0
  quarantine = false
  quarantine_dir = ""
  max_file_mb = 0
  excludes = ""

[memcached]
  installed = false
  port = 11211
  memory_mb = 64
  max_conn = 1024

[acme]
  email = ""
  staging = false

[kernel]

[firewall]
  enabled = false
  preset = ""
  icmp = false
  xdp = false

  [firewall.protection]
    bruteforce = false
    max_retry = 0
    find_time_sec = 0
    ban_time_sec = 0
    recidive = false
    recidive_max = 0
    recidive_find_sec = 0
    recidive_ban_sec = 0
    rate_limit = false
    syn_per_sec = 0
    syn_burst = 0
    conn_limit = 0
    portscan = false
    scan_per_sec = 0
    scan_ban_sec = 0

[applications]
  enabled = false

  [applications.python]
    enabled = false

  [applications.node]
    enabled = false

[webmail]
  enabled = false
  host = ""
  port = 8091
  ai_enabled = false
  cert_mode = ""
  captcha = ""
  twofa = ""

[mailer]
  from = ""
  transport = ""
  host = ""
  port = 0
  security = ""
  username = ""
  password = ""

[notify]
  limit_pct = 0
  disk_free_pct = 0
  load_per_core = 0.0
  mem_free_pct = 0
  cert_expiry_days = 0
  db_conn_pct = 0
  mail_queue_max = 0

[log_retention]
  frequency = ""
  keep_n = 0
  compress = ""
  journald_max_mb = 0
  journald_days = 0
  configured = false

[updates]
  auto = false
  security_only = false
  time = ""
  auto_reboot = false
  reboot_time = ""
  configured = false

[setup]
  complete = false
  public_resolvers = ["1.1.1.1", "8.8.8.8"]

[network]
  ipv6_enabled = false
  forwarding = false
  mail_bind = ""
  ftp_bind = ""
  ssh_bind = ""
  source_route = true

[reboot]
  recurring = false
  freq = ""
  time = ""
  weekday = 0
  dom = 0

[security]
  captcha = ""
  twofa = ""

[health_check]
  schedule = ""
  hour = 0
  weekday = 0
  notify_on = ""
)";

// The search restarts at the beginning on each pass and ends when no marker is left, which
// replaces both the panel's and the mail server's host name. The 6 is the length of the marker and
// must change with it.
std::string defaultFile() {
  std::string text(kDefaultFile);
  for (size_t at; (at = text.find("@HOST@")) != std::string::npos;) text.replace(at, 6, hostName());
  return text;
}

// Covers the first start, where no file exists: Load has to create the directory and the file and
// still return a usable value.
TEST(Config, FirstLoadWritesEveryDefault) {
  base::TempDir root("config-test");
  auto cfg = Load(root.path());
  ASSERT_TRUE(cfg) << cfg.error().message();
  // Comparing the full text pins key order, indentation and blank lines as well as the values.
  EXPECT_EQ(*base::ReadFile(configFile(root)), defaultFile());
  // The file has room for passwords, such as smarthost_pass and stats_pass, hence the check that
  // group and others get no access.
  EXPECT_EQ(modeOf(configFile(root)), 0600u);
  EXPECT_EQ(modeOf(root.path() + "/etc"), 0750u);
  EXPECT_EQ(filesIn(root.path() + "/etc"), std::vector<std::string>{"config.toml"});
  EXPECT_EQ(cfg->Root(), root.path());
  EXPECT_EQ(cfg->Auth.AdminUsers, std::vector<std::string>{"root"});
  // The optional is empty because the default file has no services_tls table; a table that is
  // present fills it, as a later test shows.
  EXPECT_FALSE(cfg->ServicesTLS.has_value());

  // The second call finds the file and decodes it, so this compares the decoding path with the
  // value made from defaults.
  auto again = Load(root.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(codec::EncodeTOML(*again), codec::EncodeTOML(*cfg));
  // Default without any file encodes to the same text, so the first load adds nothing of its own.
  // The root is not part of the encoded text either.
  EXPECT_EQ(codec::EncodeTOML(Default(root.path())), defaultFile());
}

// Each case gives a partial file and a check that runs twice: once on the loaded value, and once
// after that value was saved in full and loaded again. The check is a plain function pointer, so
// the lambdas cannot capture; what they need must come from the configuration passed in.
TEST(Config, FileLoadsOverTheDefaults) {
  struct Case {
    const char* name;
    const char* file;
    void (*check)(const Config& c);
  } cases[] = {
      {"only a listener", "[panel]\nlisten = \"127.0.0.1:9443\"\n",
       [](const Config& c) {
         EXPECT_EQ(c.Panel.Listen, "127.0.0.1:9443");
         EXPECT_EQ(c.Panel.ShellTimeout, 30);
         EXPECT_EQ(codec::EncodeTOML(c.Web.Apache), codec::EncodeTOML(DefaultApacheSettings()));
         // Starting from the defaults and changing the one key from the file must give the same
         // encoding. That catches side effects on keys which the single checks above do not name.
         Config d = Default(c.Root());
         d.Panel.Listen = "127.0.0.1:9443";
         EXPECT_EQ(codec::EncodeTOML(c), codec::EncodeTOML(d));
       }},
      {"no administrators", "[auth]\nadmin_users = []\n",
       [](const Config& c) {
         // A list given as empty replaces the default list of root and is not taken for a missing
         // key, so root loses its administrator right here.
         EXPECT_TRUE(c.Auth.AdminUsers.empty());
         EXPECT_FALSE(c.Auth.IsAdmin("root"));
         EXPECT_EQ(c.Auth.PAMService, "panel");
       }},
      {"administrators untouched", "[auth]\npam_service = \"login\"\n",
       [](const Config& c) {
         // With the key absent from a table that is otherwise present, the default list stays.
         EXPECT_EQ(c.Auth.AdminUsers, std::vector<std::string>{"root"});
         EXPECT_TRUE(c.Auth.IsAdmin("root"));
         // Names must match exactly: neither letter case nor surrounding spaces are evened out.
         EXPECT_FALSE(c.Auth.IsAdmin("Root"));
         EXPECT_FALSE(c.Auth.IsAdmin(" root"));
       }},
      {"one mpm key", "[web.apache.mpm]\non = true\n",
       [](const Config& c) {
         const MPMSettings& m = c.Web.Apache.MPM;
         EXPECT_TRUE(m.On);
         // The file sets one key of this table, and the ten others must keep their defaults
         // instead of dropping to zero. The extra parentheses stop the preprocessor from splitting
         // the braced lists at their commas.
         EXPECT_EQ((std::vector<int64_t>{m.MaxMemFree, m.StartServers, m.MinSpareServers,
                                         m.MaxSpareServers, m.MinSpareThreads, m.MaxSpareThreads,
                                         m.ThreadsPerChild, m.MaxRequestWorkers,
                                         m.MaxConnectionsPerChild, m.ServerLimit}),
                   (std::vector<int64_t>{2048, 8, 6, 10, 25, 25, 25, 400, 3000, 400}));
         // A sibling table the file does not mention keeps its defaults as well, although another
         // table below the same parent was given.
         EXPECT_EQ(c.Web.Apache.Headers.FrameOptions, "SAMEORIGIN");
       }},
      {"unknown keys",
       "future = 1\n[panel]\nshell_timeout = 0\ncolour = \"red\"\n[nosuch]\nx = 1\n",
       [](const Config& c) { EXPECT_EQ(c.Panel.ShellTimeout, 0); }},
      {"lists and tables", R"([panel]
ips = ["192.0.2.1", "192.0.2.2"]
[kernel.sysctl]
"net.ipv4.ip_forward" = "1"
[[firewall.rules]]
action = "accept"
port = "22"
[[network.vlans]]
parent = "eth0"
id = 10
name = "eth0.10"
[[applications.node.series]]
series = "22"
patch = "22.3.0"
[services_tls]
active = { panel = "c1" }
[[services_tls.certs]]
id = "c1"
type = "selfsigned"
created = 2026-01-02T03:04:05Z
)",
       [](const Config& c) {
         // This case goes through the TOML shapes one after another: a plain list, a quoted key,
         // arrays of tables, an inline table and a date-time.
         EXPECT_EQ(c.Panel.IPs, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
         // The key is quoted in the file, so its dots belong to the name and the map gets one
         // entry instead of nested tables.
         EXPECT_EQ(c.Kernel.Sysctl.at("net.ipv4.ip_forward"), "1");
         // The size is asserted before the unchecked index below. The lines that use at() need no
         // such guard, since at() throws when the entry is missing.
         ASSERT_EQ(c.Firewall.Rules.size(), 1u);
         EXPECT_EQ(c.Firewall.Rules[0].Port, "22");
         ASSERT_EQ(c.Network.VLANs.size(), 1u);
         EXPECT_EQ(c.Network.VLANs[0].ID, 10);
         EXPECT_EQ(c.Applications.Node.Series.at(0).Patch, "22.3.0");
         ASSERT_TRUE(c.ServicesTLS.has_value());
         // The active map leads from a service name to a certificate id: "panel" gives "c1", which
         // is the id of the entry in the certificate list.
         EXPECT_EQ(c.ServicesTLS->Active.at("panel"), "c1");
         EXPECT_EQ(c.ServicesTLS->Certs.at(0).Type, "selfsigned");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir root("config-test");
    writeConfig(root, c.file);
    auto cfg = Load(root.path());
    ASSERT_TRUE(cfg) << cfg.error().message();
    c.check(*cfg);
    // Loading changes nothing on disk, and what is saved loads back the same.
    EXPECT_EQ(*base::ReadFile(configFile(root)), c.file);
    // Save replaces the partial file with the full configuration, so the second load no longer
    // depends on defaults being filled in for keys the test left out.
    ASSERT_TRUE(cfg->Save());
    auto again = Load(root.path());
    ASSERT_TRUE(again);
    c.check(*again);
    EXPECT_EQ(codec::EncodeTOML(*again), codec::EncodeTOML(*cfg));
  }
}

// Shows which empty values appear in the file and which are left out. The difference matters
// because a missing key takes its default on the next load.
TEST(Config, SaveWritesOnlyWhatWasSet) {
  base::TempDir root("config-test");
  Config c = Default(root.path());
  c.Auth.AdminUsers.clear();
  c.Panel.IPs = {"192.0.2.1"};
  ASSERT_TRUE(c.Save());
  std::string text = *base::ReadFile(configFile(root));
  EXPECT_NE(text.find("admin_users = []\n"), std::string::npos);  // so it stays empty
  EXPECT_NE(text.find("ips = [\"192.0.2.1\"]\n"), std::string::npos);
  // These are empty by default, so leaving them out loses nothing. The search covers the whole
  // text, so a new key, table or value that merely contains one of these words would fail the test
  // as well.
  for (const char* absent : {"restricted_usernames", "services_tls", "allowed_cidrs", "allowlist",
                             "shared_ips", "src_gateways", "sysctl", "disabled_crs_files"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }

  // Both parts are initialised by position: first the list with one certificate, then the map that
  // makes "c1" the active certificate of "mail". Reordering the members of the model type would
  // break this line.
  c.ServicesTLS =
      model::ServicesTLS{{{"c1", "custom", "Mine", "/c", "/k", "", "", {}}}, {{"mail", "c1"}}};
  c.RestrictedUsernames = {"admin"};
  ASSERT_TRUE(c.Save());
  text = *base::ReadFile(configFile(root));
  // Searching backwards from position 0 can match only at the very start, so this tests a prefix.
  // The position matters: in TOML a plain key written after a table header belongs to that table,
  // so top-level keys must come before [panel].
  EXPECT_EQ(text.rfind("restricted_usernames = [\"admin\"]\n\n[panel]\n", 0), 0u) << text;
  EXPECT_NE(text.find("[services_tls]\n"), std::string::npos);
  EXPECT_NE(text.find("[[services_tls.certs]]\n"), std::string::npos);
  // The optional table follows health_check, the last table of the default file.
  EXPECT_LT(text.find("[health_check]"), text.find("[services_tls]"));
}

TEST(Config, LoadRefusesBadFiles) {
  struct Case {
    const char* name;
    const char* file;
    // The expected text after the "decode <path>: " part; it may be just the beginning of the
    // cause.
    const char* cause;
  } cases[] = {
      {"wrong type", "[ftp]\npassive_min = \"low\"\n",
       "toml: key \"ftp.passive_min\": cannot decode string into integer"},
      {"syntax", "[panel\n", "toml: line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir root("config-test");
    writeConfig(root, c.file);
    auto cfg = Load(root.path());
    // An ASSERT, because the error below may be read only when loading has failed.
    ASSERT_FALSE(cfg);
    std::string want = "decode " + configFile(root) + ": " + c.cause;
    EXPECT_EQ(cfg.error().message().substr(0, want.size()), want);
    EXPECT_EQ(*base::ReadFile(configFile(root)), c.file);  // nothing written
  }
}

// The upgrade is triggered by the marker being false in the file. Load then replaces the listed
// mail values, sets the marker and writes the file back, so a later load leaves the
// administrator's choices alone.
TEST(Config, OldFilesGetTheMailPolicyDefaultsOnce) {
  base::TempDir root("config-test");
  writeConfig(root,
              "[mail]\npolicy_defaults_set = false\nmax_message_mb = 50\nstack = \"\"\n"
              "verify_sender_headers = false\nsend_limit_per_hour = 0\nspam_reject_score = 9\n");
  auto cfg = Load(root.path());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Mail.MaxMessageMB, 64);
  EXPECT_EQ(cfg->Mail.Stack, "exim-rspamd");
  EXPECT_TRUE(cfg->Mail.VerifySenderHeaders);
  // This value differs from the one in a new file, which has 0: a file with the marker false goes
  // from 0 to 300.
  EXPECT_EQ(cfg->Mail.SendLimitPerHour, 300);
  // The upgrade does not touch this key, so 9 stays although the default is 15.
  EXPECT_EQ(cfg->Mail.SpamRejectScore, 9);
  EXPECT_TRUE(cfg->Mail.PolicyDefaultsSet);
  // The file is read directly to show that Load itself stored the result, with no call to Save.
  std::string text = *base::ReadFile(configFile(root));
  EXPECT_NE(text.find("policy_defaults_set = true\n"), std::string::npos);
  EXPECT_NE(text.find("max_message_mb = 64\n"), std::string::npos);

  // Values chosen after the marker is set are kept.
  writeConfig(root, "[mail]\nmax_message_mb = 50\nsend_limit_per_hour = 0\nstack = \"\"\n");
  // This file omits the marker, and the default of true stands in for it. The same 50, 0 and empty
  // stack that were replaced above therefore pass through unchanged.
  cfg = Load(root.path());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Mail.MaxMessageMB, 50);
  EXPECT_EQ(cfg->Mail.SendLimitPerHour, 0);
  EXPECT_EQ(cfg->Mail.Stack, "");
}

// Absolute paths come back as they are, while relative ones are joined to the root and then
// normalised.
TEST(Config, PathsResolveAgainstTheRoot) {
  Config c = Default("/opt/panel");
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/etc/x", "/etc/x"},
      {"etc/tls/panel.crt", "/opt/panel/etc/tls/panel.crt"},
      {"", "/opt/panel"},
      {"./etc//a/../b/", "/opt/panel/etc/b"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    // The last case shows the normalisation: "." and the doubled slash vanish, "a/.." cancels out
    // and the trailing slash is dropped, leaving etc/b below the root. An empty path gives the
    // root itself.
    EXPECT_EQ(c.Path(tc.in), tc.want);
  }
  // A trailing slash on the root is removed too, so the same directory spelled both ways gives the
  // same paths.
  EXPECT_EQ(Default("/opt/panel/").Path(""), "/opt/panel");
  EXPECT_EQ(Default("").Path("etc/x"), "etc/x");  // never moved to the file system root
  EXPECT_EQ(c.LogoPath(), "/opt/panel/etc/branding/logo");
}

TEST(Config, ThresholdGettersGiveWorkingValues) {
  // Builds a fresh value and lets the given function set one field, so that each line below shows
  // a single input and the threshold it leads to.
  auto notify = [](auto set) {
    NotifyConfig n;
    set(n);
    return n;
  };
  // Zero, which a new file holds, counts as unset and gives 80. So does 101, while 100 is the
  // highest value kept.
  EXPECT_EQ(notify([](NotifyConfig& n) { n.LimitPct = 0; }).LimitThreshold(), 80);
  EXPECT_EQ(notify([](NotifyConfig& n) { n.LimitPct = 101; }).LimitThreshold(), 80);
  EXPECT_EQ(notify([](NotifyConfig& n) { n.LimitPct = 100; }).LimitThreshold(), 100);
  // The upper bound is one lower here than for the limit percentage: 100 falls back to 10, and 99
  // is kept.
  EXPECT_EQ(notify([](NotifyConfig& n) { n.DiskFreePct = 100; }).DiskFreeThreshold(), 10);
  EXPECT_EQ(notify([](NotifyConfig& n) { n.DiskFreePct = 99; }).DiskFreeThreshold(), 99);
  // A negative load gives 4.0. The exact comparison of 0.5 on the next line works because that
  // number has an exact binary form.
  EXPECT_EQ(notify([](NotifyConfig& n) { n.LoadPerCore = -1; }).LoadThreshold(), 4.0);
  EXPECT_EQ(notify([](NotifyConfig& n) { n.LoadPerCore = 0.5; }).LoadThreshold(), 0.5);
  EXPECT_EQ(notify([](NotifyConfig& n) { n.MemFreePct = 0; }).MemFreeThreshold(), 5);
  EXPECT_EQ(notify([](NotifyConfig& n) { n.CertExpiryDays = -3; }).CertExpiryWindow(), 14);
  EXPECT_EQ(notify([](NotifyConfig& n) { n.CertExpiryDays = 30; }).CertExpiryWindow(), 30);
  EXPECT_EQ(notify([](NotifyConfig& n) { n.DBConnPct = 101; }).DBConnThreshold(), 80);
  EXPECT_EQ(notify([](NotifyConfig& n) { n.MailQueueMax = -5; }).MailQueueThreshold(), 200);

  // The columns are the two inputs followed by the two expected results. 23 and 6 are the last
  // values kept; 24 and 7, like -1 and -1, fall back to hour 4 and weekday 1.
  struct Case {
    int64_t hour, weekday, wantHour, wantWeekday;
  } cases[] = {{0, 0, 0, 0}, {23, 6, 23, 6}, {24, 7, 4, 1}, {-1, -1, 4, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hour);
    HealthCheckConfig h;
    h.Hour = c.hour;
    h.Weekday = c.weekday;
    EXPECT_EQ(h.At(), std::make_pair(c.wantHour, c.wantWeekday));
  }
  // A fresh value has no schedule. The word must match exactly, so "weekly" counts and "Daily"
  // does not.
  HealthCheckConfig h;
  EXPECT_FALSE(h.Scheduled());
  h.Schedule = "weekly";
  EXPECT_TRUE(h.Scheduled());
  h.Schedule = "Daily";
  EXPECT_FALSE(h.Scheduled());
  // An empty level and an unknown one such as "WARN" both read as "fail"; "never" is passed
  // through.
  EXPECT_EQ(h.NotifyLevel(), "fail");
  h.NotifyOn = "WARN";
  EXPECT_EQ(h.NotifyLevel(), "fail");
  h.NotifyOn = "never";
  EXPECT_EQ(h.NotifyLevel(), "never");
}

TEST(ConfigStore, UpdatePublishesASavedCopy) {
  base::TempDir root("config-test");
  Store store;
  // The root is empty at this point, so Load also creates the file that the later updates replace.
  store.Set(*Load(root.path()));
  std::shared_ptr<const Config> before = store.Get();

  // The function changes a copy, which is saved and then published, so callers need no Save of
  // their own.
  ASSERT_TRUE(store.Update([](Config& c) {
    c.Firewall.Enabled = true;
    c.Panel.IPs.push_back("192.0.2.9");
  }));
  EXPECT_TRUE(store.Get()->Firewall.Enabled);
  EXPECT_FALSE(before->Firewall.Enabled);  // a published value never changes
  EXPECT_TRUE(before->Panel.IPs.empty());
  EXPECT_EQ(store.Root(), root.path());
  EXPECT_EQ(store.Path("etc/x"), root.path() + "/etc/x");
  // Reading the file again, instead of asking the store, proves that the update reached the disk.
  auto onDisk = Load(root.path());
  ASSERT_TRUE(onDisk);
  EXPECT_TRUE(onDisk->Firewall.Enabled);
  EXPECT_EQ(onDisk->Panel.IPs, std::vector<std::string>{"192.0.2.9"});
}

// Each thread keeps the value it last got: it must still see every publication, of its own
// store and not another's, while a value held from before stays as it was.
TEST(ConfigStore, EveryThreadSeesEachPublicationOfItsOwnStore) {
  Store a, b;
  // Before the first Set there is nothing to hand out, and Get returns a null pointer that callers
  // must expect.
  EXPECT_EQ(a.Get(), nullptr);
  a.Set(Default("/a0"));
  b.Set(Default("/b"));
  std::shared_ptr<const Config> held = a.Get();
  for (int round = 1; round <= 3; ++round) {
    std::string root = "/a" + std::to_string(round);
    // Joining at once puts the publication before the reads below; without it they would race with
    // Set.
    std::thread([&] { a.Set(Default(root)); }).join();  // published on another thread
    EXPECT_EQ(a.Get()->Root(), root);
    // Reading the second store between two reads of the first shows that a value remembered per
    // thread is not handed out for the wrong store.
    EXPECT_EQ(b.Get()->Root(), "/b");
    EXPECT_EQ(a.Get()->Root(), root);
  }
  EXPECT_EQ(held->Root(), "/a0");
}

// Two threads raise different counters in one store. If copying, changing, saving and publishing
// did not run as one step, a thread could start from an outdated copy and wipe out the other's
// increment. Both counters start at 0, so 20 rounds must end at exactly 20.
TEST(ConfigStore, ConcurrentUpdatesKeepEachOthersChanges) {
  base::TempDir root("config-test");
  Store store;
  store.Set(*Load(root.path()));
  constexpr int kRounds = 20;
  std::thread a([&] {
    for (int i = 0; i < kRounds; i++)
      ASSERT_TRUE(store.Update([](Config& c) { c.Notify.LimitPct++; }));
  });
  std::thread b([&] {
    for (int i = 0; i < kRounds; i++) ASSERT_TRUE(store.Update([](Config& c) { c.Reboot.Dom++; }));
  });
  a.join();
  b.join();
  EXPECT_EQ(store.Get()->Notify.LimitPct, kRounds);
  EXPECT_EQ(store.Get()->Reboot.Dom, kRounds);
  // The file must match the last published value as well, so a save may not be overtaken by an
  // older one.
  EXPECT_EQ(Load(root.path())->Reboot.Dom, kRounds);
}

TEST(ConfigStore, AThrowingMutationChangesNothingAndFreesTheStore) {
  base::TempDir root("config-test");
  Store store;
  store.Set(*Load(root.path()));
  std::string file = *base::ReadFile(configFile(root));
  EXPECT_THROW((void)store.Update([](Config& c) {
    // The field is changed before the throw, so a mutation working on the published value itself
    // would be visible afterwards.
    c.Setup.Complete = true;
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_FALSE(store.Get()->Setup.Complete);
  EXPECT_EQ(*base::ReadFile(configFile(root)), file);
  // A lock left held by the exception would make this second update block.
  EXPECT_TRUE(store.Update([](Config& c) { c.Setup.Complete = true; }));
  EXPECT_TRUE(store.Get()->Setup.Complete);
}

TEST(ConfigStore, AFailedSaveKeepsTheOldConfiguration) {
  base::TempDir root("config-test");
  Store store;
  store.Set(*Load(root.path()));
  std::string file = *base::ReadFile(configFile(root));

  // A file-size limit below the file's size makes every write fail, as a full disk would.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, write fails with EFBIG and Save can report it.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = old;
  // Only the soft limit is lowered; an unprivileged process could not raise a lowered hard limit
  // again. The first 512 bytes can still be written, so the failure may come with a half-written
  // file.
  tight.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  // The result is kept and checked only after the limit and the handler are restored. An ASSERT
  // that returned before that would leave the limit in force for the rest of the process.
  auto result = store.Update([](Config& c) { c.Firewall.Enabled = true; });
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(result);
  EXPECT_FALSE(store.Get()->Firewall.Enabled);
  // The old file must survive byte for byte, which rules out truncating it before the new content
  // is complete.
  EXPECT_EQ(*base::ReadFile(configFile(root)), file);
  EXPECT_EQ(filesIn(root.path() + "/etc"), std::vector<std::string>{"config.toml"});
}

}  // namespace
}  // namespace panel::config
