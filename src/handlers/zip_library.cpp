#include "handlers/zip_library.hpp"

#include <dlfcn.h>

#include <string>

#include "core/error.hpp"

namespace corvane {

namespace {

[[noreturn]] void fail_to_load(const char* soname, const std::string& why) {
  throw Error("Cannot load the ZIP library '" + std::string(soname) + "': " + why);
}

}  // namespace

ZipLibrary ZipLibrary::load(const char* soname) {
  // RTLD_LOCAL: its symbols serve only these pointers, never the rest of the program.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    fail_to_load(soname, why ? why : "unknown error");
  }
  ZipLibrary lib;
#define CORVANE_ZIP_RESOLVE(name)                                       \
  lib.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  if (!lib.name) {                                                      \
    dlclose(handle);                                                    \
    fail_to_load(soname, "it has no function " #name);                  \
  }
  CORVANE_ZIP_FUNCTIONS(CORVANE_ZIP_RESOLVE)
#undef CORVANE_ZIP_RESOLVE
  return lib;  // the handle is never closed: the pointers stay valid for the process's life
}

const char* zip_library_soname() { return CORVANE_LIBZIP_SONAME; }

const ZipLibrary& zip_library() {
  // A static whose initialiser throws is initialised again by the next caller.
  static const ZipLibrary lib = ZipLibrary::load(zip_library_soname());
  return lib;
}

}  // namespace corvane
