/*
 * Tasks of the server: a consumer task owns one thread that handles the
 * messages signalled to it, one at a time, in arrival order.
 */
#ifndef APT_CONSUMER_TASK_H
#define APT_CONSUMER_TASK_H

#include "apt.h"

APT_BEGIN_EXTERN_C

typedef struct apt_task_t apt_task_t;
typedef struct apt_consumer_task_t apt_consumer_task_t;
typedef struct apt_task_msg_pool_t apt_task_msg_pool_t;

typedef enum { TASK_MSG_CORE = 0, TASK_MSG_USER = 1 } apt_task_msg_type_e;

/** One message; data holds data_size bytes for the task's user. */
typedef struct apt_task_msg_t {
  apt_task_msg_pool_t *msg_pool;
  int type;
  int sub_type;
  apr_size_t data_size;
  char data[1];
} apt_task_msg_t;

/** Overridable operations of a task. process_msg runs on the task's thread. */
typedef struct apt_task_vtable_t {
  apt_bool_t (*process_msg)(apt_task_t *task, apt_task_msg_t *msg);
  void (*on_start_complete)(apt_task_t *task);
  void (*on_terminate_complete)(apt_task_t *task);
} apt_task_vtable_t;

/** A pool of messages carrying msg_size bytes of user data each. */
APT_DECLARE(apt_task_msg_pool_t *)
apt_task_msg_pool_create_dynamic(apr_size_t msg_size, apr_pool_t *pool);

APT_DECLARE(apt_consumer_task_t *)
apt_consumer_task_create(void *obj, apt_task_msg_pool_t *msg_pool, apr_pool_t *pool);
APT_DECLARE(apt_task_t *) apt_consumer_task_base_get(const apt_consumer_task_t *task);
APT_DECLARE(void *) apt_consumer_task_object_get(const apt_consumer_task_t *task);

APT_DECLARE(void) apt_task_name_set(apt_task_t *task, const char *name);
APT_DECLARE(const char *) apt_task_name_get(const apt_task_t *task);
APT_DECLARE(apt_task_vtable_t *) apt_task_vtable_get(apt_task_t *task);
/** Starts the task's thread. */
APT_DECLARE(apt_bool_t) apt_task_start(apt_task_t *task);
/** Stops the thread after the queued messages; waits for it when asked. */
APT_DECLARE(apt_bool_t) apt_task_terminate(apt_task_t *task, apt_bool_t wait_till_complete);
/** Terminates (waiting) when still running and releases the task. */
APT_DECLARE(apt_bool_t) apt_task_destroy(apt_task_t *task);
/** Takes a free message from the task's pool; NULL when none is free. Never blocks. */
APT_DECLARE(apt_task_msg_t *) apt_task_msg_get(apt_task_t *task);
/** Queues the message for the task's thread. */
APT_DECLARE(apt_bool_t) apt_task_msg_signal(apt_task_t *task, apt_task_msg_t *msg);

APT_END_EXTERN_C

#endif /* APT_CONSUMER_TASK_H */
