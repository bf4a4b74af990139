// The parts every page shares: the page kit, the status bar and the stand-ins of the
// subsystems not built yet.

#include "internal/server/page_kit.h"
#include "internal/server/server.h"
#include "internal/server/sysbar.h"
#include "internal/server/wire/wire.h"

namespace panel::server {

void wireShell(Server& s) {
  s.kit = std::make_unique<PageKit>(PageKitDeps{.cfg = s.cfg,
                                                .sessions = *s.sessions,
                                                .render = *s.render,
                                                .store = *s.store,
                                                .accounts = *s.accounts,
                                                .webServers = *s.webServers,
                                                .databases = *s.databases});
  s.statusBar = std::make_unique<StatusBar>(*s.accounts);
}

}  // namespace panel::server
