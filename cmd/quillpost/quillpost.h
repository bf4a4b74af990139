#pragma once
// quillpost: the sendmail stand-in of web sites, cron jobs and cages. It reads a whole message
// from standard input, works out the recipients and the envelope sender and hands the message to
// the local mail server over plain SMTP on 127.0.0.1 port 25. It links nothing of the panel and
// is built statically, so it runs in a cage that holds no shared libraries and no NSS modules.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillpost {

struct Args {
  std::string Sender;                   // from -f, angle brackets removed
  std::vector<std::string> Recipients;  // the recipient words in order
  bool T = false;                       // -t: recipients from To, Cc and Bcc too
};

Args ParseArgs(const std::vector<std::string>& words);

// The lower-cased header names with their values in order of appearance. The header block ends
// at the first line that is empty once its trailing carriage returns go.
using HeaderMap = std::map<std::string, std::vector<std::string>>;
HeaderMap ParseHeaders(std::string_view message);

// The message without its Bcc header lines (and their continuations), by the same end of the
// header block as ParseHeaders; every other byte unchanged.
std::string RemoveBcc(std::string_view message);

// The bare addresses of an RFC 5322 address list (display names, quoted strings, comments,
// angle brackets and groups); nullopt when the text does not parse.
std::optional<std::vector<std::string>> ParseAddressList(std::string_view text);
// The bare address of a text that holds exactly one mailbox.
std::optional<std::string> ParseAddress(std::string_view text);

// Trimmed, empty ones dropped, the first of equal ones kept.
std::vector<std::string> Dedupe(const std::vector<std::string>& recipients);

// The login name of uid from the passwd file at path, or "" when it has none.
std::string LoginName(const std::string& passwdPath, unsigned uid);
// The kernel's host name, "localhost" when it is unknown or empty.
std::string HostName();
// login@host for the running process: its passwd entry, else USER when USER and HOME are both
// set, else "www-data".
std::string DefaultSender(const std::string& passwdPath = "/etc/passwd");

struct Envelope {
  std::string Sender;
  std::vector<std::string> Recipients;
};

// The whole flow after reading standard input: recipients, Bcc removal, sender. An empty
// recipient list means there is nothing to send.
struct Prepared {
  Envelope Env;
  std::string Message;
};
Prepared Prepare(const Args& args, std::string message, const std::string& defaultSender);

struct Endpoint {
  std::string Host = "127.0.0.1";
  int Port = 25;
  int ConnectTimeoutMs = 30 * 1000;
  int ReplyTimeoutMs = 5 * 60 * 1000;
};

// One SMTP session; "" on success, else the error's text.
std::string Deliver(const Endpoint& at, const std::string& heloName, const Envelope& env,
                    std::string_view message);

// The program: words after the program name, the message read from standard input; returns
// the exit status and writes any error line to standard error.
int Run(const std::vector<std::string>& words);

}  // namespace quillpost
