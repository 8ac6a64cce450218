#include "utils.h"

#include <apr_allocator.h>
#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_general.h>
#include <apr_thread_mutex.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cassert>
#include <cstring>

namespace {
apr_pool_t* g_library_pool = nullptr;
}  // namespace

namespace AprUtil {

_APR_INIT_ONCE::_APR_INIT_ONCE() {
  apr_initialize();
  // The library pool gets an allocator of its own, owned by the pool, so that
  // nothing of APR's process-wide allocator is changed: the pool would
  // otherwise share it, and a mutex set on it from here would outlive the
  // library. Synthesis threads create and destroy sub-pools of this pool at
  // the same time; the allocator's own mutex makes that safe. The mutex lives
  // in the pool and goes with it.
  apr_allocator_t* allocator = nullptr;
  if (apr_allocator_create(&allocator) != APR_SUCCESS) return;
  if (apr_pool_create_ex(&g_library_pool, nullptr, nullptr, allocator) != APR_SUCCESS) {
    apr_allocator_destroy(allocator);
    g_library_pool = nullptr;
    return;
  }
  apr_allocator_owner_set(allocator, g_library_pool);
  apr_thread_mutex_t* mutex = nullptr;
  if (apr_thread_mutex_create(&mutex, APR_THREAD_MUTEX_DEFAULT, g_library_pool) == APR_SUCCESS)
    apr_allocator_mutex_set(allocator, mutex);
}

_APR_INIT_ONCE::~_APR_INIT_ONCE() {
  if (g_library_pool) apr_pool_destroy(g_library_pool);
  g_library_pool = nullptr;
  apr_terminate2();
}

}  // namespace AprUtil

// Built before every other static object of the library, destroyed after them.
static AprUtil::_APR_INIT_ONCE apr_init_once __attribute__((init_priority(101)));

std::string get_dll_path() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&get_dll_path), &info) == 0 || !info.dli_fname) return {};
  std::string name = info.dli_fname;
  auto slash = name.rfind('/');
  if (slash == std::string::npos) return {};
  return name.substr(0, slash + 1);
}

std::string get_abs_path(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return get_dll_path() + "../" + path;
}

std::string get_exe_name() {
  char buf[256] = {0};
  ssize_t len = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  assert(len > 0);
  if (len <= 0) abort();  // also with NDEBUG: without a name there is no configuration
  buf[len] = '\0';
  const char* slash = std::strrchr(buf, '/');
  return slash ? slash + 1 : buf;
}

apr_pool_t* parent_pool() { return g_library_pool; }

void make_parent_dir(const char* path) {
  if (!path) return;
  std::string text = path;
  auto cut = text.rfind('/');
  if (cut == std::string::npos) cut = text.rfind('\\');
  // A bare file name has no directory part to create.
  if (cut == std::string::npos || cut == 0) return;
  apr_pool_t* pool = nullptr;
  if (apr_pool_create_ex(&pool, g_library_pool, nullptr, nullptr) != APR_SUCCESS) return;
  apr_dir_make_recursive(text.substr(0, cut).c_str(), APR_FPROT_OS_DEFAULT, pool);
  apr_pool_destroy(pool);
}
