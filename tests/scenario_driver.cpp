/*
 * Plays a scenario into the host interactively: the host reads its steps from a pipe on stdin
 * while a reader thread collects its stdout lines into Output. drive goes through the scenario
 * line by line, substituting saved values, then either waits for matching output, makes an HTTP
 * exchange, sleeps, forwards a host command, or passes the step to the caller's hook. The first
 * failing step ends the script; stdin is then closed, the host is waited for (or killed) against
 * the same deadline, and its output, stderr and log are gathered.
 */
#include "scenario_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include "test_http_support.h"

using nlohmann::json;

namespace {

// The same rule as HostRun::match: each pattern member must be present and equal.
bool matches(const json& line, const json& pattern) {
  for (auto it = pattern.begin(); it != pattern.end(); ++it) {
    if (!line.contains(it.key()) || line[it.key()] != it.value()) return false;
  }
  return true;
}

// Example: with port=8080, {"port":${port}} becomes {"port":8080}; the search resumes after the
// inserted value, so a value containing its own key is not expanded again.
std::string substitute(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string key = "${" + name + "}";
    for (size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  }
  return text;
}

// The host's output as it arrives.
class Output {
 public:
  void add(const std::string& text) {
    json line;
    try {
      // Parsed before taking the lock so the waiting thread is held up only for the push.
      line = json::parse(text);
    } catch (const std::exception&) {
      line = {{"kind", "unparsed"}, {"text", text}};
    }
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // Called by the reader at end of output, so a wait for lines that can no longer come returns
  // early.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }
  // Waits until count lines match; false at the time-out or when the output
  // has ended without them. The count-th matching line goes to *found.
  bool wait_for(const json& pattern, size_t count, std::chrono::milliseconds timeout, json* found) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto enough = [&] {
      size_t n = 0;
      for (const json& line : lines_) {
        if (matches(line, pattern) && ++n == count) {
          *found = line;
          return true;
        }
      }
      // A count of 0 is met at once and leaves *found untouched.
      return count == 0;
    };
    cv_.wait_for(lock, timeout, [&] { return enough() || closed_; });
    // Rechecked after the wait, so an ended output or a time-out yields false unless the lines are
    // there.
    return enough();
  }
  std::vector<json> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<json> lines_;  // guarded by mutex_
  bool closed_ = false;      // guarded by mutex_
};

void read_output(int fd, Output* output) {
  FILE* in = fdopen(fd, "r");
  char* text = nullptr;
  size_t size = 0;
  ssize_t n;
  // getline includes the newline in n; trailing CR and LF are stripped, and lines left empty are
  // dropped.
  while ((n = getline(&text, &size, in)) > 0) {
    std::string line(text, static_cast<size_t>(n));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) output->add(line);
  }
  free(text);
  fclose(in);
  output->close();
}

// The reply to one request on a new connection.
std::string exchange(const json& step) {
  // A new connection for every step; a body gets a JSON content type and its length.
  pm_test::RawClient client(step.at("port").get<int>());
  if (!client.connected()) return "(no connection)";
  const std::string body = step.value("body", "");
  std::string request = step.at("method").get<std::string>() + " " +
                        step.at("path").get<std::string>() + " HTTP/1.1\r\nHost: t\r\n";
  if (!body.empty()) {
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  client.send(request + "\r\n" + body);
  return client.read_reply();
}

}  // namespace

std::string ScenarioRun::dump() const {
  std::ostringstream text;
  text << "exit status " << exit_status << "\n";
  for (const auto& failure : failures) text << "driver: " << failure << "\n";
  for (const auto& line : lines) text << line.dump() << "\n";
  text << "stderr: " << err << "\n";
  // The server log's last lines say what the plug-in was doing.
  size_t from = log.size();
  // Walks back over up to 80 newlines; the kept text starts at a newline, and a log ending in one
  // spends a step on it, so "a\nb\n" with a limit of 2 keeps "\nb\n".
  for (int lines_left = 80; from > 0 && lines_left > 0; --lines_left) {
    size_t newline = log.rfind('\n', from - 1);
    from = newline == std::string::npos ? 0 : newline;
  }
  text << "server log (end):\n" << log.substr(from) << "\n";
  return text.str();
}

// Returns lines.size() when no line from index from onward matches.
size_t find_line(const std::vector<json>& lines, const json& pattern, size_t from) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (matches(lines[i], pattern)) return i;
  }
  return lines.size();
}

ScenarioRun drive(const HostTree& tree, const std::string& scenario,
                  const std::map<std::string, std::string>& values, const StepHook& hook,
                  const std::vector<std::string>& args, int timeout_s) {
  const std::string err_path = tree.root + "/stderr.txt";
  const std::string log_path = tree.root + "/host.log";
  // Removed so the result holds only this run's log.
  unlink(log_path.c_str());
  std::vector<std::string> argv = {tree.root + "/bin/" + tree.exe_name,
                                   "--plugin",
                                   tree.root + "/plugin/libnemrasynth.so",
                                   "--scenario",
                                   "-",
                                   "--log",
                                   log_path};
  argv.insert(argv.end(), args.begin(), args.end());

  int to_host[2], from_host[2];
  // Close-on-exec keeps the parent's pipe ends out of the host; the ends that dup2 puts on 0 and 1
  // do not carry the flag.
  if (pipe2(to_host, O_CLOEXEC) != 0 || pipe2(from_host, O_CLOEXEC) != 0) {
    ScenarioRun run;
    run.failures.push_back("pipe failed");
    return run;
  }
  // Everything the child needs is made before fork: it may only call what is
  // safe after forking a threaded process.
  const std::string bin_dir = tree.root + "/bin";
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(bin_dir.c_str()) != 0) _exit(126);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(to_host[0], 0);
    dup2(from_host[1], 1);
    dup2(err, 2);
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  // The parent drops the child's ends so the reader sees end of file once the host closes its
  // stdout.
  close(to_host[0]);
  close(from_host[1]);
  // A host that has died must not kill this process with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);

  Output output;
  std::thread reader(read_output, from_host[0], &output);
  ScenarioRun run;
  // One deadline covers every expect step and the final wait for exit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);

  std::map<std::string, std::string> known = values;  // and those saved by "expect"
  std::istringstream lines(scenario);
  for (std::string text; std::getline(lines, text);) {
    // Blank lines and lines starting with '#' in the first column are skipped.
    if (text.find_first_not_of(" \t\r") == std::string::npos || text[0] == '#') continue;
    // Substituted before parsing, so a later step can use a value saved by an earlier expect.
    text = substitute(text, known);
    json step;
    try {
      step = json::parse(text);
    } catch (const std::exception& e) {
      run.failures.push_back(std::string("bad step: ") + e.what() + ": " + text);
      break;
    }
    const std::string op = step.value("op", "");
    std::string why;
    bool ok = true;
    if (op == "expect") {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Each expect waits at most 10 s by default and never past the run's deadline.
      auto timeout = std::min(std::chrono::milliseconds(step.value("timeout_ms", 10000L)), left);
      json found;
      ok = output.wait_for(step.at("match"), step.value("count", 1UL), timeout, &found);
      if (!ok) why = "no such output";
      // Each saved name takes a member of the matched line: a string as its text, anything else as
      // JSON, and a missing member as "null".
      const json save = step.value("save", json::object());
      for (const auto& [name, member] : save.items()) {
        if (!found.is_object()) break;
        const json value = found.value(member.get<std::string>(), json());
        known[name] = value.is_string() ? value.get<std::string>() : value.dump();
      }
    } else if (op == "http") {
      run.replies[step.at("name")] = exchange(step);
    } else if (op == "wait") {
      std::this_thread::sleep_for(std::chrono::milliseconds(step.value("ms", 0L)));
    } else if (op == "open" || op == "close" || op == "destroy" || op == "request" ||
               op == "media" || op == "deliver" || op == "engine-open" || op == "stop" ||
               op == "unload" || op == "status-start" || op == "status-stop") {
      // Host commands are forwarded as written, after substitution; a short write counts as a
      // failure.
      text += "\n";
      ok = write(to_host[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (!ok) why = "the host has gone";
    } else {
      // Unknown ops go to the hook; without one the step fails with an empty reason.
      ok = hook && hook(step, &why);
    }
    if (!ok) {
      run.failures.push_back(step.dump() + ": " + why);
      break;
    }
  }
  // Closing stdin tells the host that the scenario has ended, whether it finished or stopped at a
  // failure.
  close(to_host[1]);

  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      run.failures.push_back("the host was killed after " + std::to_string(timeout_s) + " s");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Joined after the host is gone, when the reader has seen end of file and closed Output.
  reader.join();
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  run.lines = output.lines();
  run.err = read_file(err_path);
  run.log = read_file(log_path);
  return run;
}
