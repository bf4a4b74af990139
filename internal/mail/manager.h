#pragma once
// The mail records: mailboxes (kind "mailboxes"), mail domains (kind "maildomains") and
// forwarders (kind "forwards"), and the domain sets the mail server configuration is built
// from. The Manager keeps no cache: every call reads the records afresh, and it adds no lock of
// its own (the state store serialises writes).
//
//   mail::Manager mail(store, cfg);
//   model::Mailbox box;
//   box.Address = "info@example.com";
//   box.PassHash = TRY(mail::HashPassword(password));
//   TRY(mail.Save(box));
//
// Mailboxes and forwarders are named by their address with every "@" written "_at_"; an address
// whose name breaks the store's name rule cannot be stored.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/mail/stack.h"
#include "internal/model/mail.h"

namespace panel::config {
class Store;
}
namespace panel::state {
class Store;
}

namespace panel::mail {

inline constexpr std::string_view kMailboxKind = "mailboxes";
inline constexpr std::string_view kDomainKind = "maildomains";
inline constexpr std::string_view kForwardKind = "forwards";

// The record name of an address: every "@" replaced by "_at_".
std::string RecordName(std::string_view address);

// "{CRYPT}" and a SHA-512 crypt string of password with a fresh random salt, the form the mail
// server's password file stores. A password holding a carriage return, line feed or NUL is
// refused: it cannot stand on one line of that file. Errors read "hash password: ...".
base::Result<std::string> HashPassword(std::string_view password);

// Where the generated mail files go; the defaults are the host's.
struct Options {
  std::string SNIDir = "/etc/dovecot/panel-sni";  // per-host certificate copies
  std::string EximDir = "/etc/exim4";             // dkim/ and dkim_keys live here
  std::string EximGroup = "Debian-exim";
  // Trees owned by accounts: no certificate or key is ever read from below them as root.
  std::vector<std::string> HomeRoots = {"/home"};
};

// A per-host certificate of a mail domain with a host name of its own.
struct sniEntry {
  std::string Host;
  std::string Cert;
  std::string Key;
  std::string Chain;  // may be empty
};

// Whether name is a host name: dot-joined labels of letters, digits and inner hyphens, 1 to 63
// characters each. Only such names ever name a file or enter a configuration.
bool ValidHostName(std::string_view name);

// The numeric id of group (by default "Debian-exim"), 0 when there is none.
unsigned eximGID(const std::string& group = "Debian-exim");

// A fresh 2048-bit RSA key: the private key as PKCS #1 PEM ("RSA PRIVATE KEY") and the public
// key as the standard base64 of its SubjectPublicKeyInfo, on one line.
struct DKIMKeyPair {
  std::string PrivatePEM;
  std::string PublicB64;
};
base::Result<DKIMKeyPair> GenerateDKIM();

class Manager {
 public:
  Manager(state::Store& store, config::Store& cfg, Options opts = {});

  // The stack of [mail] stack, "exim-rspamd" when that is empty or unknown.
  MailStack ActiveStack() const;

  // The default certificate and key of the mail services: [mail] tls_cert and tls_key when both
  // are set, else the panel's own, resolved against the root.
  std::pair<std::string, std::string> tlsCertKey() const;
  // The mode "own" domains with certificate and key set, under valid host names.
  std::vector<sniEntry> sniEntries() const;
  // Rebuilds the per-host certificate directory and returns the entries staged. Files are read
  // without following symbolic links, only when regular, and never from below an account's home.
  std::vector<sniEntry> stageSNI() const;
  // Writes the Exim DKIM key files and their index, and removes keys no domain has any more.
  base::Result<void> stageDKIM() const;

  state::Store& store() const { return st; }
  config::Store& config() const { return cfg; }

  // Every mailbox, by Address in byte order; unreadable records are skipped. Fails only when
  // the kind cannot be listed.
  base::Result<std::vector<model::Mailbox>> List() const;
  // The mailboxes whose Owner is exactly owner, by Address.
  base::Result<std::vector<model::Mailbox>> ListByOwner(std::string_view owner) const;
  base::Result<model::Mailbox> Get(std::string_view address) const;
  bool Exists(std::string_view address) const;
  base::Result<void> Save(const model::Mailbox& box);
  // Removes the record only; the Maildir stays.
  base::Result<void> Delete(std::string_view address);

  // Every mail domain record in record-name order; unreadable ones skipped.
  std::vector<model::MailDomain> AllDomains() const;
  // The owner's mail domains by Domain.
  std::vector<model::MailDomain> ListDomainsByOwner(std::string_view owner) const;
  // The distinct domains of all mailboxes, sorted.
  std::vector<std::string> Domains() const;

  // Every forwarder, by Source in byte order; unreadable records are skipped.
  base::Result<std::vector<model::Forward>> ListForwards() const;
  base::Result<std::vector<model::Forward>> ListForwardsByOwner(std::string_view owner) const;
  // 0 when the forwarders cannot be listed.
  size_t CountForwardsByOwner(std::string_view owner) const;
  base::Result<model::Forward> GetForward(std::string_view address) const;
  bool ForwardExists(std::string_view address) const;
  base::Result<void> SaveForward(const model::Forward& fwd);
  // A forwarder that does not exist is no error.
  base::Result<void> DeleteForward(std::string_view address);

  // The distinct domains of all forwarders, sorted.
  std::vector<std::string> ForwardDomains() const;
  // The domains mail is accepted for locally: those of mailboxes and forwarders, sorted.
  std::vector<std::string> LocalDomains() const;
  // The forwarder domains with no mailbox, sorted.
  std::vector<std::string> ForwardOnlyDomains() const;

 private:
  state::Store& st;
  config::Store& cfg;
  Options opts;
};

}  // namespace panel::mail
