#include "internal/restore/accounthold.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <thread>

#include "internal/base/go_format.h"

namespace panel::restore {

namespace {

struct Holder {
  std::thread::id thread;
  int depth = 0;
  std::string by;
};

std::mutex holdsMu;
std::map<std::string, Holder>& holds() {
  static auto* m = new std::map<std::string, Holder>;
  return *m;
}

std::string refusal(const std::string& account, const std::string& by) {
  return fmt::format(
      "A restore or migration into account {} is already running ({}). Wait until it ends, "
      "then start this one again; nothing was changed.",
      base::Quote(account), by);
}

}  // namespace

AccountHold& AccountHold::operator=(AccountHold&& o) noexcept {
  if (this != &o) {
    release();
    account = std::move(o.account);
    o.account.clear();
  }
  return *this;
}

void AccountHold::release() {
  if (account.empty()) return;
  std::lock_guard lock(holdsMu);
  auto it = holds().find(account);
  if (it != holds().end() && --it->second.depth <= 0) holds().erase(it);
  account.clear();
}

base::Result<AccountHold> HoldAccount(const std::string& account, std::string by) {
  std::lock_guard lock(holdsMu);
  auto [it, fresh] = holds().try_emplace(account);
  Holder& h = it->second;
  if (!fresh && h.thread != std::this_thread::get_id())
    return base::Err(base::Error(refusal(account, h.by)));
  if (fresh) h = {.thread = std::this_thread::get_id(), .depth = 0, .by = std::move(by)};
  h.depth++;
  return AccountHold(account);
}

std::string AccountBusy(const std::string& account) {
  std::lock_guard lock(holdsMu);
  auto it = holds().find(account);
  return it == holds().end() ? std::string() : refusal(account, it->second.by);
}

}  // namespace panel::restore
