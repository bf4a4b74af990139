#pragma once
// What else names an account: the records and objects of the other subsystems that an account's
// user name owns (API keys, saved connections, databases and their users, zones, mailboxes,
// sites, ...). The account manager removes them all before the account itself goes, and refuses
// a new account whose name still owns any of them, so that a later account of a name never
// inherits what an earlier account of that name left.
//
//   accounts.SetOwnedKinds({{.Kind = "API keys", .List = ..., .Remove = ...}, ...});
//   std::vector<account::Holding> left = accounts.Holdings("eve");

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace panel::account {

// One kind of thing an account may own, as the server's wiring hands it to the manager.
struct OwnedKind {
  std::string Kind;  // in words, plural: "API keys"
  // The names of what owner owns of this kind, an earlier account's of that name included; empty
  // for a kind that keeps no records (the sessions, a cage). An error when they can't be read.
  std::function<base::Result<std::vector<std::string>>(std::string_view owner)> List;
  // Removes everything of this kind that owner owns; what it did goes to log.
  std::function<base::Result<void>(std::string_view owner, base::Writer& log)> Remove;
};

// What an owner holds of one kind; Unread is set (and Names empty) when the kind could not be
// read, which counts as holding something not known.
struct Holding {
  std::string Kind;
  std::vector<std::string> Names;
  std::string Unread;
};

// The holdings in words, as a refusal names them: "API keys: old key; MySQL databases: gina_shop".
std::string DescribeHoldings(const std::vector<Holding>& held);

}  // namespace panel::account
