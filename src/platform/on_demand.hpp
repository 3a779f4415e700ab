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
