#pragma once
// A small FTP client over libcurl, for copying files between a remote FTP server and a file
// root: one logged-in control connection that lists folders, retrieves files as streams and
// stores streams as files, then quits. It is written for servers the panel does not trust:
//   - it dials only the addresses it is given (resolved and checked by the caller), and every
//     data connection goes to the control connection's address, whatever a PASV reply names;
//   - a connect (with login) ends after a time limit, and a transfer or a reply that makes no
//     progress for the stall limit ends with an error;
//   - remote paths, user names and passwords with control characters are refused before a
//     command is sent (libcurl sends the credentials as they are, a line break would add
//     commands), and the credentials go to libcurl alone, never into a URL or an error text.
//
//   auto addrs = TRY(files::ftpTargetAllowed(host, ownAddrs));  // account users: public servers
//   only auto c = TRY(files::FTPClient::Connect({.Host = host, .Addrs = addrs, .User = u, .Pass =
//   p})); auto entries = TRY(c.List("/pub"));

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/files/files.h"

namespace panel::files {

// One entry of a remote listing; Dir only for folders (links and files are not).
struct FTPEntry {
  std::string Name;
  uint64_t Size = 0;
  std::string MTime{};  // "YYYY-MM-DD HH:MM" as the server lists it; empty when unknown
  bool Dir = false;
};

struct FTPDial {
  std::string Host;
  int Port = 21;
  // The addresses to dial, in order; the host is not resolved again. Empty: the host is
  // resolved once here and every address it has is dialled.
  std::vector<std::string> Addrs{};
  std::string User{};  // blank: "anonymous"
  std::string Pass{};
  std::chrono::milliseconds ConnectTimeout{8000};
  // How long a transfer or a reply may go without progress.
  std::chrono::milliseconds Stall{60000};
};

// Receives the bytes of a retrieved file as they arrive.
using Sink = std::function<base::Result<void>(const char* data, size_t n)>;

class FTPClient {
 public:
  // Dials, logs in and checks the login by changing to its first folder.
  static base::Result<FTPClient> Connect(const FTPDial& dial);
  FTPClient(FTPClient&&) noexcept;
  FTPClient& operator=(FTPClient&&) noexcept;
  // Quits (QUIT) and closes the connection.
  ~FTPClient();

  // The entries of the folder path ("" or ".": the login folder), "." and ".." left out, in
  // the server's order. Machine listings (MLSD) are asked first, Unix "ls -l" lines otherwise.
  base::Result<std::vector<FTPEntry>> List(std::string_view path);
  // Retrieves the file at path from its start into sink.
  base::Result<void> Retrieve(std::string_view path, const Sink& sink);
  // Stores what body reads as the file at path.
  base::Result<void> Store(std::string_view path, const Source& body);
  // Creates the folder at path, one level (MKD path as given).
  base::Result<void> MakeDir(std::string_view path);
  // Deletes the file at path (DELE path as given).
  base::Result<void> Delete(std::string_view path);

  struct Conn;

 private:
  base::Result<void> command(std::string_view verb, std::string_view path);
  explicit FTPClient(std::unique_ptr<Conn> c);
  std::unique_ptr<Conn> c;
};

// Whether an account user may reach host: every address it resolves to must be public (not
// loopback, private, link-local, the providers' shared space 100.64.0.0/10 or unspecified,
// also when written inside an IPv6 address). The addresses to dial, or "can't resolve %q" /
// "%s points at a private or internal address (%s): an account reaches only servers on the public
// internet, never this server or a private network".
// The host's own addresses (ownAddrs) count as internal: its services would take the request
// for one of its own.
base::Result<std::vector<std::string>> ftpTargetAllowed(std::string_view host,
                                                        const std::vector<std::string>& ownAddrs);
// Whether the address (IPv4 or IPv6 text) is of a class account users may not reach.
bool internalAddress(std::string_view addr);

// The deepest folder level a pull goes to.
inline constexpr int kPullDepth = 32;

// Copies the remote file or folder at remote into the folder local of tree, under its last
// element's name (keepFileName; "bad remote name" when none is left): a folder with everything
// below it, in listing order, stopping at the first error, at most kPullDepth levels deep.
// What was copied before an error stays.
base::Result<void> ftpPull(FTPClient& c, std::string_view remote, bool isDir, const Tree& tree,
                           std::string_view local);
// Stores each regular file of names (paths in tree) in the remote folder remote under its base
// name, in order. A name outside the root, one that cannot be opened and anything but a file
// or a folder are skipped; a folder fails, since it cannot be read as a file.
base::Result<void> ftpRemotePush(FTPClient& c, std::string_view remote,
                                 const std::vector<std::string>& names, const Tree& tree);

// Listing lines as servers send them; lines that cannot be read are left out.
std::vector<FTPEntry> parseMLSD(std::string_view text);
// now is the current Unix time, for the year that "ls -l" leaves out of recent entries.
std::vector<FTPEntry> parseUnixList(std::string_view text, int64_t now);

}  // namespace panel::files
