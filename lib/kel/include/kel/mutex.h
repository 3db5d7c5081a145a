// Mutexes are plain POSIX ones; initialising goes through here so the
// failure becomes a result the caller checks (RUNTIME_CHECK).
#pragma once

#include <pthread.h>

#include <kel/types.h>

using kel_mutex_t = pthread_mutex_t;

// KEL_R_SUCCESS, KEL_R_NOMEMORY or KEL_R_UNEXPECTED.
kel_result_t kel__mutex_init(pthread_mutex_t *mp);
kel_result_t kel_mutex_lock(pthread_mutex_t *mp);
kel_result_t kel_mutex_unlock(pthread_mutex_t *mp);
// KEL_R_LOCKBUSY when another thread holds it.
kel_result_t kel_mutex_trylock(pthread_mutex_t *mp);
kel_result_t kel_mutex_destroy(pthread_mutex_t *mp);

#define kel_mutex_init kel__mutex_init
