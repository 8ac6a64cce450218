/*
 * Implements the temporary server tree: the constructor makes a unique directory with bin/, conf/
 * and plugin/ and copies in the host and plug-in, and the destructor deletes it unless
 * NEMRA_KEEP_TREES is set. run writes the scenario to a file, forks the host from bin/ with stdout
 * and stderr sent to files in the tree, polls until it exits or the time-out passes, then parses
 * each output line as JSON and reads back stderr and the log.
 */
#include "host_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every key of pattern must be present and equal; extra members in the line are ignored, and an
// empty pattern matches every line.
std::vector<nlohmann::json> HostRun::match(const nlohmann::json& pattern) const {
  std::vector<nlohmann::json> out;
  for (const auto& line : lines) {
    bool ok = true;
    for (auto it = pattern.begin(); it != pattern.end() && ok; ++it)
      ok = line.contains(it.key()) && line[it.key()] == it.value();
    if (ok) out.push_back(line);
  }
  return out;
}

// Plain substring search, so an empty text returns every log line.
std::vector<std::string> HostRun::log_lines(const std::string& text) const {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

HostTree::HostTree(const std::string& name, const std::string& plugin) : exe_name(name) {
  std::string tmpl = (fs::temp_directory_path() / "nemra-tree-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which gives each tree its own directory.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root = tmpl;
  for (const char* dir : {"bin", "conf", "plugin"}) fs::create_directories(root + "/" + dir);
  fs::copy_file(NEMRA_BINARY_DIR "/testhost/nemra_host", root + "/bin/" + exe_name);
  plugin_path = root + "/plugin/" + fs::path(plugin).filename().string();
  fs::copy_file(plugin, plugin_path);
}

HostTree::~HostTree() {
  if (!std::getenv("NEMRA_KEEP_TREES")) {
    std::error_code ec;
    // The error_code form keeps the destructor from throwing when removal fails.
    fs::remove_all(root, ec);
  }
}

void HostTree::write_config(const std::string& toml) const {
  write_file("conf/" + exe_name + ".toml", toml);
}

void HostTree::write_file(const std::string& rel, const std::string& content) const {
  fs::path path = fs::path(root) / rel;
  fs::create_directories(path.parent_path());
  // A temporary stream that truncates any earlier content and is closed at the end of the
  // statement.
  std::ofstream(path, std::ios::binary) << content;
}

HostRun HostTree::run(const std::string& scenario, const std::vector<std::string>& args,
                      int timeout_s) const {
  write_file("scenario.jsonl", scenario);
  const std::string out_path = root + "/stdout.txt", err_path = root + "/stderr.txt";
  const std::string log_path = root + "/host.log";
  // Removed first so a log left by an earlier run in the same tree cannot end up in this result.
  fs::remove(log_path);
  std::vector<std::string> argv = {root + "/bin/" + exe_name,
                                   "--plugin",
                                   plugin_path,
                                   "--scenario",
                                   root + "/scenario.jsonl",
                                   "--log",
                                   log_path};
  argv.insert(argv.end(), args.begin(), args.end());

  pid_t pid = fork();
  if (pid == 0) {
    // Exit codes 126 and 127 let exit_status show whether chdir or execv failed in the child.
    if (chdir((root + "/bin").c_str()) != 0) _exit(126);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  HostRun result;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  // Polls every 5 ms; after a kill, WIFEXITED is false and exit_status stays -1.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  std::istringstream out(read_file(out_path));
  std::string line;
  while (std::getline(out, line)) {
    // Blank lines are skipped and lines that are not JSON are kept as "unparsed" objects rather
    // than dropped.
    if (line.empty()) continue;
    try {
      result.lines.push_back(nlohmann::json::parse(line));
    } catch (const std::exception&) {
      result.lines.push_back({{"kind", "unparsed"}, {"text", line}});
    }
  }
  result.err = read_file(err_path);
  result.log = read_file(log_path);
  return result;
}
