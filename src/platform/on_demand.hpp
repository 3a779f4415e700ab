// Opening a shared library when its first function is called, for the libraries whose functions
// curl_on_demand.cpp and archive_on_demand.cpp define under their own names. A library that
// cannot be opened, or lacks a function, ends the program: without it, it could not have started
// before either.
#pragma once
#include <dlfcn.h>

#include <string>

#include "util/error.hpp"

namespace ostrafel::platform {

// Never closed: what callers hold of the library lives as long as the process.
inline void* open_library(const char* name) {
  void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    fatal(std::string("Cannot load ") + name + ": " + (why ? why : "unknown error"));
  }
  return library;
}

template <class F>
void resolve(void* library, const char* library_name, F& slot, const char* name) {
  void* f = dlsym(library, name);
  if (!f) fatal(std::string(library_name) + " has no function " + name);
  slot = reinterpret_cast<F>(f);
}

}  // namespace ostrafel::platform

// Declares `Table`, one function pointer per name in LIST (an X-macro of the library's function
// names), and `accessor()`, which opens `library` on its first call and resolves every name, once
// and thread-safely.
#define OSTRAFEL_ON_DEMAND_SLOT(name) decltype(&::name) name = nullptr;
#define OSTRAFEL_ON_DEMAND_RESOLVE(name) \
  ::ostrafel::platform::resolve(handle, library_name, table.name, #name);
#define OSTRAFEL_ON_DEMAND(Table, accessor, library, LIST)             \
  struct Table {                                                       \
    LIST(OSTRAFEL_ON_DEMAND_SLOT)                                      \
  };                                                                   \
  const Table& accessor() {                                            \
    static const Table loaded = [] {                                   \
      const char* library_name = library;                              \
      void* handle = ::ostrafel::platform::open_library(library_name); \
      Table table;                                                     \
      LIST(OSTRAFEL_ON_DEMAND_RESOLVE)                                 \
      return table;                                                    \
    }();                                                               \
    return loaded;                                                     \
  }
