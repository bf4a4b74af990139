#pragma once
// The mail records: domains with their external MX hosts, mailboxes with their filter rules,
// blocked and allowed senders and vacation reply, forwarders and the accounts' webmail host
// names. Mailboxes and forwarders are named by their address with "@" written as "_at_", since
// record names cannot hold an at sign. Fields marked "credential" hold secrets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/codec/codec.h"

namespace panel::model {

struct MailMX {
  std::string Host;
  int64_t Priority = 0;

  template <class V>
  void fields(V& v) {
    v("Host", Host, "host");
    v("Priority", Priority, "priority");
  }
};

// Kind "maildomains", named by Domain.
struct MailDomain {
  std::string Domain;
  std::string Owner;
  std::string Mode;      // "off", "server", "own" or "external"
  std::string MailHost;  // the domain's own mail host for "own"
  std::string Cert;      // label of the certificate in use for the own mail host
  std::string CertFile;
  std::string KeyFile;
  std::string ChainFile;
  std::string CSRFile;  // a pending signing request for the mail host
  std::string CSRKeyF;  // and its private key
  std::vector<MailMX> ExtMX;
  std::string DKIMSelector;  // "mail" when empty
  std::string DKIMKey;       // credential: the DKIM private key
  std::string DKIMPublic;
  std::string DMARCPolicy;  // "none" when empty
  std::string DMARCRua;
  std::string CatchAll;
  bool SPF = false;
  bool SPFAllIPs = false;
  std::string SPFExtra;
  // The SPF text the panel itself last published at the zone's apex; empty when it has none
  // there. Only this record (or one equal to the current value) is the panel's to replace.
  std::string SPFRecord;
  base::Time Updated;

  template <class V>
  void fields(V& v) {
    v("Domain", Domain, "domain");
    v("Owner", Owner, "owner");
    v("Mode", Mode, "mode");
    v("MailHost", MailHost, "mailhost");
    v("Cert", Cert, "cert");
    v("CertFile", CertFile, "cert_file");
    v("KeyFile", KeyFile, "key_file");
    v("ChainFile", ChainFile, "chain_file");
    v("CSRFile", CSRFile, "csr_file");
    v("CSRKeyF", CSRKeyF, "csr_key_file");
    v("ExtMX", ExtMX, "ext_mx");
    v("DKIMSelector", DKIMSelector, "dkim_selector");
    v("DKIMKey", DKIMKey, "dkim_key");
    v("DKIMPublic", DKIMPublic, "dkim_public");
    v("DMARCPolicy", DMARCPolicy, "dmarc_policy");
    v("DMARCRua", DMARCRua, "dmarc_rua");
    v("CatchAll", CatchAll, "catchall");
    v("SPF", SPF, "spf");
    v("SPFAllIPs", SPFAllIPs, "spf_all_ips");
    v("SPFExtra", SPFExtra, "spf_extra");
    v("SPFRecord", SPFRecord, "spf_record");
    v("Updated", Updated, "updated");
  }

  // Whether this server receives the domain's mail: Mode is exactly "server" or "own".
  bool OnServer() const;
};

// The automatic reply of a mailbox; also exchanged as JSON under the same keys.
struct Vacation {
  bool Enabled = false;
  std::string Subject;
  std::string Message;
  int64_t Days = 0;   // days before the same sender is answered again
  std::string From;   // first day, YYYY-MM-DD; empty: no start
  std::string Until;  // last day; empty: no end

  template <class V>
  void fields(V& v) {
    v("Enabled", Enabled, "enabled", {.json = "enabled"});
    v("Subject", Subject, "subject", {.json = "subject"});
    v("Message", Message, "message", {.json = "message"});
    v("Days", Days, "days", {.json = "days"});
    v("From", From, "from", {.json = "from"});
    v("Until", Until, "until", {.json = "until"});
  }
};

struct MailCond {
  std::string Field;  // "from", "to", "cc", "subject" or "any"
  std::string Op;     // "is", "isnot", "contains" or "notcontains"
  std::string Value;  // a condition with an empty value is dropped

  template <class V>
  void fields(V& v) {
    v("Field", Field, "field", {.json = "field"});
    v("Op", Op, "op", {.json = "op"});
    v("Value", Value, "value", {.json = "value"});
  }
};

struct MailRule {
  std::string Match;  // "any", else every condition must hold
  std::vector<MailCond> Conds;
  std::string Action;  // "keep", "seen", "discard", "fileinto" or "redirect"
  std::string Arg;     // folder or address of the action
  bool Stop = false;

  template <class V>
  void fields(V& v) {
    v("Match", Match, "match", {.json = "match"});
    v("Conds", Conds, "conds", {.json = "conds"});
    v("Action", Action, "action", {.json = "action"});
    v("Arg", Arg, "arg", {.json = "arg"});
    v("Stop", Stop, "stop", {.json = "stop"});
  }
};

// Kind "mailboxes", named by Address with "@" as "_at_".
struct Mailbox {
  std::string Address;
  std::string Local;
  std::string Domain;
  std::string Owner;
  int64_t UID = 0;
  int64_t GID = 0;
  std::string Maildir;
  std::string PassHash;  // credential: "{CRYPT}" and a SHA-512 crypt string
  int64_t QuotaMB = 0;   // 0: none
  base::Time Created;
  std::optional<model::Vacation> Vacation;
  std::vector<MailRule> Rules;
  std::vector<std::string> Blocked;  // senders filed into "Junk"
  std::vector<std::string> Allowed;  // senders no block or rule applies to

  template <class V>
  void fields(V& v) {
    v("Address", Address, "address");
    v("Local", Local, "local");
    v("Domain", Domain, "domain");
    v("Owner", Owner, "owner");
    v("UID", UID, "uid");
    v("GID", GID, "gid");
    v("Maildir", Maildir, "maildir");
    v("PassHash", PassHash, "pass_hash");
    v("QuotaMB", QuotaMB, "quota_mb");
    v("Created", Created, "created");
    v("Vacation", Vacation, "vacation", {.omitEmpty = true});
    v("Rules", Rules, "rules", {.omitEmpty = true});
    v("Blocked", Blocked, "blocked", {.json = "blocked", .omitEmpty = true});
    v("Allowed", Allowed, "allowed", {.json = "allowed", .omitEmpty = true});
  }
};

// Kind "forwards", named by Source with "@" as "_at_".
struct Forward {
  std::string Source;
  std::string Local;
  std::string Domain;
  std::string Owner;
  std::vector<std::string> Dests;  // at most the plan's ForwardDestLimit
  bool KeepLocal = false;
  base::Time Created;

  template <class V>
  void fields(V& v) {
    v("Source", Source, "source");
    v("Local", Local, "local");
    v("Domain", Domain, "domain");
    v("Owner", Owner, "owner");
    v("Dests", Dests, "dests");
    v("KeepLocal", KeepLocal, "keep_local");
    v("Created", Created, "created");
  }
};

// Kind "webmailhosts", named by Host: an account's own host name for the webmail.
struct WebmailHost {
  std::string Host;
  std::string Owner;
  std::string Domain;    // the account's domain the host lies under
  std::string CertMode;  // "le" (the default), "own" or "default"
  bool Enabled = false;
  base::Time Created;

  template <class V>
  void fields(V& v) {
    v("Host", Host, "host");
    v("Owner", Owner, "owner");
    v("Domain", Domain, "domain");
    v("CertMode", CertMode, "cert_mode");
    v("Enabled", Enabled, "enabled");
    v("Created", Created, "created");
  }
};

// Whether host is acceptable as a webmail host name: after trimming white space, dropping one
// trailing dot and lower-casing, at most 253 characters of dot-separated labels (letters, digits
// and inner hyphens, 1 to 63 each) ending in a top-level label of two or more letters.
bool ValidWebmailHost(std::string_view host);

}  // namespace panel::model

// The encoding and decoding of mail domains and mailboxes, instantiated once in mail.cpp rather
// than in every unit that loads, saves or renders one.
PANEL_CODEC_EXTERN(panel::model::MailDomain);
PANEL_CODEC_EXTERN(panel::model::Mailbox);
