// The text preparation of a synthesis run: the SPEAK body itself, or the text
// that a text/uri-list body names (a local regular file, or an http/https URL).
// Runs on the synthesis thread; shares nothing but the run's parameter map.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "synth_log.h"
#include "synth_task.h"
#include "url_easy_io.h"

namespace {

constexpr unsigned long kDefaultFetchTimeoutMs = 60000;
const char kFileScheme[] = "file://";

// A descriptor closed on every path.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(" \t\n\r");
  return text.substr(first, last - first + 1);
}

bool starts_with_nocase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, std::char_traits<char>::length(prefix)) == 0;
}

// Reads a whole regular file of at most SynthTask::kMaxFetchedText bytes.
// Anything else (a device, a FIFO, a directory) would read for ever, block or
// fail half-way: it is refused before a byte is read.
bool read_regular_file(const std::string& path, std::string& out) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    SYNTH_LOG(APT_PRIO_ERROR, "=> synth:[%s] read failed", path.c_str());
    return false;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    SYNTH_LOG(APT_PRIO_ERROR, "=> synth:[%s] not a regular file", path.c_str());
    return false;
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SYNTH_LOG(APT_PRIO_ERROR, "=> synth:[%s] read failed", path.c_str());
      return false;
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > SynthTask::kMaxFetchedText) {
      SYNTH_LOG(APT_PRIO_ERROR, "=> synth:[%s] larger than %lu bytes", path.c_str(),
                static_cast<unsigned long>(SynthTask::kMaxFetchedText));
      return false;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  out = std::move(text);
  return true;
}

}  // namespace

bool SynthTask::set_speak_content(const std::shared_ptr<ParamBase>& params, std::string body,
                                  const std::atomic<bool>* go_on) {
  std::string content_type = params->get("content-type").to_string();
  if (params->get("content-length").is_null() || content_type.empty()) {
    SYNTH_LOG(APT_PRIO_ERROR, "not find Content-Length or Content-Type in headers");
    return false;
  }
  if (content_type.find("text/uri-list") == std::string::npos) {
    params->set("speak_content", body);
    return true;
  }
  // A negative time-out would leave the fetch unbounded (libcurl refuses the
  // option): it counts as none given.
  int timeout = params->get("fetch-timeout").to_int();
  std::string text;
  if (!read_file_content(body, timeout > 0 ? static_cast<unsigned long>(timeout) : 0, text,
                         params->get("Channel-Id").to_string(), go_on)) {
    return false;
  }
  params->set("speak_content", text);
  return true;
}

bool SynthTask::read_file_content(const std::string& uri, unsigned long timeout_ms,
                                  std::string& out, const std::string& channel_id,
                                  const std::atomic<bool>* go_on) {
  const std::string target = trim(uri);
  if (target.compare(0, std::char_traits<char>::length(kFileScheme), kFileScheme) == 0) {
    // A path relative to the working directory (the server's bin directory)
    // when it does not start with '/'.
    return read_regular_file(target.substr(std::char_traits<char>::length(kFileScheme)), out);
  }
  std::string text;
  std::string error;
  if (!starts_with_nocase(target, "http://") && !starts_with_nocase(target, "https://")) {
    // A client must not make the server talk to other services in other
    // protocols (gopher, dict, ldap, ...) or read files by another spelling.
    error = "URL scheme not allowed (http and https only)";
  } else {
    UrlEasyIO io;
    io.abort_unless(go_on);
    text =
        io.read_limited(target, timeout_ms ? timeout_ms : kDefaultFetchTimeoutMs, kMaxFetchedText);
    error = io.last_error();
  }
  if (text.empty() && !error.empty()) {
    SYNTH_LOG(APT_PRIO_ERROR, "=> synth:%s,<%s>", error.c_str(), channel_id.c_str());
    return false;
  }
  out = std::move(text);
  return true;
}
