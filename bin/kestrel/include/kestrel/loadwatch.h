// A configuration load keeps the server task's worker busy for tens of
// milliseconds (the parse, the check, the views).  Datagrams that reach
// that worker's listening sockets meanwhile wait for it: another worker
// takes over a busy sibling's datagrams only while it looks for work of
// its own, and under a light load the others sleep.  For the length of a
// load, a watch wakes one other worker every so often, so that it looks.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include <kel/types.h>

class ns_loadwatch {
 public:
  // task: the load's task, on a worker of manager.
  ns_loadwatch(kel_taskmgr_t *manager, kel_task_t *task);
  ~ns_loadwatch();
  ns_loadwatch(const ns_loadwatch &) = delete;
  ns_loadwatch &operator=(const ns_loadwatch &) = delete;

 private:
  void run(kel_taskmgr_t *manager, unsigned int worker);

  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;  // none with a single worker
};
