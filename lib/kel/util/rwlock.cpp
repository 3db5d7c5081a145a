// Reader/writer lock.  The turn counters keep the invariant that at most
// one of readers_granted and writers_granted is non-zero (each acquire of
// one kind resets the other), so readers and writers never both wait on
// an exhausted turn: no deadlock with quotas >= 1.  Waiting and granting
// only ever make the others' conditions stricter, so waiters are woken
// only by unlock and downgrade.
#include <kel/rwlock.h>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/magic.h>
#include <kel/result.h>

namespace {

constexpr std::uint32_t kMagic = KEL_MAGIC('R', 'W', 'L', 'k');
constexpr unsigned int kDefaultQuota = 4;

// Readers share the lock freely until a writer waits; from then on only readquota more get in.
// With a quota of 4, the fifth reader waits until a writer has had its turn.
bool read_ok(const kel_rwlock_t *r) {
  if (r->writer) return false;
  return r->writers_waiting == 0 || r->readers_granted < r->readquota;
}

// A writer needs the lock empty, and with readers waiting it also needs a turn left in writequota.
bool write_ok(const kel_rwlock_t *r) {
  if (r->writer || r->readers > 0) return false;
  return r->readers_waiting == 0 || r->writers_granted < r->writequota;
}

// The caller must hold the mutex and have settled that a read lock may be given; nothing is
// checked here.
void grant_read(kel_rwlock_t *r) {
  r->readers++;
  r->writers_granted = 0;
  // Only grants made past a waiting writer use up the turn.
  if (r->writers_waiting > 0) r->readers_granted++;
}

void grant_write(kel_rwlock_t *r) {
  r->writer = true;
  r->readers_granted = 0;
  if (r->readers_waiting > 0) r->writers_granted++;
}

void lock(kel_rwlock_t *r) { RUNTIME_CHECK(pthread_mutex_lock(&r->lock) == 0); }
void unlock(kel_rwlock_t *r) { RUNTIME_CHECK(pthread_mutex_unlock(&r->lock) == 0); }
// Wakes both kinds, because which may go next depends on the counters; each waiter tests its own
// condition again.
void wake_all(kel_rwlock_t *r) {
  pthread_cond_broadcast(&r->readable);
  pthread_cond_broadcast(&r->writable);
}

}  // namespace

// A quota of 0 selects the default. A failed step destroys what was set up before it, so the
// caller has nothing to clean up.
kel_result_t kel_rwlock_init(kel_rwlock_t *rwl, unsigned int readquota,
                             unsigned int writequota) {
  REQUIRE(rwl != nullptr);
  if (pthread_mutex_init(&rwl->lock, nullptr) != 0) return KEL_R_NOMEMORY;
  if (pthread_cond_init(&rwl->readable, nullptr) != 0) {
    pthread_mutex_destroy(&rwl->lock);
    return KEL_R_NOMEMORY;
  }
  if (pthread_cond_init(&rwl->writable, nullptr) != 0) {
    pthread_cond_destroy(&rwl->readable);
    pthread_mutex_destroy(&rwl->lock);
    return KEL_R_NOMEMORY;
  }
  rwl->readquota = readquota != 0 ? readquota : kDefaultQuota;
  rwl->writequota = writequota != 0 ? writequota : kDefaultQuota;
  rwl->readers = 0;
  rwl->writer = false;
  rwl->readers_waiting = rwl->writers_waiting = 0;
  rwl->readers_granted = rwl->writers_granted = 0;
  rwl->magic = kMagic;
  return KEL_R_SUCCESS;
}

// Blocks until the lock is granted. A thread that already holds it for reading should not ask
// again: once the turn is used up, the second request waits for a writer that is itself waiting
// for the first to be released.
kel_result_t kel_rwlock_lock(kel_rwlock_t *rwl, kel_rwlocktype_t type) {
  REQUIRE(KEL_MAGIC_VALID(rwl, kMagic));
  REQUIRE(type == kel_rwlocktype_read || type == kel_rwlocktype_write);
  lock(rwl);
  if (type == kel_rwlocktype_read) {
    if (!read_ok(rwl)) {
      // Being counted as waiting is what makes writers start using up their quota.
      rwl->readers_waiting++;
      while (!read_ok(rwl)) pthread_cond_wait(&rwl->readable, &rwl->lock);
      rwl->readers_waiting--;
    }
    grant_read(rwl);
  } else {
    if (!write_ok(rwl)) {
      rwl->writers_waiting++;
      while (!write_ok(rwl)) pthread_cond_wait(&rwl->writable, &rwl->lock);
      rwl->writers_waiting--;
    }
    grant_write(rwl);
  }
  unlock(rwl);
  return KEL_R_SUCCESS;
}

// Applies the same turn rules as kel_rwlock_lock, so a read attempt can be refused while only
// readers hold the lock.
kel_result_t kel_rwlock_trylock(kel_rwlock_t *rwl, kel_rwlocktype_t type) {
  REQUIRE(KEL_MAGIC_VALID(rwl, kMagic));
  REQUIRE(type == kel_rwlocktype_read || type == kel_rwlocktype_write);
  kel_result_t result = KEL_R_SUCCESS;
  lock(rwl);
  if (type == kel_rwlocktype_read) {
    if (read_ok(rwl)) grant_read(rwl);
    else result = KEL_R_LOCKBUSY;
  } else {
    if (write_ok(rwl)) grant_write(rwl);
    else result = KEL_R_LOCKBUSY;
  }
  unlock(rwl);
  return result;
}

// type must match how the lock was taken; the checks compare it with the current state.
kel_result_t kel_rwlock_unlock(kel_rwlock_t *rwl, kel_rwlocktype_t type) {
  REQUIRE(KEL_MAGIC_VALID(rwl, kMagic));
  lock(rwl);
  if (type == kel_rwlocktype_read) {
    REQUIRE(rwl->readers > 0 && !rwl->writer);
    rwl->readers--;
  } else {
    REQUIRE(type == kel_rwlocktype_write && rwl->writer);
    rwl->writer = false;
  }
  wake_all(rwl);
  unlock(rwl);
  return KEL_R_SUCCESS;
}

kel_result_t kel_rwlock_tryupgrade(kel_rwlock_t *rwl) {
  REQUIRE(KEL_MAGIC_VALID(rwl, kMagic));
  kel_result_t result = KEL_R_LOCKBUSY;
  lock(rwl);
  REQUIRE(rwl->readers > 0 && !rwl->writer);
  // The one reader left is the caller. With others present it gets KEL_R_LOCKBUSY and keeps its
  // read lock.
  if (rwl->readers == 1) {
    rwl->readers = 0;
    // Skips write_ok, so an upgrade goes ahead of waiting threads whatever the quotas say.
    grant_write(rwl);
    result = KEL_R_SUCCESS;
  }
  unlock(rwl);
  return result;
}

void kel_rwlock_downgrade(kel_rwlock_t *rwl) {
  REQUIRE(KEL_MAGIC_VALID(rwl, kMagic));
  lock(rwl);
  REQUIRE(rwl->writer && rwl->readers == 0);
  // Writer becomes reader under one hold of the mutex, so no other writer can get in between.
  rwl->writer = false;
  grant_read(rwl);
  wake_all(rwl);
  unlock(rwl);
}

void kel_rwlock_destroy(kel_rwlock_t *rwl) {
  REQUIRE(KEL_MAGIC_VALID(rwl, kMagic));
  lock(rwl);
  REQUIRE(rwl->readers == 0 && !rwl->writer && rwl->readers_waiting == 0 &&
          rwl->writers_waiting == 0);
  // The mutex must be released first: destroying a locked one is undefined.
  unlock(rwl);
  rwl->magic = 0;
  pthread_cond_destroy(&rwl->readable);
  pthread_cond_destroy(&rwl->writable);
  pthread_mutex_destroy(&rwl->lock);
}
