#pragma once
// An account user's WebDAV URL or S3 endpoint is checked to resolve to public addresses only,
// but rclone resolves the name again when it dials, and a name may answer differently the
// second time (127.0.0.1, the panel's own services). rclone has no way to be handed an address,
// so such a run goes through a proxy of the panel's own on the loopback: rclone finds it in
// HTTPS_PROXY and HTTP_PROXY of its environment and asks it for the host of its URL (CONNECT, or
// a plain HTTP request naming the host), and the proxy connects only to the address that was
// checked, at the URL's port. A request for any other host or port is refused with 403. The
// proxy lives for one rclone run.
//
//   PinnedTarget pin = TRY(rclonePinFor(d, scope));  // empty: nothing to pin
//   PinProxy proxy = TRY(PinProxy::Start(pin));
//   RcloneOutput out = rcloneExec(conf.path(), args, "rclone", proxy.env());

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/backupdest/transport.h"
#include "internal/model/backup.h"

namespace panel::backupdest {

// The one place a pinned run may reach: the host and port its URL names, and the checked
// address that stands for the host. No address: the run is not pinned.
struct PinnedTarget {
  std::string host{};
  int port = 0;
  std::string addr{};
  bool pinned() const { return !addr.empty(); }
};

// The target of an account user's WebDAV destination (its URL) or S3 destination with an
// endpoint: the URL's host must resolve to public addresses only (publicURLAllowed), the first
// of them is the address. Not pinned for the administrators' destinations and for other types.
base::Result<PinnedTarget> rclonePinFor(const model::BackupDest& d, const DestScope& scope);

// The host and port a URL (or an S3 endpoint without a scheme, taken as https) names; port 0
// when the URL names no host.
PinnedTarget urlTarget(std::string_view url);

// The proxy of one run; stopped, its connections closed, when destroyed.
class PinProxy {
 public:
  // Listens on 127.0.0.1 at a free port; for a target that is not pinned nothing runs.
  static base::Result<PinProxy> Start(const PinnedTarget& target);
  PinProxy(PinProxy&&) noexcept;
  PinProxy& operator=(PinProxy&&) noexcept;
  ~PinProxy();
  // The environment entries that send rclone through the proxy; none when not pinned.
  std::vector<std::string> env() const;
  // The listening port, 0 when not pinned.
  int port() const;

  struct impl;

 private:
  PinProxy() = default;
  std::unique_ptr<impl> p;
};

}  // namespace panel::backupdest
