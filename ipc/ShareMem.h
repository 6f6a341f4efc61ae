// ShareMem: one System V shared-memory segment, the channel between the
// component service and a process component (the service's side, and the
// updater's). The contract itself, keys, sizes and who removes what, is
// stated in vlprocess.h, the kit process components are written with.
//
// The service (Create) owns both segments of an exchange and removes them when
// the child has ended; the child (Open) attaches an existing segment by the
// same key. Keys come from ftok(P, id) where P is the component's full path:
// id 0 is the parameter segment, id 1 the result area.
//
// Segments are created readable and writable by the owner only (0600): the
// parameters may hold anything a page sent, and nobody else may forge a
// result.
#ifndef SHAREMEM_H
#define SHAREMEM_H

#include <stddef.h>

#include <string>

#include "vlprocess.h"

// Size of the result area of a process component and of the output buffer of
// a library component.
constexpr size_t kResultBufferSize = VL_RESULT_SIZE;

// Segment ids used with ftok on the component path.
constexpr int kParamSegmentId = VL_PARAM_SEGMENT_ID;
constexpr int kResultSegmentId = VL_RESULT_SEGMENT_ID;

class ShareMem {
 public:
  // Computes the key ftok(path, id); nothing is created yet. `announce` prints
  // "ShareMem:<path>" on standard output (the service does, the updater not).
  ShareMem(const std::string &path, int id, bool announce = true);
  ~ShareMem();  // Delete()

  ShareMem(const ShareMem &) = delete;
  ShareMem &operator=(const ShareMem &) = delete;

  // Service side. Creates a fresh segment of `size` bytes and attaches it read/
  // write. A stale segment left behind under the same key (by a crash: nobody
  // attached, created by this user) is removed and created again; any other
  // is left alone and the call fails. Returns the address, or NULL (the
  // reason printed and kept in Error()) when the key is invalid, the key is in
  // use, or the system refuses.
  char *Create(size_t size);

  // Child side. Attaches the existing segment of this key, whatever its size.
  // Returns the address, or NULL (reason printed with perror).
  char *Open();

  // Detaches when attached; the address becomes invalid.
  void Detach();
  // Detaches and removes the segment when this object knows its id. Removing
  // a segment someone else already removed is not an error. Idempotent.
  void Delete();

  const std::string &Error() const { return error_; }  // why Create or Open last failed
  int Key() const { return key_; }                     // -1 when ftok failed
  int Id() const { return id_; }                       // -1 = no segment
  void *Address() const { return addr_; }              // (void *)-1 = not attached
  bool Attached() const { return addr_ != kNotAttached; }

 private:
  static void *const kNotAttached;

  char *Attach();

  int key_;            // System V IPC key
  int id_;             // shmget result; -1 = none
  void *addr_;         // shmat result; (void *)-1 = not attached
  std::string error_;  // reason of the last failed Create or Open
};

#endif  // SHAREMEM_H
