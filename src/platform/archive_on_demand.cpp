// libarchive, opened when first needed rather than at program start: only the installer unpacks
// archives, and the library with its own dependencies (XML, ACLs, compressors) is mapping and
// relocation work no first frame needs. Each function the installer uses is
// defined here under its own name and calls the library's; callers include <archive.h> as ever
// and call it after platform::open_archive() has succeeded.
#include <archive.h>
#include <archive_entry.h>

#include "platform/on_demand.hpp"
#include "platform/platform.hpp"

namespace {

constexpr const char* kLibrary = "libarchive.so.13";

// The functions the program calls; a new call adds its name here and its definition below.
// clang-format off
#define OSTRAFEL_ARCHIVE_FUNCTIONS(X) \
  X(archive_read_new) \
  X(archive_read_free) \
  X(archive_read_support_format_tar) \
  X(archive_read_open) \
  X(archive_read_next_header) \
  X(archive_read_header_position) \
  X(archive_filter_bytes) \
  X(archive_read_data) \
  X(archive_error_string) \
  X(archive_entry_pathname) \
  X(archive_entry_filetype) \
  X(archive_entry_hardlink) \
  X(archive_entry_symlink)
// clang-format on

OSTRAFEL_ON_DEMAND(Archive, g_archive, kLibrary, OSTRAFEL_ARCHIVE_FUNCTIONS)

const Archive& lib() { return g_archive.get(); }

}  // namespace

ostrafel::Result<void> ostrafel::platform::open_archive() {
  if (auto t = g_archive.open(); !t) return ostrafel::fail(t.error());
  return {};
}

archive* archive_read_new() { return lib().archive_read_new(); }
int archive_read_free(archive* a) { return lib().archive_read_free(a); }
int archive_read_support_format_tar(archive* a) { return lib().archive_read_support_format_tar(a); }
int archive_read_open(archive* a, void* data, archive_open_callback* open,
                      archive_read_callback* read, archive_close_callback* close) {
  return lib().archive_read_open(a, data, open, read, close);
}
int archive_read_next_header(archive* a, archive_entry** entry) {
  return lib().archive_read_next_header(a, entry);
}
la_int64_t archive_read_header_position(archive* a) {
  return lib().archive_read_header_position(a);
}
la_int64_t archive_filter_bytes(archive* a, int n) { return lib().archive_filter_bytes(a, n); }
la_ssize_t archive_read_data(archive* a, void* buffer, size_t size) {
  return lib().archive_read_data(a, buffer, size);
}
const char* archive_error_string(archive* a) { return lib().archive_error_string(a); }
const char* archive_entry_pathname(archive_entry* entry) {
  return lib().archive_entry_pathname(entry);
}
__LA_MODE_T archive_entry_filetype(archive_entry* entry) {
  return lib().archive_entry_filetype(entry);
}
const char* archive_entry_hardlink(archive_entry* entry) {
  return lib().archive_entry_hardlink(entry);
}
const char* archive_entry_symlink(archive_entry* entry) {
  return lib().archive_entry_symlink(entry);
}
