// Helpers shared by the tests: a Python stub server on loopback, a plain HTTP
// GET for talking to such stubs, the plug-in's log lines captured to a file,
// a throw-away self-signed certificate, and running one test in a fresh
// process.
#ifndef NEMRA_TEST_SUPPORT_H
#define NEMRA_TEST_SUPPORT_H

#include <apt_log.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace nemra_test {

// A Python script from the source tree run with Debian's python3, with the
// option --watch-stdin added in front of args. The script must print the port
// it listens on as its first line of standard output, and exit when its
// standard input ends (this process closed it, or died). The process is ended
// (SIGTERM, then SIGKILL) and reaped on destruction.
class PythonStub {
 public:
  // script: path relative to the source tree, e.g. "testhost/stubs/identity_stub.py".
  // Waits up to 20 s for the port line; port() is 0 when none came.
  PythonStub(const std::string& script, const std::vector<std::string>& args = {});
  ~PythonStub();
  PythonStub(const PythonStub&) = delete;
  PythonStub& operator=(const PythonStub&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path
  std::string url(const std::string& path, const std::string& scheme = "http") const;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;  // write end of the stub's standard input
  int port_ = 0;
};

// A blocking HTTP/1.0 GET on 127.0.0.1:port, independent of the code under
// test; the response body, or "" when the server could not be reached (5 s
// bound on each socket operation).
std::string http_get(int port, const std::string& path);

// A loopback TCP port with nothing listening on it (bound, then closed).
int closed_port();

// Polls pred every 50 ms until it holds or timeout passes; its last result.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Every line logged through the server's logger goes to one file for the life
// of the process. A LogCapture installs that logger on first use, registers the
// "SYNTH-PLUGIN" source at debug priority (a dlopen'ed plug-in finds it through
// mrcp_plugin_log_source_set) and, when given, points *source_slot at it (pass
// &SYNTH_PLUGIN for code linked into the test). text() returns what was
// logged since this LogCapture was made. The logger is never destroyed, so
// threads that outlive a test may go on logging. The logger and the slot are
// set by the first LogCapture: make one before starting threads that log.
class LogCapture {
 public:
  explicit LogCapture(apt_log_source_t** source_slot = nullptr);
  std::string text() const;
  // Occurrences of needle in text().
  size_t count(const std::string& needle) const;

 private:
  long start_ = 0;
};

// A value from a client or a script that holds control characters, and the
// form in which a log line must show it: escaped, so that the log call that
// writes it writes one line.
struct ControlCharacterValue {
  const char* what;
  std::string value;
  std::string shown;
};

// A whole log line that a value could forge after a line end.
extern const char kForgedLogLine[];

// The values: a line end followed by kForgedLogLine, a carriage return, a
// tab, terminal escape sequences, other control bytes and DEL, and UTF-8 text
// that a log line shows as it is. Each holds its own marker "<n>~", n from 1.
const std::vector<ControlCharacterValue>& control_character_values();

// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes text to path()/name and returns the full path.
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// Makes a self-signed certificate for CN=localhost (subjectAltName localhost
// and 127.0.0.1) with openssl in dir: dir/cert.pem and dir/key.pem. False when
// openssl failed.
bool make_self_signed_cert(const std::string& dir);

// For tests that need process-wide state of their own (threads that start
// once per process, static singletons): the first call runs the current test
// again in a new process of this executable and returns true, after recording
// a failure when that process failed; inside that new process it returns
// false, and the test body goes on there. Use as
//   if (nemra_test::rerun_in_fresh_process()) return;
bool rerun_in_fresh_process();

}  // namespace nemra_test

#endif  // NEMRA_TEST_SUPPORT_H
