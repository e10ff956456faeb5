#pragma once
// libzip helpers shared by the archive reader and writer.

#include <zip.h>

#include <memory>
#include <string>

namespace tolvane::installer {

struct ZipDiscarder {
  void operator()(zip_t* z) const { zip_discard(z); }
};
// An open archive; dropped without writing anything.
using ZipPtr = std::unique_ptr<zip_t, ZipDiscarder>;

// libzip's text for an error code of zip_open.
inline std::string zipErrorText(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

}  // namespace tolvane::installer
