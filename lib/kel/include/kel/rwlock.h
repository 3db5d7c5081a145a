// Reader/writer locks with bounded turns: while writers wait, at most
// `readquota` further readers get in before a writer; while readers wait,
// at most `writequota` writers in a row.  0 picks the default (4).
// Not recursive; tryupgrade succeeds only for the one reader holding it.
#pragma once

#include <pthread.h>

#include <kel/types.h>

enum kel_rwlocktype_t {
  kel_rwlocktype_none = 0,
  kel_rwlocktype_read = 1,
  kel_rwlocktype_write = 2,
};

struct kel_rwlock {
  std::uint32_t magic;
  // Plain POSIX objects: the lock lives in caller-owned storage with an
  // explicit init/destroy life cycle.
  pthread_mutex_t lock;
  pthread_cond_t readable, writable;
  unsigned int readquota, writequota;
  unsigned int readers;          // active readers
  bool writer;                   // a writer holds it
  unsigned int readers_waiting, writers_waiting;
  unsigned int readers_granted;  // readers let in while writers wait
  unsigned int writers_granted;  // writers in a row while readers wait
};

kel_result_t kel_rwlock_init(kel_rwlock_t *rwl, unsigned int readquota,
                             unsigned int writequota);
kel_result_t kel_rwlock_lock(kel_rwlock_t *rwl, kel_rwlocktype_t type);
// KEL_R_LOCKBUSY when it cannot be had at once.
kel_result_t kel_rwlock_trylock(kel_rwlock_t *rwl, kel_rwlocktype_t type);
kel_result_t kel_rwlock_unlock(kel_rwlock_t *rwl, kel_rwlocktype_t type);
// Read to write when the caller is the only reader, else KEL_R_LOCKBUSY
// (the read lock is kept).
kel_result_t kel_rwlock_tryupgrade(kel_rwlock_t *rwl);
// Write to read, letting waiting readers in too.
void kel_rwlock_downgrade(kel_rwlock_t *rwl);
void kel_rwlock_destroy(kel_rwlock_t *rwl);
