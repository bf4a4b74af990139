#pragma once
// An account user's WebDAV URL or S3 endpoint is checked to resolve to public addresses only,
// but rclone resolves the name again when it dials, a name may answer differently the second
// time (127.0.0.1, the panel's own services), and the server may redirect rclone anywhere
// (302 Location: http://127.0.0.1:9999/). rclone has no way to be held to one address, so such a
// run is confined: it runs in a network namespace of its own that holds nothing but its
// loopback, where the only thing listening is this proxy. rclone finds the proxy in HTTPS_PROXY
// and HTTP_PROXY and asks it for the host of its URL (CONNECT, or a plain HTTP request naming the
// host); the proxy, a thread of the panel outside the namespace, connects only to the address
// that was checked, at the URL's port, and refuses any other host or port (a redirect that leaves
// the pinned host) with 403. A direct connection, as Go makes to a loopback address, finds
// nothing there: open and closed ports of the host look alike. The namespace and the proxy live
// for one rclone run.
//
//   PinnedTarget pin = TRY(rclonePinFor(d, scope));  // empty: nothing to pin
//   PinProxy proxy = TRY(PinProxy::Start(pin));
//   RcloneOutput out = rcloneExec(conf.path(), args, "rclone", proxy.net(scope.restricted));

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backupdest/dest.h"
#include "internal/backupdest/rclone.h"
#include "internal/base/error.h"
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
  // Makes the run's network namespace and listens on its 127.0.0.1 at a free port; for a target
  // that is not pinned nothing runs.
  static base::Result<PinProxy> Start(const PinnedTarget& target);
  PinProxy(PinProxy&&) noexcept;
  PinProxy& operator=(PinProxy&&) noexcept;
  ~PinProxy();
  // How rclone runs: in the namespace, with the environment entries that send it through the
  // proxy; as the panel's other runs when not pinned. owner: its words go to an account user.
  RcloneNet net(bool owner) const;
  // The listening port, 0 when not pinned.
  int port() const;
  // The run's network namespace (an open /proc/.../ns/net), -1 when not pinned.
  int netns() const;

  struct impl;

 private:
  PinProxy() = default;
  std::unique_ptr<impl> p;
};

}  // namespace panel::backupdest
