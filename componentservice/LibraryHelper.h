// LibraryHelper: loads a library component and finds its entry (in the
// component host, ComponentHost.h).
//
// Libraries are never unloaded: the destructor leaves the library mapped, so
// a component's globals live on between requests, and loading the same path
// again returns the image already in memory (a file replaced on disk is not
// read again until its host restarts).
#ifndef LIBRARYHELPER_H
#define LIBRARYHELPER_H

#include <string>

class LibraryHelper {
 public:
  // Loads `path` + ".so" with immediate symbol binding, so that a missing
  // symbol fails here and not in the middle of a call. True when loaded.
  bool LoadLib(std::string path);

  // Address of the exported symbol `name`, or NULL (also when nothing is
  // loaded).
  void *GetFunctionAddress(const char *name);

  // The loader's text for the last failure; empty when there is none.
  const std::string &Error() const { return error_; }

 private:
  void *handle_ = nullptr;  // dlopen handle; never closed
  std::string error_;
};

#endif  // LIBRARYHELPER_H
