#pragma once
// Rotating a site's access and error logs on request: each log that holds anything is
// compressed into an archive beside it, named after the domain, the log and the time
// ("shop.example.test-access-20261215-201500.log.gz"), and emptied in place, so the web
// servers keep writing into the file they hold open. Only the newest archives of each log are
// kept (the site's rotate_keep). Logs and archives are reached through the root-owned log
// directories only, never through a link.
//
//   TRY(site::RotateNow(sites, s, jobLog, base::Time::Now()));

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/model/site.h"
#include "internal/site/manager.h"

namespace panel::site {

// One rotated archive of a site's log.
struct LogArchive {
  std::string Which;     // "access" or "error"
  std::string From, To;  // the period it covers ("" From: since the log began)
  std::string File;      // base name
};

// Rotates both logs now, stores the rotation time in the record; the first error.
base::Result<void> RotateNow(Manager& sites, const model::Site& s, base::Writer& log,
                             base::Time now);
// One pass of the rotation loop at now, over every site whose logs are on: a site seen for the
// first time only starts its clock (its rotation time becomes now); a site whose period
// (RotateEvery) has passed since its last rotation has both logs rotated as RotateNow does
// them, and its rotation time moves to now, whether or not a log held anything. Only the
// rotation time of each record is written, so an edit made meanwhile stays. A site list that
// cannot be read makes the pass do nothing; other failures wait for the next pass. Returns
// the number of sites rotated.
int RotateDue(Manager& sites, base::Time now);
// Runs RotateDue a first time after first, then every period, until stop is requested.
void RotateLoop(Manager& sites, std::stop_token stop,
                std::chrono::milliseconds first = std::chrono::seconds(30),
                std::chrono::milliseconds period = std::chrono::minutes(5));
// The site's archives, oldest first per log, access before error.
std::vector<LogArchive> ListArchives(const model::Site& s);
// Whether name is one of the site's archives: the domain, "-", and ".log.gz" at the end, with
// no path in it.
bool IsArchiveName(const model::Site& s, std::string_view name);
// One of the site's archives in the directory of its access log, opened as OpenSiteLog opens a
// log.
base::Result<int> OpenArchive(const model::Site& s, std::string_view name);

}  // namespace panel::site
