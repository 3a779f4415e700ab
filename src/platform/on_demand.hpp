// Opening a shared library when it is first needed, for the libraries whose functions
// curl_on_demand.cpp and archive_on_demand.cpp define under their own names.
//
// Opening can fail for passing reasons (no descriptor left, no memory): that is a failure of the
// call that needed the library, and the next call tries again. A library that opens but lacks a
// function is another version than the program was built for, a broken installation that no
// retry mends: the program ends, as the dynamic linker would have refused to start it.
#pragma once
#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

#include "util/error.hpp"

namespace ostrafel::platform {

template <class F>
void resolve(void* library, const char* library_name, F& slot, const char* name) {
  void* f = dlsym(library, name);
  if (!f) fatal(std::string(library_name) + " has no function " + name);
  slot = reinterpret_cast<F>(f);
}

// One library's table of functions, published only once every function is resolved. Constant
// initialised, so it may be used from any static initialiser.
template <class Table>
class OnDemandLibrary {
 public:
  using Resolver = void (*)(void* library, const char* name, Table& table);
  constexpr OnDemandLibrary(const char* name, Resolver resolver)
      : name_(name), resolver_(resolver) {}

  // The table, opening the library if no earlier call has; the loader's text when it cannot be
  // opened now.
  Result<const Table*> open() {
    if (const Table* t = ready_.load(std::memory_order_acquire)) return t;
    std::lock_guard lock(mutex_);
    if (const Table* t = ready_.load(std::memory_order_relaxed)) return t;
    // Never closed: what callers hold of the library lives as long as the process.
    void* library = dlopen(name_, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = dlerror();
      return fail(std::string("Cannot load ") + name_ + ": " + (why ? why : "unknown error"));
    }
    resolver_(library, name_, table_);
    ready_.store(&table_, std::memory_order_release);
    return &table_;
  }

  // For the calls that the library's users make after open() succeeded (or that may end the
  // program, as a benchmark's may).
  const Table& get() {
    if (const Table* t = ready_.load(std::memory_order_acquire)) return *t;
    auto t = open();
    if (!t) fatal(t.error().message());
    return **t;
  }

 private:
  const char* name_;
  Resolver resolver_;
  std::mutex mutex_;
  Table table_{};
  std::atomic<const Table*> ready_{nullptr};
};

}  // namespace ostrafel::platform

// Declares `Table`, one function pointer per name in LIST (an X-macro of the library's function
// names), and `library_object`, an OnDemandLibrary<Table> for the file `library`.
#define OSTRAFEL_ON_DEMAND_SLOT(name) decltype(&::name) name = nullptr;
#define OSTRAFEL_ON_DEMAND_RESOLVE(name) \
  ::ostrafel::platform::resolve(handle, library_name, table.name, #name);
#define OSTRAFEL_ON_DEMAND(Table, library_object, library, LIST)          \
  struct Table {                                                          \
    LIST(OSTRAFEL_ON_DEMAND_SLOT)                                         \
  };                                                                      \
  constinit ::ostrafel::platform::OnDemandLibrary<Table> library_object{  \
      library, [](void* handle, const char* library_name, Table& table) { \
        LIST(OSTRAFEL_ON_DEMAND_RESOLVE)                                  \
      }};
