#pragma once
// What may enter a file the mail daemons read. Every value an account controls (addresses,
// forward destinations, Maildir paths, host names) is matched against what these accept before
// it is written into an Exim lookup file, the Dovecot password file or a configuration; anything
// else is left out. The rules are allow-lists: Exim's lookup files end a line at a line feed and
// continue it on a line that begins with white space, its redirect data reads ":include:", "|"
// and "/" as file and program deliveries, its configuration expands "$" and "${", and Dovecot's
// password file splits at ":".

#include <optional>
#include <string>
#include <string_view>

namespace panel::mail {

// A plain address: a local part of letters, digits and ". _ + = -" (no leading, trailing or
// doubled dot, at most 64 characters), "@" and a host name.
bool PlainAddress(std::string_view address);

// An absolute path of letters, digits and "/ . _ - + @ =" with no "." or ".." component.
bool SafePath(std::string_view path);

// A password hash as the password file stores it: "{SCHEME}" and crypt characters.
bool SafePassHash(std::string_view hash);

// An IPv4 or IPv6 address, optionally with a prefix length in range.
bool ValidNet(std::string_view net);

// The [mail] smarthost ("host" or "host:port", the host a host name, an IPv4 address or a
// bracketed IPv6 address) in the form of an Exim host list ("host::port", a doubled colon since
// the colon separates the list); nothing when the text is none of these.
std::optional<std::string> EximSmarthost(std::string_view smarthost);

}  // namespace panel::mail
