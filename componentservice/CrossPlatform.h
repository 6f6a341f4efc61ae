// CrossPlatform: thin wrappers over the POSIX thread primitives the logger
// uses: a mutex (CLock), a thread (CThreadHelper) and a counting semaphore
// (Semaphore).
//
// Ownership: each object owns its primitive and destroys it in its
// destructor; none can be copied. A Semaphore is private to its process (an
// unnamed POSIX semaphore): it is never shared with another process and leaves
// nothing behind in the kernel when the process ends.
#ifndef CROSSPLATFORM_H
#define CROSSPLATFORM_H

#include <pthread.h>
#include <semaphore.h>

// A non-recursive mutex with default attributes.
class CLock {
 public:
  CLock();
  ~CLock();
  CLock(const CLock &) = delete;
  CLock &operator=(const CLock &) = delete;

  void Lock();    // blocks until the mutex is held
  void Unlock();  // the caller must hold the mutex

 private:
  pthread_mutex_t mutex_;
};

// Holds a CLock for the lifetime of the guard.
class CLockGuard {
 public:
  explicit CLockGuard(CLock &lock) : lock_(lock) { lock_.Lock(); }
  ~CLockGuard() { lock_.Unlock(); }
  CLockGuard(const CLockGuard &) = delete;
  CLockGuard &operator=(const CLockGuard &) = delete;

 private:
  CLock &lock_;
};

// One joinable thread. The destructor neither joins nor detaches: the owner
// calls Join before letting the helper go.
class CThreadHelper {
 public:
  CThreadHelper() = default;
  CThreadHelper(const CThreadHelper &) = delete;
  CThreadHelper &operator=(const CThreadHelper &) = delete;

  // Starts fn(arg) on a new thread; true when the thread was created.
  bool StartThread(void *(*fn)(void *), void *arg);

  // Waits for the thread to end. `timeout` is not used: the wait has no
  // limit. Does nothing when no thread was started or it was joined already.
  void Join(int timeout);

 private:
  pthread_t id_{};
  bool started_ = false;  // a thread was created and not yet joined
};

// A counting semaphore, starting at 0. Note the letters: P raises the count
// and V lowers it, the reverse of the textbook use.
class Semaphore {
 public:
  Semaphore();
  ~Semaphore();
  Semaphore(const Semaphore &) = delete;
  Semaphore &operator=(const Semaphore &) = delete;

  // Raises the count by n (n <= 0 does nothing). Never blocks.
  void P(int n);

  // Blocks until the count is at least 1, then lowers it by 1.
  void V();

  // As V, but gives up after timeoutMs milliseconds; true when the count was
  // lowered.
  bool TimedV(int timeoutMs);

  // Lowers the count by 1 if it is positive; true when it did. Never blocks.
  bool TryV();

 private:
  sem_t sem_;
};

#endif  // CROSSPLATFORM_H
