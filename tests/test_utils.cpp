// Path helpers and the load-time APR initialisation, seen from a module
// loaded out of a real server tree. The APR entry points are interposed here
// (the test executable exports them) so that loading and unloading can be
// counted.
#include <apr_allocator.h>
#include <apr_pools.h>
#include <apr_thread_mutex.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {
int g_initialize = 0, g_terminate = 0, g_root_destroyed = 0;
apr_pool_t* g_root_pool = nullptr;

template <typename F>
F next_symbol(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" {
apr_status_t apr_initialize(void) {
  ++g_initialize;
  return next_symbol<apr_status_t (*)()>("apr_initialize")();
}
void apr_terminate2(void) {
  ++g_terminate;
  next_symbol<void (*)()>("apr_terminate2")();
}
apr_status_t apr_pool_create_ex(apr_pool_t** pool, apr_pool_t* parent, apr_abortfunc_t abort_fn,
                                apr_allocator_t* allocator) {
  apr_status_t rv = next_symbol<decltype(&apr_pool_create_ex)>("apr_pool_create_ex")(
      pool, parent, abort_fn, allocator);
  if (!parent && rv == APR_SUCCESS) g_root_pool = *pool;
  return rv;
}
void apr_pool_destroy(apr_pool_t* pool) {
  if (pool == g_root_pool) ++g_root_destroyed;
  next_symbol<decltype(&apr_pool_destroy)>("apr_pool_destroy")(pool);
}
}

namespace {

// A server tree with the probe module in plugin/.
class ProbeTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nemra-utils-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/plugin");
    fs::create_directories(root_ + "/bin");
    module_ = root_ + "/plugin/libprobe.so";
    fs::copy_file(NEMRA_BINARY_DIR "/tests/libnemra_probe.so", module_);
    cwd_ = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(cwd_);
    fs::remove_all(root_);
  }
  template <typename F>
  F sym(void* handle, const char* name) {
    return reinterpret_cast<F>(dlsym(handle, name));
  }

  std::string root_, module_;
  fs::path cwd_;
};

TEST_F(ProbeTree, PathsFromTheModulesOwnLocation) {
  void* handle = dlopen(module_.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto dll_path = sym<const char* (*)()>(handle, "probe_dll_path");
  auto abs_path = sym<const char* (*)(const char*)>(handle, "probe_abs_path");
  auto exe_name = sym<const char* (*)()>(handle, "probe_exe_name");
  const std::string dir = root_ + "/plugin/";
  EXPECT_EQ(dll_path(), dir);
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"bin", dir + "../bin"},
      {"", ""},
      {"/var/log/x", "/var/log/x"},
      {"./x", dir + ".././x"},
      {"a//b/../c", dir + "../a//b/../c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(abs_path(c.in), c.out);
  }
  EXPECT_STREQ(exe_name(), "test_utils");
  dlclose(handle);
}

TEST_F(ProbeTree, RelativeLoadGivesRelativeDirectory) {
  fs::current_path(root_ + "/bin");
  void* handle = dlopen("../plugin/libprobe.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  EXPECT_STREQ(sym<const char* (*)()>(handle, "probe_dll_path")(), "../plugin/");
  EXPECT_STREQ(sym<const char* (*)(const char*)>(handle, "probe_abs_path")("bin"),
               "../plugin/../bin");
  dlclose(handle);
}

TEST_F(ProbeTree, MakeParentDirCreatesMissingDirectoriesOnly) {
  void* handle = dlopen(module_.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto make = sym<void (*)(const char*)>(handle, "probe_make_parent_dir");
  fs::create_directories(root_ + "/a");
  fs::create_directories(root_ + "/a/keep");
  std::ofstream(root_ + "/a/keep/file") << "x";
  make((root_ + "/a/b/c.wav").c_str());
  EXPECT_TRUE(fs::is_directory(root_ + "/a/b"));
  EXPECT_FALSE(fs::exists(root_ + "/a/b/c.wav"));
  make((root_ + "/a/keep/d.wav").c_str());
  EXPECT_TRUE(fs::exists(root_ + "/a/keep/file"));
  make(nullptr);  // nothing to do
  if (geteuid() != 0) {
    // A directory that cannot be created is not reported.
    fs::create_directories(root_ + "/ro");
    chmod((root_ + "/ro").c_str(), 0500);
    make((root_ + "/ro/x/y.wav").c_str());
    EXPECT_FALSE(fs::exists(root_ + "/ro/x"));
    chmod((root_ + "/ro").c_str(), 0700);
  }
  dlclose(handle);
}

TEST_F(ProbeTree, OneAprInitialisationAndTerminationPerLoad) {
  g_initialize = g_terminate = g_root_destroyed = 0;
  g_root_pool = nullptr;
  void* handle = dlopen(module_.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  EXPECT_EQ(g_initialize, 1);
  EXPECT_EQ(g_terminate, 0);
  void* pool = sym<void* (*)()>(handle, "probe_parent_pool")();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool, g_root_pool);
  // Sub-pools come and go without touching the library pool.
  sym<void (*)(const char*)>(handle, "probe_make_parent_dir")((root_ + "/p/q.wav").c_str());
  EXPECT_EQ(g_root_destroyed, 0);
  dlclose(handle);
  EXPECT_EQ(g_initialize, 1);
  EXPECT_EQ(g_terminate, 1);
  EXPECT_EQ(g_root_destroyed, 1);
}

// APR's process-wide allocator (the one every pool created without an
// allocator of its own uses) and its mutex, as they are before the module is
// loaded, must be exactly the same after it is unloaded: the library pool has
// its own allocator, owned by the pool, with its own mutex.
TEST_F(ProbeTree, LibraryPoolLeavesAprsGlobalAllocatorAlone) {
  ASSERT_EQ(apr_initialize(), APR_SUCCESS);
  apr_pool_t* top = nullptr;
  ASSERT_EQ(apr_pool_create(&top, nullptr), APR_SUCCESS);
  apr_allocator_t* global = apr_pool_allocator_get(top);
  apr_thread_mutex_t* global_mutex = apr_allocator_mutex_get(global);
  ASSERT_NE(global_mutex, nullptr);

  void* handle = dlopen(module_.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto* pool = static_cast<apr_pool_t*>(sym<void* (*)()>(handle, "probe_parent_pool")());
  ASSERT_NE(pool, nullptr);
  apr_allocator_t* own = apr_pool_allocator_get(pool);
  EXPECT_NE(own, global);
  EXPECT_EQ(apr_allocator_owner_get(own), pool);
  EXPECT_NE(apr_allocator_mutex_get(own), nullptr);
  EXPECT_NE(apr_allocator_mutex_get(own), global_mutex);
  EXPECT_EQ(apr_allocator_mutex_get(global), global_mutex);
  dlclose(handle);

  EXPECT_EQ(apr_allocator_mutex_get(global), global_mutex);
  // The global allocator still serves pools, locking a live mutex.
  apr_pool_t* child = nullptr;
  ASSERT_EQ(apr_pool_create(&child, top), APR_SUCCESS);
  EXPECT_NE(apr_palloc(child, 100000), nullptr);
  apr_pool_destroy(child);
  EXPECT_EQ(apr_thread_mutex_lock(global_mutex), APR_SUCCESS);
  EXPECT_EQ(apr_thread_mutex_unlock(global_mutex), APR_SUCCESS);
  apr_pool_destroy(top);
  apr_terminate();
}

// Sub-pools of the library pool (and of pools on APR's global allocator)
// created, used and destroyed by many threads at once, as synthesis threads
// do; bounded in count.
TEST_F(ProbeTree, SubPoolsFromManyThreadsAtOnce) {
  ASSERT_EQ(apr_initialize(), APR_SUCCESS);
  void* handle = dlopen(module_.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto* library_pool = static_cast<apr_pool_t*>(sym<void* (*)()>(handle, "probe_parent_pool")());
  ASSERT_NE(library_pool, nullptr);
  auto make_dir = sym<void (*)(const char*)>(handle, "probe_make_parent_dir");
  constexpr int kThreads = 8, kRounds = 400;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        apr_pool_t* pool = nullptr;
        apr_pool_t* parent = t % 4 == 3 ? nullptr : library_pool;
        if (apr_pool_create(&pool, parent) != APR_SUCCESS) {
          ++failures[t];
          continue;
        }
        apr_pool_t* nested = nullptr;
        if (apr_pool_create(&nested, pool) != APR_SUCCESS) ++failures[t];
        // Past one allocator block, so the allocator itself is asked.
        auto* bytes = static_cast<char*>(apr_palloc(nested ? nested : pool, 9000 + 64 * t));
        if (!bytes) ++failures[t];
        else bytes[0] = static_cast<char>(i);
        apr_pool_destroy(pool);
        if (i % 100 == 0)
          make_dir((root_ + "/t" + std::to_string(t) + "/" + std::to_string(i) + "/f").c_str());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_TRUE(fs::is_directory(root_ + "/t0/300"));
  dlclose(handle);
  apr_terminate();
}

}  // namespace
