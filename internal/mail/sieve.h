#pragma once
// Sieve scripts: the personal filter of a mailbox rendered from its allow and block lists, rules
// and vacation reply, and the texts of the global scripts. Every value of the owner enters a
// script only as a quoted string (or, for the vacation message, a dot-stuffed text literal);
// values holding control characters are left out, a redirect goes only to a plain address.

#include <string>
#include <string_view>
#include <vector>

#include "internal/model/mail.h"

namespace panel::mail {

// The extensions a personal script needs, in the order of its require line.
struct sieveNeeds {
  bool fileinto = false, mailbox = false, imap4flags = false, vacation = false, date = false,
       relational = false;
};

// s as a Sieve quoted string: backslashes doubled, double quotes escaped.
std::string sieveStr(std::string_view s);
// msg as a Sieve multi-line text literal ("text:", the dot-stuffed lines, "."); CR LF become LF.
std::string sieveText(std::string_view msg);
// The test of one condition; empty when its value is blank or its field unknown.
std::string condTest(const model::MailCond& c);
// The test of a rule: its conditions' tests, one alone or joined by anyof/allof; empty for none.
std::string ruleTest(const model::MailRule& r);
// The action line of a rule (two spaces, the command, ";"); empty when the action is unknown or
// its argument unusable. The extensions it needs are added to needs.
std::string ruleAction(const model::MailRule& r, sieveNeeds& needs);
// The personal script of box; empty when there is nothing to filter.
std::string renderSieve(const model::Mailbox& box);

// The directory below /etc/dovecot/sieve of the rspamd stacks' learning programs: Dovecot's
// learning services run them as rspamd's user, the one beside root that reaches rspamd's
// controller, never the mailbox owner's own process.
inline constexpr char kLearnDir[] = "learn";
// The Dovecot configuration of those services (in the syntax of the installed Dovecot, v24:
// 2.4 and later): the Sieve pipes of any mailbox owner reach them through their sockets, which
// take a message and nothing else.
std::string learnServices(bool v24);

// The compile settings file for settings of the form "name = value", in the syntax of the
// installed Dovecot (v24: 2.4 and later).
std::string sieveCompileBody(const std::vector<std::string>& settings, bool v24);

}  // namespace panel::mail
