#pragma once
// The server's FTP service: ProFTPD from the distribution, serving only the panel's virtual
// logins. Each login is a record of kind "ftpusers" that Apply turns into ProFTPD's own password
// and group files; a login works under the numeric ids of the hosting account that owns it and
// is locked into its folder. FTPS (explicit TLS) is on by default and plain FTP is refused unless
// the administrator allows it.
//
// ProFTPD reads panel.passwd as a colon-separated file, one login per line, so every field of a
// record is allow-listed before it becomes a line: a record that could add a line, a field or
// another account's ids is left out of the file (and logged), never escaped.
//
//   ftp::Manager ftp(store, cfg);
//   TRY(ftp.Install(jobLog));          // apt, configuration, auth files, start, ledger
//   TRY(ftp.Save(login));              // a new or changed login ...
//   TRY(ftp.Apply(jobLog));            // ... reaches ProFTPD's files and the running daemon

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/model/user.h"
#include "internal/state/state.h"

namespace panel::ftp {

inline constexpr std::string_view kKind = "ftpusers";
inline constexpr std::string_view kProgram = "/usr/sbin/proftpd";
inline constexpr std::string_view kConfDir = "/etc/proftpd";
inline constexpr std::string_view kConfPath = "/etc/proftpd/proftpd.conf";
inline constexpr std::string_view kOrigPath = "/etc/proftpd/proftpd.conf.orig";
inline constexpr std::string_view kModulesPath = "/etc/proftpd/modules.conf";
inline constexpr std::string_view kPasswdPath = "/etc/proftpd/panel.passwd";
inline constexpr std::string_view kGroupPath = "/etc/proftpd/panel.group";
// The packages: the daemon, and the module set that holds mod_tls.
inline constexpr const char* kPackages[] = {"proftpd-core", "proftpd-mod-crypto"};

// What the generated configuration is made of.
struct ConfInput {
  bool IncludeModules = false;  // modules.conf exists
  bool LoadTLS = false;         // modules.conf does not load mod_tls.c itself
  std::string Umask;            // blank: "022"
  std::string BindIP;           // blank: every address
  std::string MasqIP;
  int64_t PassiveMin = 0;
  int64_t PassiveMax = 0;
  bool TLS = false;
  bool AllowPlain = false;
  std::string Cert, Key;
  bool ECKey = false;  // the key is an EC key: ProFTPD takes that pair as TLSEC*
};

// The text of proftpd.conf. The TLS block has no <IfModule>: when mod_tls cannot load,
// "proftpd -t" fails instead of serving plain FTP while FTPS is on.
std::string ftpConf(const ConfInput& in);
// Whether the PEM text holds an EC private key (ProFTPD wants RSA and EC pairs named apart).
bool pemKeyIsEC(std::string_view keyPEM);
// The address ProFTPD binds: blank for every address, the main address for "main", the value
// itself otherwise (all trimmed).
std::string ftpBindIP(std::string_view bind, std::string_view mainIP);
// Whether the module list loads mod_tls.c, read as ProFTPD reads it (directive names in any
// case, "#" comments, blank lines).
bool ModulesLoadTLS(std::string_view modulesConf);

// The settings the FTP server page refuses: a umask that is not three or four octal digits, and
// a masquerade address that is neither an IPv4 address nor a host name. Blank is allowed for
// both (the default umask; no masquerading).
bool ValidUmask(std::string_view umask);
bool ValidMasqAddress(std::string_view addr);

// The short name rule of a login, on the trimmed, lower-cased name: 1 to 32 of a-z 0-9 _ . -,
// starting with a letter or digit.
bool ValidShortName(std::string_view shortName);
// Whether text holds ":" or a control character, which would split or add passwd lines.
bool UnsafeField(std::string_view text);

// The SHA-512 crypt hash ProFTPD checks ("$6$", 16 salt characters), made in process.
base::Result<std::string> HashPassword(std::string_view password);

// Whether ProFTPD is on the host (the pages' notion of installed).
bool Installed();
// Whether systemd reports proftpd active.
bool Running();

// A new login as the FTP accounts page asks for it.
struct CreateInput {
  std::string Owner;      // the hosting account
  std::string OwnerHome;  // its home, which every login's folder lies in
  std::string Name;       // the short name, as typed
  std::string Password;   // as typed, untrimmed
  std::string Directory;  // relative to the home; blank for the home itself
  int64_t MaxFTP = 0;     // the plan's limit; 0: none
};

// The folder a login of this home gets for directory: the home joined with the cleaned
// "/"+directory, so ".." cannot climb above the home.
std::string LoginFolder(const std::string& home, std::string_view directory);
// The folder as the page shows it: "~", "~/<rest>", or the absolute path.
std::string FolderShown(const std::string& home, const std::string& folder);

class Manager {
 public:
  Manager(state::Store& store, config::Store& cfg) : store(store), cfg(cfg) {}

  // Every login, by name in byte order; a record that fails to load is skipped.
  base::Result<std::vector<model::FTPUser>> List() const;
  base::Result<std::vector<model::FTPUser>> ListByOwner(std::string_view owner) const;
  int64_t CountByOwner(std::string_view owner) const;
  bool Exists(std::string_view login) const;
  base::Result<model::FTPUser> Get(std::string_view login) const;
  base::Result<void> Save(const model::FTPUser& user);
  // Checks and saves a new login and makes its folder (inside the home, never through a link,
  // owned by the account). The error is the text the page shows. The caller runs Apply.
  base::Result<model::FTPUser> Create(const CreateInput& in);
  // Stores a new password for the login; "Password must be at least 8 characters." when short.
  base::Result<void> ChangePassword(model::FTPUser user, std::string_view password);
  // Removes the login's record; the caller runs Apply afterwards.
  base::Result<void> Delete(std::string_view login);

  // Installs, configures and starts ProFTPD; on a host that has it, regenerates the same way.
  base::Result<void> Install(base::Writer& log);
  // Removes ProFTPD and its files; the login records stay for a later install.
  base::Result<void> Uninstall(base::Writer& log);
  // Rewrites the auth files and the configuration, which replaces the one before only once
  // ProFTPD (when installed, running or not) accepts it; reloads a running ProFTPD. Two
  // callers never write the files at the same time.
  base::Result<void> Apply(base::Writer& log);

  // The passwd and group texts for these records: a record whose fields could change the
  // file's lines, whose ids are not its owner's, or whose folder is outside its owner's home is
  // left out with a line in log.
  struct AuthFiles {
    std::string Passwd, Group;
  };
  static AuthFiles authFiles(const std::vector<model::FTPUser>& users, base::Writer& log);

 private:
  int64_t count() const;
  // The text of proftpd.conf for the current settings; an error for a setting it cannot hold.
  base::Result<std::string> configText() const;
  base::Result<void> writeUsers(base::Writer& log);

  state::Store& store;
  config::Store& cfg;
  std::mutex applyMu;   // one writer of the configuration and auth files at a time
  std::mutex createMu;  // the existence check and the save of one new login go together
};

}  // namespace panel::ftp
