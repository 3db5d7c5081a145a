// The pause of a configuration load: the other tasks stop while it is
// held, go on inside a section of a reload, stop again once the section
// takes it back or ends, and never go on during the first load.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <kel/event.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/task.h>
#include <kel/taskmgr.h>

#include <kestrel/loadpause.h>

namespace {

using namespace std::chrono_literals;

struct Work {
  std::atomic<unsigned long> steps{0};
  std::atomic<bool> stop{false};
  std::atomic<unsigned int> stopped{0};
  std::vector<kel_task_t *> tasks;
};

// Events passed from task to task, counting each step.
void step(kel_task_t *, kel_event_t *ev) {
  auto *w = static_cast<Work *>(ev->ev_arg);
  w->steps++;
  if (w->stop.load()) {
    w->stopped++;
    kel_event_free(&ev);
    return;
  }
  unsigned int next = unsigned(ev->ev_type + 1) % unsigned(w->tasks.size());
  ev->ev_type = next;
  kel__task_send(w->tasks[next], &ev);
}

// What the other tasks did in each phase of a load.
struct Phases {
  bool sections = true;
  std::size_t zones = ns_loadpause_section_zones;  // of the first section
  bool before_section = false, in_section = false, after_hold = false, after_section = false;
  std::atomic<bool> done{false};
};

bool steps_during(Work *w, std::chrono::milliseconds d) {
  unsigned long before = w->steps.load();
  std::this_thread::sleep_for(d);
  return w->steps.load() != before;
}

// Waits (bounded) for the other tasks to take a step.
bool steps_soon(Work *w) {
  unsigned long before = w->steps.load();
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (w->steps.load() != before) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

Work *work = nullptr;

void load(kel_task_t *task, kel_event_t *ev) {
  auto *p = static_cast<Phases *>(ev->ev_arg);
  ns_loadpause_begin(task, p->sections);
  p->before_section = steps_during(work, 20ms);
  {
    ns_loadpause_section building(p->zones);
    // Where the workers must not step, a short look is enough.
    bool released = p->sections && p->zones >= ns_loadpause_section_zones;
    p->in_section = released ? steps_soon(work) : steps_during(work, 20ms);
    ns_loadpause_hold();
    p->after_hold = steps_during(work, 20ms);
  }
  {
    ns_loadpause_section building(ns_loadpause_section_zones);  // taken back at its end without a hold
  }
  p->after_section = steps_during(work, 20ms);
  ns_loadpause_end();
  p->done = true;
  kel_event_free(&ev);
}

class LoadPauseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(kel__taskmgr_create(mctx, 4, 0, &tm), KEL_R_SUCCESS);
    // The load waits for steps inside its task, so the stepping tasks are
    // on the other workers: events passed to a task of the load's worker
    // would gather there and stop the steps.
    ASSERT_EQ(kel__task_create_bound(tm, 0, 0, &server), KEL_R_SUCCESS);
    kel__taskmgr_setexcltask(tm, server);
    for (unsigned int i = 0; i < 8; i++) {
      kel_task_t *t = nullptr;
      ASSERT_EQ(kel__task_create_bound(tm, 0, 1 + i % 3, &t), KEL_R_SUCCESS);
      w.tasks.push_back(t);
    }
    work = &w;
    for (unsigned int i = 0; i < 4; i++) {
      kel_event_t *ev = kel_event_allocate(mctx, nullptr, i, step, &w, sizeof(*ev));
      kel__task_send(w.tasks[i], &ev);
    }
    ASSERT_TRUE(steps_soon(&w));
  }
  void TearDown() override {
    w.stop = true;
    for (auto end = std::chrono::steady_clock::now() + 60s;
         w.stopped.load() < 4 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(1ms);
    for (kel_task_t *&t : w.tasks) kel__task_detach(&t);
    kel__task_detach(&server);
    kel__taskmgr_destroy(&tm);
    kel_mem_detach(&mctx);
    work = nullptr;
  }
  void run(Phases *p) {
    kel_event_t *ev = kel_event_allocate(mctx, nullptr, 1, load, p, sizeof(*ev));
    kel__task_send(server, &ev);
    for (auto end = std::chrono::steady_clock::now() + 120s;
         !p->done.load() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(p->done.load());
    EXPECT_TRUE(steps_soon(&w)) << "the pause ended with the load";
  }
  kel_mem_t *mctx = nullptr;
  kel_taskmgr_t *tm = nullptr;
  kel_task_t *server = nullptr;
  Work w;
};

TEST_F(LoadPauseTest, AReloadLetsTheWorkersGoOnlyInsideASection) {
  Phases p;
  run(&p);
  EXPECT_FALSE(p.before_section);
  EXPECT_TRUE(p.in_section);
  EXPECT_FALSE(p.after_hold);
  EXPECT_FALSE(p.after_section);
}

TEST_F(LoadPauseTest, ASectionOfFewZonesKeepsThePause) {
  Phases p;
  p.zones = ns_loadpause_section_zones - 1;
  run(&p);
  EXPECT_FALSE(p.before_section);
  EXPECT_FALSE(p.in_section);
  EXPECT_FALSE(p.after_hold);
  EXPECT_FALSE(p.after_section);
}

TEST_F(LoadPauseTest, TheFirstLoadHoldsThePauseThroughItsSections) {
  Phases p;
  p.sections = false;
  run(&p);
  EXPECT_FALSE(p.before_section);
  EXPECT_FALSE(p.in_section);
  EXPECT_FALSE(p.after_hold);
  EXPECT_FALSE(p.after_section);
}

// Outside a load nothing is taken or let go: the callers (addzone) hold
// exclusive mode themselves.
TEST(LoadPauseOutsideALoad, CallsDoNothing) {
  ns_loadpause_hold();
  { ns_loadpause_section building(ns_loadpause_section_zones); }
  ns_loadpause_end();
}

}  // namespace
