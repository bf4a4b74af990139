#pragma once
// An uploaded file of a multipart form as a stream of its bytes: from memory, or from the
// temporary file the form spilled it to. Pages hand it to imports and file stores.
//
//   UploadReader in(*r.MultipartForm->File["file"][0]);
//   TRY(db.ImportSQL(owner, name, in));

#include <span>

#include "internal/base/error.h"
#include "internal/httpd/http.h"
#include "internal/system/process.h"

namespace panel::server {

class UploadReader : public system::Reader {
 public:
  explicit UploadReader(const httpd::FileHeader& f);
  ~UploadReader() override;
  UploadReader(const UploadReader&) = delete;
  UploadReader& operator=(const UploadReader&) = delete;

  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  const httpd::FileHeader& f;
  size_t pos = 0;
  int fd = -1;
};

}  // namespace panel::server
