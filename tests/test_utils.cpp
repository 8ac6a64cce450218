// Path helpers and the load-time APR initialisation, seen from a module
// loaded out of a real server tree. The APR entry points are interposed here
// (the test executable exports them) so that loading and unloading can be
// counted.
#include <apr_allocator.h>
#include <apr_general.h>
#include <apr_pools.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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

// The server's APR is already up when it loads the module; the allocator its
// pools share keeps its own lock through the module's load and unload.
TEST_F(ProbeTree, ServersAllocatorKeepsItsLockAcrossLoadAndUnload) {
  ASSERT_EQ(apr_initialize(), APR_SUCCESS);
  apr_pool_t* server_pool = nullptr;
  ASSERT_EQ(apr_pool_create_ex(&server_pool, nullptr, nullptr, nullptr), APR_SUCCESS);
  apr_allocator_t* allocator = apr_pool_allocator_get(server_pool);
  apr_thread_mutex_t* lock = apr_allocator_mutex_get(allocator);
  ASSERT_NE(lock, nullptr);

  void* handle = dlopen(module_.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  sym<void (*)(const char*)>(handle, "probe_make_parent_dir")((root_ + "/p/q.wav").c_str());
  EXPECT_EQ(apr_allocator_mutex_get(allocator), lock);
  dlclose(handle);
  EXPECT_EQ(apr_allocator_mutex_get(allocator), lock);

  // The server's pools still work.
  apr_pool_t* child = nullptr;
  EXPECT_EQ(apr_pool_create_ex(&child, server_pool, nullptr, nullptr), APR_SUCCESS);
  EXPECT_NE(apr_palloc(child, 64), nullptr);
  apr_pool_destroy(server_pool);
  apr_terminate2();
}

}  // namespace
