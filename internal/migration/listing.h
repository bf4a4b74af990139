#pragma once
// The listing endpoint's reply on the wire: {"files":[...]} of syncFile. The source writes it
// entry by entry and the destination reads it in one pass straight into the entries, with no
// document of the whole home in between: such a document of a home of 100,000 files takes some
// 250 MB, and homes with millions of files exist.
//
//   writeJSONText(w, 200, migration::listingJSON(files));
//   std::vector<syncFile> files = TRY(migration::readListing(resp.body));

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/migration/records.h"

namespace panel::migration {

// A listing as the source answers it. listedAt: the source's clock (Unix seconds) when its walk
// began, 0 from a source that does not say; quick: the digests were left out.
struct HomeListing {
  std::vector<syncFile> files{};
  int64_t listedAt = 0;
  bool quick = false;
};

// The reply for files: the same text as the record codec writes for a syncFileList, with
// "listed_at" and "quick" beside "files" when they are set (a reader that knows neither
// passes them over).
std::string listingJSON(const std::vector<syncFile>& files, int64_t listedAt = 0,
                        bool quick = false);

// The entries of a reply, which comes from another server and is read as outside input. The
// text must be one JSON object; its "files" member is null or a list of objects. Members
// neither knows are passed over whatever they hold, and a member that is null keeps its zero
// value. Anything else fails ("json: ... at offset N"): text that is not JSON or follows the
// object, an entry's member of another kind, a number that is not a 64-bit integer, nesting
// deeper than a few hundred levels. The bytes of strings are kept as they are sent.
base::Result<std::vector<syncFile>> readListing(std::string_view text);
// The same with the members beside the entries.
base::Result<HomeListing> readHomeListing(std::string_view text);

}  // namespace panel::migration
