// Path helpers and the library's one APR initialisation.
//
// All functions may be called from any thread once the library is loaded.
#ifndef NEMRA_UTILS_H
#define NEMRA_UTILS_H

#include <apr_pools.h>

#include <string>

// Directory of the plug-in's own shared object, ending in '/'; empty when the
// loader cannot tell. Relative when the server loaded the plug-in by a
// relative path.
std::string get_dll_path();
// path unchanged when empty or absolute; else get_dll_path() + "../" + path.
// Nothing is normalised or looked up on disk.
std::string get_abs_path(const std::string& path);
// Base name of the host executable (from /proc/self/exe, at most 255 bytes).
std::string get_exe_name();
// The library-wide pool: parent of the shorter-lived pools the library creates.
// Creating and destroying sub-pools from several threads at once is safe.
apr_pool_t* parent_pool();
// Creates every missing directory of the directory part of path. Reports
// nothing: a directory that cannot be created shows when its file cannot be
// opened.
void make_parent_dir(const char* path);

namespace AprUtil {
// Initialises APR and creates the library pool when the library is loaded;
// destroys the pool and ends APR at unload. Exactly one static instance.
class _APR_INIT_ONCE {
 public:
  _APR_INIT_ONCE();
  ~_APR_INIT_ONCE();
  _APR_INIT_ONCE(const _APR_INIT_ONCE&) = delete;
  _APR_INIT_ONCE& operator=(const _APR_INIT_ONCE&) = delete;
};
}  // namespace AprUtil

#endif  // NEMRA_UTILS_H
