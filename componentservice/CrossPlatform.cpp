#include "CrossPlatform.h"

#include <errno.h>
#include <time.h>

CLock::CLock() {
  pthread_mutex_init(&mutex_, nullptr);
}

CLock::~CLock() {
  pthread_mutex_destroy(&mutex_);
}

void CLock::Lock() {
  pthread_mutex_lock(&mutex_);
}

void CLock::Unlock() {
  pthread_mutex_unlock(&mutex_);
}

bool CThreadHelper::StartThread(void *(*fn)(void *), void *arg) {
  // A second thread would leave the first one unjoinable.
  if (started_) return false;
  started_ = pthread_create(&id_, nullptr, fn, arg) == 0;
  return started_;
}

void CThreadHelper::Join(int timeout) {
  (void)timeout;
  if (!started_) return;
  pthread_join(id_, nullptr);
  started_ = false;
}

// pshared = 0: the semaphore lives in this process's memory only, so no other
// process can see or reset it and nothing outlives the process.
Semaphore::Semaphore() {
  sem_init(&sem_, 0, 0);
}

Semaphore::~Semaphore() {
  sem_destroy(&sem_);
}

void Semaphore::P(int n) {
  // EOVERFLOW past SEM_VALUE_MAX only loses surplus wake-ups, which is harmless
  // for a waiter that empties a whole queue per wake-up.
  for (int i = 0; i < n; ++i) sem_post(&sem_);
}

void Semaphore::V() {
  while (sem_wait(&sem_) != 0 && errno == EINTR) {
  }
}

bool Semaphore::TimedV(int timeoutMs) {
  // The monotonic clock keeps the time-out right across wall-clock changes.
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeoutMs / 1000;
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  for (;;) {
    if (sem_clockwait(&sem_, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool Semaphore::TryV() {
  for (;;) {
    if (sem_trywait(&sem_) == 0) return true;
    if (errno != EINTR) return false;
  }
}
