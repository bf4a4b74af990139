#pragma once
// The catalogue of mail stacks (an MTA, Dovecot and one spam-filtering arrangement) and the
// status of the one installed. Only the Exim stack can be applied so far; the Postfix stacks are
// listed but not Ready.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::mail {

inline constexpr std::string_view kDefaultStack = "exim-rspamd";

struct StackTrait {
  std::string Label;
  std::string Value;
};

struct MailStack {
  std::string Key;
  std::string Title;
  std::string MTA;       // "exim" or "postfix"
  std::string Antispam;  // "rspamd" or "lean"
  std::string Summary;
  std::vector<std::string> Pros;
  std::vector<std::string> Cons;
  std::vector<StackTrait> Traits;
  std::string Tradeoff;
  std::vector<std::string> Packages;
  std::vector<std::string> Services;
  bool Redis = false;
  bool Ready = false;

  // The MTA's systemd unit: "postfix" or "exim4".
  std::string MTAUnit() const { return MTA == "postfix" ? "postfix" : "exim4"; }
};

// The three stacks, built afresh.
std::vector<MailStack> MailStacks();
// The entry of key; the first ("exim-rspamd") for any other key, the empty one included.
MailStack StackByKey(std::string_view key);

// Dovecot and an MTA are on the host.
bool Installed();
// Dovecot and Exim or Postfix are active.
bool Running();

// Whether a "dovecot --version" text is of 2.4 or later (its configuration syntax changed).
bool DovecotVersionIsV24(std::string_view version);
// The installed Dovecot's answer to DovecotVersionIsV24; version runs "dovecot --version" unless
// a test gives its own. False when the command fails.
bool dovecotUsesV24(const std::function<base::Result<std::string>()>& version = {});

}  // namespace panel::mail
