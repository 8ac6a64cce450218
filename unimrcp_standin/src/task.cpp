// Consumer tasks: one thread per task handling queued messages in arrival
// order, and message pools with an optional cap for tests.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "standin_host.h"

// Runs each consumer task on its own thread, which takes queued messages in arrival order, passes
// them to the task's process_msg callback and frees them. Message pools count outstanding messages
// and, if a cap was set before the pool was created, refuse messages past that cap. A task must be
// started before terminate can queue its stop message. Destroy stops and joins the thread,
// releases messages still queued, and drops the task from the live set.
struct apt_consumer_task_t;

namespace {
// Copied into each pool when it is created, so changing it later leaves existing pools unchanged;
// 0 means no cap.
std::atomic<apr_size_t> g_pool_limit{0};
// Live tasks: the server keeps its tasks until it destroys them, also when a
// plug-in ends the process while it is being created.
std::mutex g_tasks_mutex;
// Never destroyed: it must outlive the static destructors run by exit().
std::set<apt_consumer_task_t *> &g_tasks = *new std::set<apt_consumer_task_t *>;  // guarded by g_tasks_mutex
// One-shot switch that makes the next apt_consumer_task_create return null.
std::atomic<bool> g_fail_next_task{false};
// Sub-type of the core message that makes task_main return instead of dispatching.
constexpr int kTerminateSubType = -1;
}  // namespace

struct apt_task_msg_pool_t {
  apr_size_t data_size;
  apr_size_t limit;  // 0: no limit
  // Messages handed out and not yet released, terminate messages included.
  std::atomic<apr_size_t> outstanding{0};
};

struct apt_task_t {
  std::string name;
  apt_task_vtable_t vtable{};
  std::mutex mutex;  // guards queue and thread start/stop
  std::condition_variable cv;
  std::deque<apt_task_msg_t *> queue;  // guarded by mutex
  std::thread thread;
  // Back pointer so base-level calls can reach the consumer's message pool.
  apt_consumer_task_t *consumer = nullptr;
};

struct apt_consumer_task_t {
  apt_task_t base;
  void *obj;
  apt_task_msg_pool_t *msg_pool;
};

namespace {
// Lowering the count lets a capped pool hand out another message.
void msg_release(apt_task_msg_t *msg) {
  msg->msg_pool->outstanding--;
  std::free(msg);
}

void task_main(apt_task_t *task) {
  for (;;) {
    apt_task_msg_t *msg;
    {
      std::unique_lock<std::mutex> lock(task->mutex);
      // The predicate covers spurious wakeups; processing runs after the lock is dropped, so
      // senders are not blocked by a slow callback.
      task->cv.wait(lock, [task] { return !task->queue.empty(); });
      msg = task->queue.front();
      task->queue.pop_front();
    }
    // Messages queued before the terminate message are still processed; those queued after it stay
    // in the queue.
    if (msg->type == TASK_MSG_CORE && msg->sub_type == kTerminateSubType) {
      msg_release(msg);
      return;
    }
    if (task->vtable.process_msg) task->vtable.process_msg(task, msg);
    msg_release(msg);
  }
}

void pool_cleanup_register(apr_pool_t *pool, void *obj, apr_status_t (*fn)(void *)) {
  apr_pool_cleanup_register(pool, obj, fn, apr_pool_cleanup_null);
}
}  // namespace

extern "C" {

void standin_msg_pool_limit_set(apr_size_t limit) { g_pool_limit = limit; }
void standin_consumer_task_fail_next(void) { g_fail_next_task = true; }

apt_task_msg_pool_t *apt_task_msg_pool_create_dynamic(apr_size_t msg_size, apr_pool_t *pool) {
  auto *msg_pool = new apt_task_msg_pool_t;
  msg_pool->data_size = msg_size;
  msg_pool->limit = g_pool_limit;
  // The message pool is deleted when the APR pool is cleaned up, so it must not outlive pool.
  pool_cleanup_register(pool, msg_pool, [](void *p) -> apr_status_t {
    delete static_cast<apt_task_msg_pool_t *>(p);
    return APR_SUCCESS;
  });
  return msg_pool;
}

apt_consumer_task_t *apt_consumer_task_create(void *obj, apt_task_msg_pool_t *msg_pool,
                                              apr_pool_t *pool) {
  // exchange clears the flag as it fires, so one call to standin_consumer_task_fail_next fails
  // exactly one creation.
  if (g_fail_next_task.exchange(false) || !msg_pool) return nullptr;
  auto *task = new apt_consumer_task_t;
  task->base.consumer = task;
  task->obj = obj;
  task->msg_pool = msg_pool;
  (void)pool;  // released by apt_task_destroy
  std::lock_guard<std::mutex> lock(g_tasks_mutex);
  g_tasks.insert(task);
  return task;
}

apt_task_t *apt_consumer_task_base_get(const apt_consumer_task_t *task) {
  return const_cast<apt_task_t *>(&task->base);
}

void *apt_consumer_task_object_get(const apt_consumer_task_t *task) { return task->obj; }

void apt_task_name_set(apt_task_t *task, const char *name) { task->name = name ? name : ""; }
const char *apt_task_name_get(const apt_task_t *task) { return task->name.c_str(); }
apt_task_vtable_t *apt_task_vtable_get(apt_task_t *task) { return &task->vtable; }

apt_bool_t apt_task_start(apt_task_t *task) {
  std::lock_guard<std::mutex> lock(task->mutex);
  // Starting again while the thread is still joinable returns FALSE.
  if (task->thread.joinable()) return FALSE;
  task->thread = std::thread(task_main, task);
  return TRUE;
}

apt_task_msg_t *apt_task_msg_get(apt_task_t *task) {
  apt_task_msg_pool_t *msg_pool = task->consumer->msg_pool;
  // Counts first, then checks: with limit 2 and two messages outstanding, before is 2, so the
  // increment is undone and null returned.
  apr_size_t before = msg_pool->outstanding++;
  if (msg_pool->limit && before >= msg_pool->limit) {
    msg_pool->outstanding--;
    return nullptr;
  }
  auto *msg =
      static_cast<apt_task_msg_t *>(std::calloc(1, sizeof(apt_task_msg_t) + msg_pool->data_size));
  if (!msg) {
    msg_pool->outstanding--;
    return nullptr;
  }
  msg->msg_pool = msg_pool;
  msg->data_size = msg_pool->data_size;
  return msg;
}

apt_bool_t apt_task_msg_signal(apt_task_t *task, apt_task_msg_t *msg) {
  if (!msg) return FALSE;
  {
    std::lock_guard<std::mutex> lock(task->mutex);
    task->queue.push_back(msg);
  }
  task->cv.notify_one();
  return TRUE;
}

apt_bool_t apt_task_terminate(apt_task_t *task, apt_bool_t wait_till_complete) {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(task->mutex);
    if (!task->thread.joinable()) return FALSE;
    // The terminate message has no payload, but still counts as outstanding until task_main
    // releases it.
    auto *msg = static_cast<apt_task_msg_t *>(std::calloc(1, sizeof(apt_task_msg_t)));
    msg->msg_pool = task->consumer->msg_pool;
    msg->msg_pool->outstanding++;
    msg->type = TASK_MSG_CORE;
    msg->sub_type = kTerminateSubType;
    task->queue.push_back(msg);
    // Without waiting, the thread stays in task->thread so apt_task_destroy can join it later.
    if (wait_till_complete) thread = std::move(task->thread);
  }
  task->cv.notify_one();
  if (thread.joinable()) thread.join();
  return TRUE;
}

apt_bool_t apt_task_destroy(apt_task_t *task) {
  apt_task_terminate(task, TRUE);
  if (task->thread.joinable()) task->thread.join();
  // Releases messages left behind after the thread stopped, such as a second terminate message
  // when an earlier call did not wait.
  for (apt_task_msg_t *msg : task->queue) msg_release(msg);
  {
    std::lock_guard<std::mutex> lock(g_tasks_mutex);
    g_tasks.erase(task->consumer);
  }
  // task is a member of the consumer, so it is freed here too and must not be used afterwards.
  delete task->consumer;
  return TRUE;
}

}  // extern "C"
