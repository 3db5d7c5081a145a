/*
 * Wraps pthread mutexes so that callers see kel result codes instead of errno values. Init and
 * trylock translate the error in detail, while lock, unlock and destroy turn any failure into
 * KEL_R_UNEXPECTED.
 */
#include <kel/mutex.h>

#include <cerrno>

#include <kel/result.h>

namespace {

kel_result_t from_errno(int e) {
  switch (e) {
    case 0: return KEL_R_SUCCESS;
    case ENOMEM:
    case EAGAIN: return KEL_R_NOMEMORY;
    // This is how trylock reports a mutex that is already held.
    case EBUSY: return KEL_R_LOCKBUSY;
    default: return KEL_R_UNEXPECTED;
  }
}

}  // namespace

kel_result_t kel__mutex_init(pthread_mutex_t *mp) {
  if (mp == nullptr) return KEL_R_UNEXPECTED;
  return from_errno(pthread_mutex_init(mp, nullptr));
}

kel_result_t kel_mutex_lock(pthread_mutex_t *mp) {
  int e = pthread_mutex_lock(mp);
  return e == 0 ? KEL_R_SUCCESS : KEL_R_UNEXPECTED;
}

kel_result_t kel_mutex_unlock(pthread_mutex_t *mp) {
  int e = pthread_mutex_unlock(mp);
  return e == 0 ? KEL_R_SUCCESS : KEL_R_UNEXPECTED;
}

kel_result_t kel_mutex_trylock(pthread_mutex_t *mp) {
  return from_errno(pthread_mutex_trylock(mp));
}

kel_result_t kel_mutex_destroy(pthread_mutex_t *mp) {
  int e = pthread_mutex_destroy(mp);
  return e == 0 ? KEL_R_SUCCESS : KEL_R_UNEXPECTED;
}
