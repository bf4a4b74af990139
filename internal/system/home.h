#pragma once
// Where an account's home lies on the host. Every reader of an account's home goes through this
// one rule: Lookup applies it to the password-file entry, and code holding a home taken from
// elsewhere (a pool's record, an older copy) applies it itself.
//
//   std::string home = system::HostHome(entry.Home);  // "/home/alice" for a caged alice too

#include <string>
#include <string_view>

namespace panel::system {

// The home of a password-file entry as the host reaches it. A caged account's entry reads
// "<cage>/./home/<user>" (jailkit enters the part before "/./" and starts the shell in the part
// after it); the cage has the account's home bound at that inner path, which is where the home
// lies on the host too, so the inner path is the home. Any other home is returned as it stands.
std::string HostHome(std::string_view passwdHome);

}  // namespace panel::system
