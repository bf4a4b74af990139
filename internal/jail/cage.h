#pragma once
// Chroot cages for jailed hosting accounts. A cage is a small root file system that jailkit
// builds in "/var/lib/panel/jails/<user>"; the account's real home is bound read-write into it
// at /home/<user>, and the account's password-file entry points at jailkit's chroot shell, so an
// SSH login, a cron job or a PHP command line of the account starts inside the cage. Operations
// take the log writer of the job they run in and write "==> " steps and "!! " warnings to it.
//
// The password file is only ever changed through "usermod", which takes the shadow-suite lock,
// so a cage change never races a "useradd" of another account; what runs as the account is
// stopped first, since usermod refuses to move an account in use (MoveAccount).
//
//   TRY(jail::BuildCage("alice", 1001, 1001, "/home/alice", profile.Sections, profile.Extra, log));
//   if (!jail::CageReady("alice")) refuse();

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace panel::jail {

// The directory that holds every cage, whatever the panel root.
inline constexpr std::string_view kCageBase = "/var/lib/panel/jails";
inline constexpr std::string_view kJkInit = "/usr/sbin/jk_init";
inline constexpr std::string_view kJkChrootsh = "/usr/sbin/jk_chrootsh";
inline constexpr std::string_view kJkCp = "/usr/sbin/jk_cp";
inline constexpr std::string_view kJailGroup = "jail";
inline constexpr std::string_view kChrootshIni = "/etc/jailkit/jk_chrootsh.ini";

// The jailkit sections a cage gets when its profile names none.
std::vector<std::string> DefaultSections();

// The cage root of an account: "/var/lib/panel/jails/<user>".
std::string Root(std::string_view user);
// "/run/panel/app/<user>", the account's application socket directory inside its cage.
std::string AppSockDir(std::string_view user);
// The host password-file home of a jailed account: "<Root>/./home/<user>" (jailkit enters the
// part before "/./" and starts the shell in the part after it).
std::string CageHome(std::string_view user);

// Whether jailkit is installed ("/usr/sbin/jk_init" and "/usr/sbin/jk_chrootsh" exist).
bool Installed();
// Installs jailkit when missing (recording the feature's footprint in the install ledger),
// then EnsureSetup.
base::Result<void> Install(base::Writer& w);
// Creates the group "jail" and writes the chroot shell's configuration, each when missing or
// changed: a host that had jailkit before the panel has neither.
base::Result<void> EnsureSetup(base::Writer& w);

// Builds or rebuilds the account's cage and confines its login to it (EnsureSetup first; the
// build fails when the account cannot be added to the group "jail"). Fails with "jailkit is not
// installed" before anything is done when jailkit is missing, and for a user name that the cage
// paths and units cannot carry. Repeating a build on an unchanged cage restarts nothing.
base::Result<void> BuildCage(std::string_view user, int64_t uid, int64_t gid,
                             const std::string& home, std::vector<std::string> sections,
                             const std::vector<std::string>& extras, base::Writer& w);

// Releases the account from its cage: password-file home and shell set to the given ones, out
// of the group "jail", the cage's units, mounts and files removed, and the real home given back
// to the account and opened to the web servers' group only (system::ShareHomeWithWebServer);
// gid is the account's group. Fails, changing nothing, when the password file cannot be changed.
// Callers run it only for an account that has or had a cage (CageExists), never for an
// ordinary account, whose home must keep its owner.
base::Result<void> TeardownCage(std::string_view user, int64_t gid, const std::string& home,
                                const std::string& shell, base::Writer& w);

// Sets the account's password-file home and shell. usermod refuses an account with a running
// process, so first the account's PHP-FPM masters are stopped and its login sessions ended, and
// the call waits (30 s at most) for its processes to end; the masters stopped are started again
// afterwards, whatever the outcome, and each of these is written to w. Fails, changing nothing,
// naming every process of the account still running then (a cron job, a shell of another
// session); and when a master does not start again.
base::Result<void> MoveAccount(std::string_view user, const std::string& home,
                               const std::string& shell, base::Writer& w);
// How long MoveAccount waits for the account's processes to end: PHP-FPM first finishes the
// requests it serves.
inline constexpr std::chrono::seconds kQuiesceWait{30};

// Points the account's password-file entry at its cage and the chroot shell (MoveAccount).
base::Result<void> ConfineLogin(std::string_view user, base::Writer& w);

// Makes the application runtimes (runtimesDir, bound read-only at the same path), the CA store,
// the resolver configuration and the socket directory usable inside the cage.
base::Result<void> SetupApp(std::string_view user, const std::string& runtimesDir, base::Writer& w);

// What keeps the account's cage from being entered safely: nothing when it is complete.
// Complete means: the cage root is a root-owned directory that is no symbolic link, it holds
// the cage's own "etc/passwd" with the account's line and a shell, and the account's real home
// is mounted at "home/<user>". The texts read "no cage at <root>", "cage <root> is incomplete:
// <what is missing>".
std::optional<std::string> CageProblem(std::string_view user);
// Whether a command of the account may run inside its cage now (CageProblem finds nothing).
bool CageReady(std::string_view user);
// Whether anything of a cage is left for the account: its cage root exists, or its password
// entry still names the chroot shell.
bool CageExists(std::string_view user);

// Checks that a user name can be carried by cage paths, unit names and the login hook: the
// user-name rule ^[a-z_][a-z0-9_-]{0,31}$; fails with "invalid username %q ...".
base::Result<void> CheckUser(std::string_view user);

// Implementation details, exposed for the tests.
namespace detail {
// Clears the set-user-id and set-group-id bits (and the sticky bit) of every regular file below
// root. The walk never follows a symbolic link, stays on root's device and skips every mount
// point below root (the bound home, /proc, the read-only binds): a file of the host is never
// changed. A regular file with further hard links is first replaced by a private copy, so
// clearing its bits cannot reach another name of it. Returns the number of files changed.
int stripSetuidBits(const std::string& root);
// The cage's "/etc/group" text for the account.
std::string cageGroupText(std::string_view user, int64_t gid);
// The cage's "/etc/passwd" text: exactly the root line and the account's line.
std::string cagePasswdText(std::string_view user, int64_t uid, int64_t gid);
// Sets the password-file home and shell through usermod; "user %s not found in /etc/passwd"
// when the file has no line for the user (nothing runs then).
base::Result<void> setPasswdHomeShell(std::string_view user, const std::string& home,
                                      const std::string& shell);
// MoveAccount with the wait given.
base::Result<void> moveAccount(std::string_view user, const std::string& home,
                               const std::string& shell, base::Writer& w,
                               std::chrono::milliseconds wait);
}  // namespace detail

}  // namespace panel::jail
