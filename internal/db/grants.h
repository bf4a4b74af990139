#pragma once
// Moving database users with their password hashes and grants from one server to another
// (engine switches, backups of an account's users).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/io.h"

namespace panel::db {

struct dbUser {
  std::string User;
  std::string Host;
  std::string Plugin;
  std::string Auth;
  std::vector<std::string> Grants;  // SHOW GRANTS lines without ";" or IDENTIFIED clauses
};

// Every user of the running server but the protected and the anonymous ones; empty when the
// user table cannot be read.
std::vector<dbUser> captureGrants(std::string_view family);
// The statement that recreates a user with its stored hash, and whether its plugin can move.
std::pair<std::string, bool> buildCreateUserSQL(std::string_view family, std::string_view user,
                                                std::string_view host, std::string_view plugin,
                                                std::string_view auth);
// Recreates the users with their grants; best effort, problems go to the log.
void replayGrants(std::string_view family, const std::vector<dbUser>& users, base::Writer& log);

}  // namespace panel::db
