/*
 * Implements LibraryHelper with dlopen and dlsym, keeping the loader's error text after each
 * failure.
 */
#include "LibraryHelper.h"

#include <dlfcn.h>

bool LibraryHelper::LoadLib(std::string path) {
  path += ".so";
  handle_ = dlopen(path.c_str(), RTLD_NOW);
  if (handle_ == nullptr) {
    const char *err = dlerror();
    error_ = err ? err : "";
    return false;
  }
  error_.clear();
  return true;
}

void *LibraryHelper::GetFunctionAddress(const char *name) {
  if (handle_ == nullptr) return nullptr;
  // Clears any earlier loader error, so the dlerror below reports only this lookup.
  dlerror();
  void *sym = dlsym(handle_, name);
  if (sym == nullptr) {
    const char *err = dlerror();
    error_ = err ? err : "";
  }
  return sym;
}
