#pragma once
// Host administration through the host's own tools: the Unix users behind hosting accounts and
// administrator logins (names, creation and removal, home layout, login locks, shells,
// passwords, disk quotas), and the host's identity and clock (host name, "/etc/hosts", time
// zone, network time). Passwords reach "chpasswd" on its standard input only; they never appear
// on a command line, in a log line or in an error text. Nothing here keeps state or takes a
// lock; callers serialise changes to one account or to the host's identity themselves.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::system {

// One line of the host's password file.
struct SysUser {
  std::string Username;
  int64_t UID = 0;
  std::string Home;
  std::string Shell;
};

// Checks the user-name rule ^[a-z_][a-z0-9_-]{0,31}$; fails with "invalid username %q
// (lowercase letter/underscore start, then a-z0-9_-, max 32)".
base::Result<void> ValidUsername(std::string_view name);
// Whether name, in any case, is a reserved service user or one of extra (trimmed, any case).
bool ReservedUsername(std::string_view name, const std::vector<std::string>& extra);
// The 35 reserved service user names, sorted.
std::vector<std::string> ReservedServiceUsers();

// Whether the host's user database (any configured name service) knows the user.
bool Exists(std::string_view name);
// The user's numeric ids and home (HostHome of its entry, home.h) from the host's user database;
// "user: unknown user %s" when it has no such user.
struct UserIDs {
  int64_t UID = 0;
  int64_t GID = 0;
  std::string Home;
};
base::Result<UserIDs> Lookup(std::string_view name);
struct PasswdEntries;
// The users of a password file with lowest <= id < 65000, in file order.
std::vector<SysUser> SystemUsers(const PasswdEntries& entries, int64_t lowest);
// The users of "/etc/passwd" so.
base::Result<std::vector<SysUser>> SystemUsers(int64_t lowest);
// The user's login shell from "/etc/passwd"; empty when not found.
std::string CurrentShell(std::string_view name);

// useradd --create-home --user-group --home-dir home --shell shell name.
base::Result<void> CreateUser(std::string_view name, std::string_view shell, std::string_view home);
// userdel name (the home stays).
base::Result<void> DeleteUser(std::string_view name);
// usermod -s shell name.
base::Result<void> SetShell(std::string_view name, std::string_view shell);
// Enabled: unlocks the password and removes the expiry date; disabled: locks the password and
// expires the account. The usermod step may fail (a password already locked); the result is
// that of chage.
base::Result<void> SetLogin(std::string_view name, bool enabled);

// Creates the account's home layout (home, www, tmp owned by the account; logs, configs, mail,
// backups owned by root with the account's group; all 0750). An entry that exists as anything
// but a directory, a symbolic link included, fails the layout and is left untouched.
base::Result<void> HomeLayout(const std::string& home, int64_t uid, int64_t gid);

// The group the web servers run as ("www-data"); -1 when the host has none.
int64_t WebServerGID();
// The mode of the directories the web servers read in a home ("www", document roots and what
// the panel makes on the way): the owner, and the web servers' group, which owns them; other
// accounts nothing.
inline constexpr unsigned kWebTreeMode = 0750;
// Opens a home to the web servers and to nobody else: the open directory fd gets the web
// servers' group (its own when the host has none) and the mode of its owner's bits with only the
// group's search bit added (0700 becomes 0710), so that nginx and Apache can pass through to the
// document roots while other accounts cannot even look up a name in it. With uid >= 0 the
// owner is set too. Owner and mode errors are returned.
base::Result<void> ShareHomeWithWebServer(int fd, int64_t uid = -1);
// The same for the home at path, opened without following a symbolic link.
base::Result<void> ShareHomeWithWebServer(const std::string& home, int64_t uid = -1);

// One mount of the host as /proc/self/mountinfo lists it: its mount point and its mount and
// file-system options, joined by a comma.
struct Mount {
  std::string Target, Options;
};
// The mounts listed in text, a mountinfo file (escaped blanks and backslashes read back).
std::vector<Mount> ParseMountinfo(std::string_view text);
// The host's mounts, read once for many look-ups; none when /proc is not there.
std::vector<Mount> ReadMounts();
// Whether the mount has user quotas on (usrquota among its options).
bool HasUserQuota(const Mount& m);
// The mount that holds path: the one of the longest mount point the path (made absolute and
// real as far as it exists) lies under; null when none does.
const Mount* MountHolding(const std::vector<Mount>& mounts, std::string_view path);

// Sets the user's block quota (limitMB MiB, soft and hard; 0 removes it) on the file system that
// holds path ("/home" when empty), when that file system has user quotas; otherwise nothing.
// mounts is the host's mount table (ReadMounts): a caller setting many quotas reads it once.
base::Result<void> SetDiskQuota(std::string_view name, std::string_view path, int64_t limitMB,
                                const std::vector<Mount>& mounts);
base::Result<void> SetDiskQuota(std::string_view name, std::string_view path, int64_t limitMB);
// Whether user quotas are on for the file system that holds path ("/home" when empty).
bool QuotaActive(std::string_view path);
bool QuotaActive(const std::vector<Mount>& mounts, std::string_view path);

// The SHA-512 crypt hash of password ("$6$", 16 salt characters from the kernel), made in
// process with libcrypt, as the shadow file, Dovecot and ProFTPD check it. A password holding a
// line break or NUL is refused: every file these hashes stand beside is line-based.
base::Result<std::string> CryptSHA512(std::string_view password);

// Sets the user's password through chpasswd. Names holding ":", and names or passwords holding
// a line break or NUL, are refused before anything runs.
base::Result<void> SetPassword(std::string_view name, std::string_view password);
// Restores a stored crypt hash through "chpasswd -e"; an empty, "!" or "*" hash fails with "no
// usable password hash to restore".
base::Result<void> SetPasswordHash(std::string_view name, std::string_view hash);
// The user's hash as stored in "/etc/shadow" (lock marks included) and whether it was found.
struct ShadowEntry {
  std::string Hash;
  bool Found = false;
};
ShadowEntry ShadowHash(std::string_view name);

// The root-owned tree of what root daemons read or write for an account. An account owns its
// home and can rename anything in it, so generated vhosts, PHP-FPM pools, PHP ini directories
// and logs never live there: these are the only places they go (names are not checked).
//   AccountLogDir("bob")               "/var/log/panel/accounts/bob"   (web and PHP logs)
//   AccountConfigDir("bob")            "/etc/panel/accounts/bob"
//   AccountWebDir("bob", "a.example")  "/etc/panel/accounts/bob/web/a.example"  (vhosts)
//   AccountPHPDir("bob", "8.2")        "/etc/panel/accounts/bob/php/8.2"  (pool, ini files)
//   AccountSSLDir("bob", "a.example")  "/etc/panel/accounts/bob/ssl/a.example"  (certificates)
std::string AccountLogDir(std::string_view name);
std::string AccountConfigDir(std::string_view name);
std::string AccountWebDir(std::string_view name, std::string_view domain);
std::string AccountSSLDir(std::string_view name, std::string_view domain);
std::string AccountPHPDir(std::string_view name, std::string_view series);
// Makes the account's configuration and log directories root:<gid> 0750, so that what the
// account runs (its command-line PHP, its cron jobs) reads its ini files and logs and never
// writes there, and lets every account pass through the directories above them (search
// permission only, no listing of other accounts' names). An existing directory is set again.
base::Result<void> EnsureAccountDirs(std::string_view name, int64_t gid);
// Removes both directories with everything in them (links are removed, never followed), so
// that a later account of the same name starts without the old one's files. Answers the
// directories that were there.
base::Result<std::vector<std::string>> RemoveAccountDirs(std::string_view name);

// The host's time zone and whether systemd-timesyncd is active.
struct TimeInfo {
  std::string Zone;
  bool NTP = false;
};
TimeInfo TimeStatus();
// The zones offered for selection from "/usr/share/zoneinfo", sorted.
std::vector<std::string> ListTimezones();
// timedatectl set-timezone; "invalid timezone" for a name outside [A-Za-z0-9._/+-]+.
base::Result<void> SetTimezone(std::string_view zone);
// timedatectl set-ntp true|false.
base::Result<void> SetNTP(bool on);
// hostnamectl set-hostname; "invalid hostname" for anything but a host name below 254 characters.
base::Result<void> SetHostname(std::string_view name);
// Rewrites "/etc/hosts" so that the host name (and its short name) map to mainIP, or to
// 127.0.1.1 when mainIP is empty, and the "127.0.0.1" lines read "localhost localhost.localdomain"
// followed by their other aliases. Invalid input ("hostname is required", "invalid hostname",
// "invalid main IP %q") writes nothing.
base::Result<void> SetHostIdentity(std::string_view mainIP, std::string_view hostname);

}  // namespace panel::system
