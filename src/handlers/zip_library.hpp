#pragma once
// libzip, loaded when the first office document is read or saved. Linking it would map libzip,
// the shared libcrypto it needs and its compression libraries into every idle process; loaded on
// demand they cost nothing until a document is opened. A missing or unusable library fails that
// one request with a clear error, and the program still starts.

#include <zip.h>

namespace corvane {

// The libzip functions the office documents use, resolved from one loaded library. Immutable
// once loaded; any thread may call through it. The library stays loaded for the process's life.
struct ZipLibrary {
// clang-format off
#define CORVANE_ZIP_FUNCTIONS(X) \
  X(zip_close) X(zip_dir_add) X(zip_discard) X(zip_error_init_with_code) \
  X(zip_error_fini) X(zip_error_strerror) X(zip_fclose) X(zip_file_add) \
  X(zip_file_set_mtime) X(zip_file_strerror) X(zip_fopen_index) X(zip_fread) \
  X(zip_get_num_entries) X(zip_open) X(zip_set_file_compression) X(zip_source_buffer) \
  X(zip_source_free) X(zip_source_zip) X(zip_stat_index) X(zip_stat_init) X(zip_strerror)
  // clang-format on
#define CORVANE_ZIP_POINTER(name) decltype(&::name) name = nullptr;
  CORVANE_ZIP_FUNCTIONS(CORVANE_ZIP_POINTER)
#undef CORVANE_ZIP_POINTER

  // Loads the library `soname` and resolves every function above. Throws corvane::Error
  // "Cannot load the ZIP library '{soname}': ..." when it cannot be loaded or lacks one of them.
  static ZipLibrary load(const char* soname);
};

// The soname the program loads (the one it was built against).
const char* zip_library_soname();

// The process's libzip, loaded by the first caller (callers racing it wait for that load).
// Throws as ZipLibrary::load does; the next call then tries again.
const ZipLibrary& zip_library();

}  // namespace corvane
