#include "url_easy_io.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace {

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// Appends a line; a list that cannot grow stays as it was.
void append_line(HeaderList& list, const std::string& line) {
  if (curl_slist* grown = curl_slist_append(list.get(), line.c_str())) {
    list.release();
    list.reset(grown);
  }
}

std::string trim_leading_spaces(const std::string& text) {
  size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first);
}

// Splits "name: value" at the first colon and stores the value under the
// normalised name.
void store_header_line(const std::string& line, UrlEasyIO* io) {
  size_t colon = line.find(':');
  // The status line and the blank line that ends the headers carry no colon.
  if (line.empty() || colon == std::string::npos) return;

  std::string name = trim_leading_spaces(line.substr(0, colon));
  name.erase(name.find_last_not_of(' ') + 1);
  for (char& c : name) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '-') c = '_';
  }
  // Only blanks are taken off the front, so a leading tab stays part of the
  // value; the line end and any white space before it go.
  std::string value = trim_leading_spaces(line.substr(colon + 1));
  value.erase(value.find_last_not_of(" \t\f\v\n\r") + 1);

  io->set_resp_hdr_kv(name, value);
}

// Body capture that refuses to grow past a limit.
struct capped_buf_t {
  std::string* data;
  size_t limit;
  bool overflow;
};

size_t capped_write_cb(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* buf = static_cast<capped_buf_t*>(userdata);
  size_t n = size * nmemb;
  if (n == 0) return 0;
  if (n > buf->limit - buf->data->size()) {
    buf->overflow = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  try {
    buf->data->append(ptr, n);
  } catch (...) {
    return 0;
  }
  return n;
}

// Non-zero aborts the transfer: the caller's flag says to give up.
int go_on_xferinfo_cb(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(clientp)->load() ? 0 : 1;
}

}  // namespace

// After the APR initialisation (priority 101), before the other statics.
static CURL_INIT_ONCE curl_init_once __attribute__((init_priority(102)));

CURL_INIT_ONCE::CURL_INIT_ONCE() { curl_global_init(CURL_GLOBAL_ALL); }

CURL_INIT_ONCE::~CURL_INIT_ONCE() { curl_global_cleanup(); }

// The callbacks run inside libcurl's C code: no exception may leave them.

size_t curl_write_cb(char* ptr, size_t size, size_t nmemb, void* userdata) {
  size_t n = size * nmemb;
  if (n == 0) return 0;
  try {
    static_cast<transfer_buf_t*>(userdata)->data->append(ptr, n);
  } catch (...) {
    return 0;  // libcurl ends the transfer with a write error
  }
  return n;
}

size_t curl_read_cb(char* buffer, size_t size, size_t nmemb, void* userdata) {
  auto* buf = static_cast<transfer_buf_t*>(userdata);
  size_t n = std::min(size * nmemb, buf->data->size() - buf->offset);
  if (n != 0) {
    std::memcpy(buffer, buf->data->data() + buf->offset, n);
    buf->offset += n;
  }
  return n;
}

size_t curl_header_cb(char* ptr, size_t size, size_t nmemb, void* userdata) {
  const size_t n = size * nmemb;
  try {
    store_header_line(std::string(ptr, n), static_cast<UrlEasyIO*>(userdata));
  } catch (...) {
    // A header that cannot be stored is lost; the transfer goes on.
  }
  return n;
}

UrlEasyIO::UrlEasyIO() : handle_(curl_easy_init()) {}

UrlEasyIO::~UrlEasyIO() {
  if (handle_) curl_easy_cleanup(handle_);
}

bool UrlEasyIO::has_handle() {
  if (!handle_) {
    error_text_ = "curl create handle failed";
    return false;
  }
  // Options of an earlier transfer (a freed header list among them) must not
  // leak into this one.
  curl_easy_reset(handle_);
  return true;
}

void UrlEasyIO::capture_body(transfer_buf_t* buf) {
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, buf);
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, curl_write_cb);
}

void UrlEasyIO::capture_headers() {
  curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, curl_header_cb);
}

bool UrlEasyIO::perform() {
  CURLcode result = curl_easy_perform(handle_);
  if (result != CURLE_OK) {
    error_text_ = curl_easy_strerror(result);
    return false;
  }
  return true;
}

std::string UrlEasyIO::read(const std::string& url, unsigned long timeout_ms) {
  if (!has_handle()) return {};
  std::string body;
  transfer_buf_t buf{&body, 0};
  capture_body(&buf);
  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  return perform() ? body : std::string();
}

std::string UrlEasyIO::read_limited(const std::string& url, unsigned long timeout_ms,
                                    size_t max_bytes) {
  if (!has_handle()) return {};
  std::string body;
  capped_buf_t buf{&body, max_bytes, false};
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &buf);
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, capped_write_cb);
  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  // An announced length over the limit fails before the body is read.
  curl_easy_setopt(handle_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  if (go_on_) {
    curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, go_on_xferinfo_cb);
    curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(go_on_));
    curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
  }
  CURLcode result = curl_easy_perform(handle_);
  if (buf.overflow) {
    error_text_ = "body larger than " + std::to_string(max_bytes) + " bytes";
    return {};
  }
  if (result != CURLE_OK) {
    error_text_ = curl_easy_strerror(result);
    return {};
  }
  long status = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
  // Only a 2xx answer carries the text: a redirect (not followed) or an
  // error page must not be spoken.
  if (status < 200 || status >= 300) {
    error_text_ = "HTTP status " + std::to_string(status);
    return {};
  }
  return body;
}

std::string UrlEasyIO::post(const std::string& url, const std::string& body,
                            unsigned long timeout_ms) {
  return post_with(url, HeaderMap(), body, timeout_ms);
}

std::string UrlEasyIO::post(const std::string& url, const HeaderMap& headers,
                            const std::string& body, unsigned long timeout_ms) {
  return post_with(url, headers, body, timeout_ms);
}

std::string UrlEasyIO::post_with(const std::string& url, const HeaderMap& headers,
                                 const std::string& body, unsigned long timeout_ms) {
  if (!has_handle()) return {};
  std::string reply;
  transfer_buf_t buf{&reply, 0};
  capture_body(&buf);
  HeaderList lines;
  append_line(lines, "Content-Type: application/json;charset=UTF-8");
  for (const auto& [name, value] : headers) append_line(lines, name + ": " + value);

  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms));
  curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle_, CURLOPT_POST, 1L);
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, lines.get());
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  capture_headers();
  bool ok = perform();
  // The list dies here; drop the handle's pointer to it with it.
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
  return ok ? reply : std::string();
}

std::string UrlEasyIO::get(const std::string& url, unsigned long timeout_ms) {
  return get_with(url, nullptr, nullptr, timeout_ms);
}

std::string UrlEasyIO::get(const std::string& url, const std::string& user,
                           const std::string& password, unsigned long timeout_ms) {
  return get_with(url, &user, &password, timeout_ms);
}

std::string UrlEasyIO::get_with(const std::string& url, const std::string* user,
                                const std::string* password, unsigned long timeout_ms) {
  if (!has_handle()) return {};
  std::string reply;
  transfer_buf_t buf{&reply, 0};
  capture_body(&buf);
  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  capture_headers();
  if (user && password) {
    curl_easy_setopt(handle_, CURLOPT_USERNAME, user->c_str());
    curl_easy_setopt(handle_, CURLOPT_PASSWORD, password->c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  }
  return perform() ? reply : std::string();
}

bool UrlEasyIO::write(const std::string& url, const std::string& data) {
  if (!has_handle()) return false;
  std::string upload = data;
  transfer_buf_t out{&upload, 0};
  // The reply is not wanted, but without a callback libcurl would print it to
  // the server's standard output.
  std::string ignored;
  transfer_buf_t in{&ignored, 0};
  capture_body(&in);
  curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(handle_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.size()));
  curl_easy_setopt(handle_, CURLOPT_READDATA, &out);
  curl_easy_setopt(handle_, CURLOPT_READFUNCTION, curl_read_cb);
  return perform();
}

std::string UrlEasyIO::get_resp_hdr_value(const std::string& name) { return resp_headers_[name]; }

void UrlEasyIO::set_resp_hdr_kv(const std::string& name, const std::string& value) {
  resp_headers_[name] = value;
}
