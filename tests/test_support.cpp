/*
 * Implements the shared test helpers: it starts Python stub servers and openssl with posix_spawn,
 * speaks HTTP/1.0 over loopback sockets, and sends every log line of the process into one unlinked
 * temporary file. The log file, the logger and the SYNTH-PLUGIN source are made once, on the first
 * call to log_file. LogCapture records the file size when it is made and later reads from that
 * offset with pread, so each capture sees only the lines written after it. rerun_in_fresh_process
 * runs the current gtest case again in a child of this executable. An environment marker makes
 * that child run the test body instead of spawning yet another process.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <standin_host.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

// Passed to posix_spawn so that children inherit this process's environment;
// rerun_in_fresh_process copies it and appends its marker.
extern char** environ;

namespace nemra_test {

namespace {

// Set to 1 in the child started by rerun_in_fresh_process; rerun_in_fresh_process returns false
// whenever the variable is present, whatever its value.
constexpr char kFreshProcessEnv[] = "NEMRA_TEST_FRESH_PROCESS";

// argv for posix_spawn from strings that outlive the call.
std::vector<char*> make_argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // posix_spawn needs a null-terminated array. The char* entries point into the strings' own
  // buffers, so args must stay alive and unchanged until the spawn call returns.
  argv.push_back(nullptr);
  return argv;
}

// Waits for pid for up to timeout; true when it was reaped.
bool reap(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  // Polls with WNOHANG every 20 ms instead of blocking, so a hung child cannot hold the test past
  // timeout. The do-while makes at least one attempt even with a zero timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    pid_t r = waitpid(pid, status, WNOHANG);
    // A waitpid error, for example a child that was already reaped, also counts as reaped, so
    // callers send no further signal.
    if (r == pid || r < 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Without these bounds a silent peer would block recv or send for good. With them, each blocking
// call fails after the given seconds and http_get returns whatever it has received.
void set_socket_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Port 0 lets bind choose any free port, which closed_port relies on.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The one log file of the process, unlinked at once and read back by pread.
struct LogFile {
  // Null when mkstemp failed; read_log_from and LogCapture check for that before touching the
  // file.
  FILE* out = nullptr;
  apt_logger_t* logger = nullptr;
  apt_log_source_t* source = nullptr;
};

LogFile& log_file() {
  // A function-local static, so the file, logger and source are made once (initialisation is
  // thread-safe since C++11) and never destroyed. Threads that outlive a test can therefore keep
  // logging.
  static LogFile file = [] {
    LogFile f;
    char path[] = "/tmp/nemra-log-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return f;
    // Unlinking at once leaves the file reachable only through fd, so nothing stays in /tmp after
    // the process ends, even after a crash.
    unlink(path);
    f.out = fdopen(fd, "w+");
    f.logger = standin_logger_create(f.out);
    // Makes this logger the process-wide instance, so lines logged through apt_log land in the
    // file.
    apt_log_instance_set(f.logger);
    // Registered at debug priority so that debug lines reach the file; LogCapture copies this
    // pointer into the caller's slot.
    f.source = standin_logger_source_add(f.logger, "SYNTH-PLUGIN", APT_PRIO_DEBUG);
    return f;
  }();
  return file;
}

// Reads from offset to the current end of the file in 4 KiB chunks. pread leaves the FILE's own
// position alone, so the logger's writes go on where they were. Returns an empty string when there
// is no file.
std::string read_log_from(long offset) {
  LogFile& f = log_file();
  if (!f.out) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = pread(fileno(f.out), buf, sizeof(buf), offset);
    // 0 marks the end of the file; an error also ends the loop, and the bytes gathered so far are
    // kept.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

}  // namespace

PythonStub::PythonStub(const std::string& script, const std::vector<std::string>& args) {
  // out carries the port line; the stub watches in for its end, which comes
  // when this process closes it or dies.
  int out[2], in[2];
  // If either pipe cannot be made, no process is started and port() stays 0.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  // --watch-stdin always comes before the caller's args. NEMRA_PYTHON and NEMRA_SOURCE_DIR are
  // macros that give the interpreter and the source tree.
  std::vector<std::string> words = {NEMRA_PYTHON, std::string(NEMRA_SOURCE_DIR) + "/" + script,
                                    "--watch-stdin"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv = make_argv(words);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, dup2 makes the pipe ends its stdout and stdin. The O_CLOEXEC originals close on
  // exec, so the child holds no other copy of either pipe and sees end of input as soon as this
  // process closes stdin_.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  // On failure pid_ is -1. That skips the read loop below and leaves the destructor only to close
  // stdin_.
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its copies of the child's ends: without out[1] gone, read would never see end
  // of file if the stub exits; without in[0] gone, closing stdin_ would not end the stub's input.
  close(out[1]);
  close(in[0]);
  // Kept open for the stub's whole life; closing it, or this process dying, is the end of input
  // the stub watches for.
  stdin_ = in[1];

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads until a newline arrives, the pipe ends or 20 s pass. poll waits 200 ms at a time, so the
  // deadline is checked again even when nothing comes.
  while (pid_ > 0 && line.find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  // atoi takes the leading digits and ignores the rest, so "8123\nready" gives 8123. With no line
  // or no digits, port_ is 0.
  port_ = std::atoi(line.c_str());
}

PythonStub::~PythonStub() {
  // Closing stdin first lets the stub end on its own. SIGTERM is sent anyway, and SIGKILL follows
  // if the child is not reaped within 5 s.
  if (stdin_ >= 0) close(stdin_);
  if (pid_ <= 0) return;
  int status = 0;
  kill(pid_, SIGTERM);
  if (!reap(pid_, std::chrono::seconds(5), &status)) {
    kill(pid_, SIGKILL);
    reap(pid_, std::chrono::seconds(5), &status);
  }
}

std::string PythonStub::url(const std::string& path, const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string http_get(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  set_socket_timeout(fd, 5);
  sockaddr_in addr = loopback(port);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    // HTTP/1.0 has no keep-alive by default, so the server closes the connection after the
    // response and the recv loop ends at end of stream.
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE in the test process. A
    // short send skips reading and returns "".
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  // Everything up to the first blank line is dropped as headers: "HTTP/1.0 200 OK\r\n\r\nok" gives
  // "ok". A reply with no header end, or no reply at all, gives "".
  size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof(addr);
  int port = 0;
  // Binding port 0 lets the kernel choose a free loopback port, and getsockname reads which one it
  // chose. Returns 0 when either step fails.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);  // never listened on: connections are refused
  return port;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // At the deadline pred is asked once more, so a condition that came true during the last sleep
    // still counts.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

LogCapture::LogCapture(apt_log_source_t** source_slot) {
  LogFile& f = log_file();
  // Stored only when it changes: threads of an earlier step may be logging
  // through the slot.
  if (source_slot && f.source && *source_slot != f.source) *source_slot = f.source;
  struct stat st;
  // start_ is the file size at this moment, so text() returns only what is logged afterwards. It
  // stays 0 when there is no file.
  if (f.out && fstat(fileno(f.out), &st) == 0) start_ = static_cast<long>(st.st_size);
}

std::string LogCapture::text() const { return read_log_from(start_); }

size_t LogCapture::count(const std::string& needle) const {
  std::string all = text();
  size_t n = 0;
  // Each search resumes one byte after the previous match, so overlapping matches count: "aa" in
  // "aaa" gives 2.
  for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
  return n;
}

// Shaped like a logged ERROR line of the SYNTH-PLUGIN source, so written after an unescaped line
// end it would read as a line of its own.
const char kForgedLogLine[] =
    "2000-01-01 00:00:00:000000 [ERROR] [SYNTH-PLUGIN] forged.cpp:1 a forged line";

// Each entry pairs raw input with the escaped form a log line must show. The UTF-8 entry is the
// same in both, so a check also catches escaping applied to valid multibyte text.
const std::vector<ControlCharacterValue>& control_character_values() {
  static const std::vector<ControlCharacterValue> values = {
      {"line end, then a forged line", std::string("1~\n") + kForgedLogLine,
       std::string("1~\\n") + kForgedLogLine},
      {"carriage return", "2~a\rb\r\n", "2~a\\rb\\r\\n"},
      {"tab", "3~a\tb", "3~a\\tb"},
      {"terminal escapes", "4~\x1b[2J\x1b[31mred\x1b[0m", "4~\\x1b[2J\\x1b[31mred\\x1b[0m"},
      {"other control bytes and DEL", "5~\x01\x08\x1f\x7f.", "5~\\x01\\x08\\x1f\\x7f."},
      {"UTF-8 text", "6~Gr\xc3\xbc\xc3\x9f""e \xe4\xbd\xa0\xe5\xa5\xbd",
       "6~Gr\xc3\xbc\xc3\x9f""e \xe4\xbd\xa0\xe5\xa5\xbd"},
  };
  return values;
}

TempDir::TempDir() {
  char path[] = "/tmp/nemra-test-XXXXXX";
  // mkdtemp replaces XXXXXX in place and creates the directory. On failure path_ stays empty and
  // the destructor removes nothing.
  if (mkdtemp(path)) path_ = path;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
  std::string full = path_ + "/" + name;
  // The temporary stream is flushed and closed at the end of this statement, before the path is
  // returned. The path is returned whether or not the write succeeded.
  std::ofstream(full, std::ios::binary) << text;
  return full;
}

bool make_self_signed_cert(const std::string& dir) {
  // -nodes leaves the key unencrypted and -subj supplies the subject, so openssl asks no
  // questions.
  std::vector<std::string> words = {"openssl",  "req",
                                    "-x509",    "-newkey",
                                    "rsa:2048", "-nodes",
                                    "-keyout",  dir + "/key.pem",
                                    "-out",     dir + "/cert.pem",
                                    "-days",    "1",
                                    "-subj",    "/CN=localhost",
                                    "-addext",  "subjectAltName=DNS:localhost,IP:127.0.0.1"};
  std::vector<char*> argv = make_argv(words);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // posix_spawnp searches PATH for openssl, unlike the absolute paths spawned elsewhere in this
  // file.
  int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  // A hung openssl is killed after 60 s and the call counts as failed.
  if (!reap(pid, std::chrono::seconds(60), &status)) {
    kill(pid, SIGKILL);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool rerun_in_fresh_process() {
  if (std::getenv(kFreshProcessEnv)) return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // /proc/self/exe names this executable on Linux. The filter selects only the current test, e.g.
  // "--gtest_filter=SynthConfTest.StopIsAlwaysEndAndRunsNoScript".
  std::vector<std::string> words = {
      "/proc/self/exe",
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
  std::vector<char*> argv = make_argv(words);
  std::vector<std::string> env_text;
  // The child gets a copy of this environment with the marker appended, so it sees the same
  // settings plus the flag.
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kFreshProcessEnv) + "=1");
  std::vector<char*> envp = make_argv(env_text);

  pid_t pid;
  // There are no file actions, so the child shares this process's stdout and stderr, and its
  // output appears inline.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
    ADD_FAILURE() << "cannot start a fresh process for this test";
    return true;
  }
  int status = 0;
  // Retries while a signal interrupts waitpid; the wait itself has no time bound.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // true is returned even after a failure, so the caller's test body does not also run in this
  // process.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed in its own process (its output is above)";
  return true;
}

}  // namespace nemra_test
