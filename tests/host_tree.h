// Test fixture: a temporary server tree (bin/, conf/, plugin/) with the test
// host copied in as bin/<name> and the plug-in (libnemrasynth.so unless another
// module is given) into plugin/, and a runner that plays a scenario through it
// in a child process.
#ifndef NEMRA_TESTS_HOST_TREE_H
#define NEMRA_TESTS_HOST_TREE_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

struct HostRun {
  int exit_status = -1;               // -1: killed or did not exit normally
  std::vector<nlohmann::json> lines;  // standard output, one JSON object a line
  std::string err;                    // standard error
  std::string log;                    // the server log

  // Lines whose members include every member of pattern.
  std::vector<nlohmann::json> match(const nlohmann::json& pattern) const;
  // Log lines that contain text.
  std::vector<std::string> log_lines(const std::string& text) const;
};

class HostTree {
 public:
  explicit HostTree(const std::string& exe_name = "srvhost",
                    const std::string& plugin = NEMRA_BINARY_DIR "/src/libnemrasynth.so");
  ~HostTree();
  HostTree(const HostTree&) = delete;
  HostTree& operator=(const HostTree&) = delete;

  // Writes conf/<exe_name>.toml.
  void write_config(const std::string& toml) const;
  // Writes a file at a path relative to the tree's root, creating directories.
  void write_file(const std::string& rel, const std::string& content) const;
  // Runs the host from bin/ with the scenario (JSON lines); kills it after timeout_s.
  HostRun run(const std::string& scenario, const std::vector<std::string>& args = {},
              int timeout_s = 120) const;

  std::string root;
  std::string exe_name;
  std::string plugin_path;  // the copy in plugin/
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

#endif  // NEMRA_TESTS_HOST_TREE_H
