// Synchronous HTTP client: one blocking libcurl transfer per call, the response
// body returned as a string.
//
// Threads and ownership: an object serves one request on one thread (the
// discovery thread's token requests, a synthesis thread fetching SPEAK text or
// requesting a token, a status handler reading a file:// URL); objects on
// different threads share nothing. Construct, run one transfer, then read
// get_resp_hdr_value / last_error, destroy.
//
// Failures never throw and are not logged here: a transfer returns "" (false
// for write) and keeps libcurl's text for last_error(). Except in
// read_limited, the HTTP status is not examined: an error page is a
// successful transfer. An empty body from a
// successful transfer also gives "" with last_error() unchanged. Every HTTPS
// transfer verifies the peer's certificate chain and host name against the
// system trust store (libcurl's defaults are never loosened here).
#ifndef NEMRA_URL_EASY_IO_H
#define NEMRA_URL_EASY_IO_H

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <string>

// The record handed to the body callbacks: the string that receives a
// download or holds an upload, and how much of an upload has been handed over.
struct transfer_buf_t {
  std::string* data;
  size_t offset;
};

size_t curl_write_cb(char* ptr, size_t size, size_t nmemb, void* userdata);
size_t curl_read_cb(char* buffer, size_t size, size_t nmemb, void* userdata);
// Stores one response header line in the UrlEasyIO passed as userdata under its
// normalised name (lower case, '-' turned into '_'). Never aborts a transfer.
size_t curl_header_cb(char* ptr, size_t size, size_t nmemb, void* userdata);

class UrlEasyIO {
 public:
  using HeaderMap = std::map<std::string, std::string>;

  UrlEasyIO();
  ~UrlEasyIO();
  UrlEasyIO(const UrlEasyIO&) = delete;
  UrlEasyIO& operator=(const UrlEasyIO&) = delete;

  // Any scheme libcurl supports, file:// included. No redirects, no headers
  // captured.
  std::string read(const std::string& url, unsigned long timeout_ms);
  // For a URL that a client names: http and https only, no redirects. An
  // answer other than 2xx fails ("HTTP status <code>"), and so does a body of
  // more than max_bytes (nothing beyond max_bytes is kept).
  std::string read_limited(const std::string& url, unsigned long timeout_ms, size_t max_bytes);
  // Makes read_limited give up as soon as *go_on reads false (checked from
  // libcurl's progress callback, at least about once a second while the
  // transfer waits); the failure text is then libcurl's for an aborted
  // transfer. go_on must outlive the transfer; null: never.
  void abort_unless(const std::atomic<bool>* go_on) { go_on_ = go_on; }
  // POST of a JSON body ("Content-Type: application/json;charset=UTF-8");
  // timeout_ms bounds both the connection and the whole transfer; redirects
  // are followed and response headers captured.
  std::string post(const std::string& url, const std::string& body, unsigned long timeout_ms);
  // As post, with one extra request header line "name: value" per entry.
  std::string post(const std::string& url, const HeaderMap& headers, const std::string& body,
                   unsigned long timeout_ms);
  // GET with response headers captured.
  std::string get(const std::string& url, unsigned long timeout_ms);
  // As get, with HTTP basic authentication.
  std::string get(const std::string& url, const std::string& user, const std::string& password,
                  unsigned long timeout_ms);
  // Uploads data to url (PUT for HTTP); no time-out. The reply body is
  // discarded.
  bool write(const std::string& url, const std::string& data);

  // The captured value of a header, by normalised name ("x_subject_token");
  // an absent name yields "" and is added to the map with that value.
  std::string get_resp_hdr_value(const std::string& name);
  const HeaderMap& get_resp_headers() const { return resp_headers_; }
  // Overwrites: the last line with a name wins, also across a redirect chain.
  void set_resp_hdr_kv(const std::string& name, const std::string& value);

  // Valid while this object lives.
  const char* last_error() const { return error_text_.c_str(); }

 private:
  std::string post_with(const std::string& url, const HeaderMap& headers, const std::string& body,
                        unsigned long timeout_ms);
  std::string get_with(const std::string& url, const std::string* user, const std::string* password,
                       unsigned long timeout_ms);
  bool has_handle();
  void capture_body(transfer_buf_t* buf);
  void capture_headers();
  bool perform();

  CURL* handle_ = nullptr;  // null when curl_easy_init failed
  HeaderMap resp_headers_;  // never cleared during the object's life
  std::string error_text_;  // last failure; a later success does not clear it
  const std::atomic<bool>* go_on_ = nullptr;  // see abort_unless
};

// libcurl's global initialisation for the library's life: built when the
// library is loaded (after the APR initialisation), cleaned up at unload.
// Exactly one static instance.
class CURL_INIT_ONCE {
 public:
  CURL_INIT_ONCE();
  ~CURL_INIT_ONCE();
  CURL_INIT_ONCE(const CURL_INIT_ONCE&) = delete;
  CURL_INIT_ONCE& operator=(const CURL_INIT_ONCE&) = delete;
};

#endif  // NEMRA_URL_EASY_IO_H
