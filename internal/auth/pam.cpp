/*
 * Checks a user name and password through PAM. Authenticate keeps both in a local Credentials and
 * hands PAM a pointer to it along with converse, which PAM calls back whenever a module needs
 * input. Login succeeds only if the password check and then the account check both pass.
 */
#include "internal/auth/pam.h"

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace panel::auth {
namespace {

struct Credentials {
  std::string user;
  std::string password;
};

// Answers hidden prompts with the password and visible ones with the user name; messages get an
// empty reply. Any other style fails the conversation.
int converse(int count, const struct pam_message** msgs, struct pam_response** out, void* data) {
  if (count <= 0) return PAM_CONV_ERR;
  const auto* creds = static_cast<const Credentials*>(data);
  // Allocated with calloc because PAM releases the replies with free; the zeroed slots also let
  // fail tell filled entries from unfilled ones.
  auto* replies = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  // If the third of three messages has an unsupported style, replies 0 and 1 are wiped and freed,
  // slot 2 is still null and skipped, and *out stays untouched.
  auto fail = [&](int status) {
    for (int i = 0; i < count; ++i) {
      if (replies[i].resp != nullptr) {
        std::memset(replies[i].resp, 0, std::strlen(replies[i].resp));
        std::free(replies[i].resp);
      }
    }
    std::free(replies);
    return status;
  };
  for (int i = 0; i < count; ++i) {
    const char* answer = nullptr;
    switch (msgs[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        answer = creds->password.c_str();
        break;
      case PAM_PROMPT_ECHO_ON:
        answer = creds->user.c_str();
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        answer = "";
        break;
      default:  // "unsupported PAM conversation style"
        return fail(PAM_CONV_ERR);
    }
    replies[i].resp = ::strdup(answer);
    if (replies[i].resp == nullptr) return fail(PAM_BUF_ERR);
  }
  *out = replies;
  return PAM_SUCCESS;
}

}  // namespace

base::Result<void> Authenticate(std::string_view service, std::string_view user,
                                std::string_view password) {
  // Refused before PAM starts, so a service configured to accept blank passwords cannot admit one
  // here.
  if (password.empty()) return base::Err("empty password");
  // PAM takes C strings: "abc\0def" would be checked as just "abc".
  if (user.find('\0') != std::string_view::npos || password.find('\0') != std::string_view::npos)
    return base::Err("user name or password holds a NUL byte");
  std::string svc = service.empty() ? "panel" : std::string(service);
  Credentials creds{std::string(user), std::string(password)};
  struct pam_conv conv = {converse, &creds};
  pam_handle_t* handle = nullptr;

  int status = pam_start(svc.c_str(), creds.user.c_str(), &conv, &handle);
  if (status != PAM_SUCCESS) {
    std::string text = pam_strerror(handle, status);
    if (handle != nullptr) pam_end(handle, status);
    return base::Err("pam_start {}: {}", svc, text);
  }
  const char* step = "authenticate";
  status = pam_authenticate(handle, 0);
  if (status == PAM_SUCCESS) {
    // Names the failing stage: a correct password on an expired account reports "pam account:
    // ...".
    step = "account";
    status = pam_acct_mgmt(handle, 0);
  }
  // Copied before pam_end, which invalidates the handle.
  std::string text = pam_strerror(handle, status);
  pam_end(handle, status);
  std::memset(creds.password.data(), 0, creds.password.size());
  if (status != PAM_SUCCESS) return base::Err("pam {}: {}", step, text);
  return {};
}

}  // namespace panel::auth
