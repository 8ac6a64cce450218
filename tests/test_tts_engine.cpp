// The synthesis session against the synthesis service stub
// (testhost/stubs/synth_stub.py) and the identity stub, with discovery running
// in this process and pointed at both. Discovery starts once per process and
// copies the service address only every 5 s, so the tests of one process
// share one plain stub and tell it what to do through its control routes;
// the tests that need another address (TLS) or process-wide settings
// (capture) run in a process of their own.
#include <apr_pools.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/epoll.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery_setup.h"
#include "plugin_config.h"
#include "synth_log.h"
#include "test_support.h"
#include "tts_engine.h"

namespace {
// Set on a test's own thread: the system calls below fail there (and only
// there), so that a session made on that thread meets a process out of
// threads, out of descriptors, or with a TLS set-up that fails.
thread_local bool fail_thread_create = false;
thread_local bool fail_epoll_create = false;
thread_local bool fail_tls_verify_paths = false;
// The session's audio queue: its pool cannot be created, or the pool has no
// memory for the queue.
thread_local bool fail_pool_create = false;
thread_local bool fail_pool_alloc = false;

template <typename F>
F real_function(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

// Stand in front of the system's functions (the transport reaches them
// through std::thread, Boost.Asio's reactor and its TLS context).
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  if (fail_thread_create) return EAGAIN;
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = real_function<Create>("pthread_create");
  return real(thread, attr, start, arg);
}

extern "C" int epoll_create1(int flags) {
  if (fail_epoll_create) {
    errno = EMFILE;
    return -1;
  }
  static const auto real = real_function<int (*)(int)>("epoll_create1");
  return real(flags);
}

extern "C" apr_status_t apr_pool_create_ex(apr_pool_t** pool, apr_pool_t* parent,
                                           apr_abortfunc_t abort_fn, apr_allocator_t* allocator) {
  if (fail_pool_create) return APR_ENOMEM;
  static const auto real = real_function<decltype(&apr_pool_create_ex)>("apr_pool_create_ex");
  return real(pool, parent, abort_fn, allocator);
}

extern "C" void* apr_palloc(apr_pool_t* pool, apr_size_t size) {
  if (fail_pool_alloc) return nullptr;
  static const auto real = real_function<decltype(&apr_palloc)>("apr_palloc");
  return real(pool, size);
}

extern "C" int SSL_CTX_set_default_verify_paths(SSL_CTX* ctx) {
  if (fail_tls_verify_paths) {
    ERR_raise(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);  // the reason Boost.Asio throws with
    return 0;
  }
  static const auto real = real_function<int (*)(SSL_CTX*)>("SSL_CTX_set_default_verify_paths");
  return real(ctx);
}

namespace {

using nemra_test::LogCapture;
using nemra_test::PythonStub;
using nemra_test::TempDir;
using nemra_test::wait_until;
using std::chrono::milliseconds;
using std::chrono::seconds;

const char kStart[] = R"({"command":"START","config":null,"text":"hello"})";
const char kEnd[] = R"({"command":"END"})";
const seconds kWait(15);

// The stub's audio: byte i is 1 + i % 251, never zero.
std::string pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(1 + i % 251);
  return bytes;
}

bool all_zero(const std::string& bytes, size_t from = 0) {
  return bytes.find_first_not_of('\0', from) == std::string::npos;
}

// pulled is sent with silence added only as whole 16-bit samples: zero-byte
// pairs at even offsets between sent samples, zeros after the last byte.
// (sent holds no zero byte, so the two cannot be mistaken.)
::testing::AssertionResult samples_whole(const std::string& pulled, const std::string& sent) {
  size_t i = 0, j = 0;
  auto zero_pair = [&] { return i + 1 < pulled.size() && pulled[i] == 0 && pulled[i + 1] == 0; };
  while (j + 1 < sent.size()) {
    if (i + 1 < pulled.size() && pulled[i] == sent[j] && pulled[i + 1] == sent[j + 1]) {
      i += 2;
      j += 2;
    } else if (zero_pair()) {
      i += 2;
    } else {
      return ::testing::AssertionFailure()
             << "at pulled byte " << i << " (sent byte " << j << "): a sample is split";
    }
  }
  if (j < sent.size()) {  // an odd last byte
    while (zero_pair()) i += 2;
    if (i >= pulled.size() || pulled[i] != sent[j])
      return ::testing::AssertionFailure() << "the last byte is missing";
    ++i;
  }
  if (!all_zero(pulled, i)) return ::testing::AssertionFailure() << "audio after the end";
  return ::testing::AssertionSuccess();
}

// The stub's record: one JSON object a line.
std::vector<nlohmann::json> records(const std::string& path, int conn,
                                    const std::string& event = "") {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.contains("conn") || doc["conn"] != conn) continue;
    if (event.empty() || doc["event"] == event) out.push_back(doc);
  }
  return out;
}

// The services of this process and discovery pointed at them.
class Services {
 public:
  // The first call fixes the transport for the life of the process: plain
  // "ws://127.0.0.1", or TLS through the host name "wss://localhost".
  static Services& get(bool tls = false) {
    static Services* services = new Services(tls);  // outlives every test
    return *services;
  }

  // Replaces the stub's settings: query is "MODE&name=value...".
  void mode(const std::string& query) {
    ASSERT_NE(nemra_test::http_get(synth->port(), "/control/mode?set=" + query), "") << query;
  }
  void go() { nemra_test::http_get(synth->port(), "/control/go"); }
  int handshakes() const {
    return std::atoi(nemra_test::http_get(synth->port(), "/control/count").c_str());
  }
  int token_requests() const {
    return std::atoi(nemra_test::http_get(identity->port(), "/control/count").c_str());
  }
  std::vector<nlohmann::json> record(int conn, const std::string& event = "") const {
    return records(record_path(), conn, event);
  }
  std::string record_path() const { return dir.path() + "/record.jsonl"; }
  const std::string& address() const { return url; }
  bool ready() const { return ready_; }

 private:
  explicit Services(bool tls) {
    LogCapture log(&SYNTH_PLUGIN);
    std::vector<std::string> args = {"--record", record_path()};
    if (tls) {
      if (!nemra_test::make_self_signed_cert(dir.path())) return;
      setenv("SSL_CERT_FILE", (dir.path() + "/cert.pem").c_str(), 1);
      args.insert(args.end(), {"--cert", dir.path() + "/cert.pem", "--key", dir.path() + "/key.pem"});
    }
    identity = std::make_unique<PythonStub>("testhost/stubs/identity_stub.py");
    synth = std::make_unique<PythonStub>("testhost/stubs/synth_stub.py", args);
    if (identity->port() == 0 || synth->port() == 0) return;
    url = (tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(synth->port()) +
          "/v10/tts";
    ready_ = nemra_test::start_discovery(*identity, url, kWait);
  }

  TempDir dir;
  std::unique_ptr<PythonStub> identity;
  std::unique_ptr<PythonStub> synth;
  std::string url;
  bool ready_ = false;
};

class TTSEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_unique<LogCapture>(&SYNTH_PLUGIN);
    ASSERT_TRUE(services().ready()) << log->text();
  }
  static Services& services() { return Services::get(); }

  // A session for the next connection; conn gets that connection's number.
  std::shared_ptr<TTSEngine> fetch(int& conn) {
    conn = services().handshakes() + 1;
    params = std::make_shared<ParamBase>();
    params->set("Channel-Id", channel);
    return TTSEngine::fetch(params);
  }
  bool status_becomes(TTSEngine& tts, unsigned int want) {
    return wait_until([&] { return tts.status() == want; }, kWait);
  }
  // Waits until the session has logged a queue of exactly total bytes.
  bool queued(size_t total) {
    const std::string line = "<" + channel + "> => RECV Audio Size: ";
    const std::string tail = "total: " + std::to_string(total) + "\n";
    return wait_until(
        [&] {
          const std::string text = log->text();
          for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            if (text.compare(text.find("total: ", at), tail.size(), tail) == 0) return true;
          return false;
        },
        kWait);
  }
  // Pulls frames until the end marker has been pulled (or a bound is hit).
  static std::string drain(TTSEngine& tts, size_t frame, size_t max_frames = 10000) {
    std::string pulled;
    std::vector<char> buffer(frame);
    for (size_t n = 0; n < max_frames && tts.status() != (TTS_STATUS_END | TTS_STATUS_DONE); ++n) {
      const size_t got = tts.apull(buffer.data(), frame);
      if (got == 0) break;
      EXPECT_EQ(got, frame);
      pulled.append(buffer.data(), got);
    }
    return pulled;
  }
  std::vector<std::string> texts_received(int conn) {
    std::vector<std::string> out;
    for (auto& r : services().record(conn, "message"))
      if (r["type"] == "text") out.push_back(r["data"]);
    return out;
  }

  std::unique_ptr<LogCapture> log;
  std::shared_ptr<ParamBase> params;
  std::string channel = "ch-7";
};

// START reply, audio, END reply: 1, then 4 once END is in, then 12 once the
// end marker is pulled. The connection is closed on 4 (without an END
// command) and the queued audio still plays: every byte once, in order,
// whatever the sizes of the service's frames and of the pulled frames.
TEST_F(TTSEngineTest, StatusThroughALifeAndEveryByteOnce) {
  const struct {
    const char* chunks;
    size_t bytes;
    size_t frame;
  } cases[] = {
      {"1,159,320,77,641,2,1000", 3200, 320},
      {"1", 500, 320},
      {"320", 3200, 320},
      {"4096", 9000, 160},
      {"7,13", 1001, 160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.chunks) + " / " + std::to_string(c.frame));
    services().mode("ok&pause=gate&chunks=" + std::string(c.chunks) +
                    "&bytes=" + std::to_string(c.bytes));
    int conn = 0;
    auto tts = fetch(conn);
    EXPECT_TRUE(tts->start(kStart));
    ASSERT_TRUE(wait_until([&] { return !services().record(conn, "audio").empty(); }, kWait));
    EXPECT_EQ(tts->status(), TTS_STATUS_RUNNING);
    services().go();
    ASSERT_TRUE(status_becomes(*tts, TTS_STATUS_END));

    tts->destroy();  // as the synthesis task does on 4
    auto closed = services().record(conn, "closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["code"], 1000);
    EXPECT_EQ(tts->status(), TTS_STATUS_END);

    const std::string pulled = drain(*tts, c.frame);
    EXPECT_EQ(tts->status(), TTS_STATUS_END | TTS_STATUS_DONE);
    ASSERT_GE(pulled.size(), c.bytes);
    EXPECT_TRUE(pulled.compare(0, c.bytes, pattern(c.bytes)) == 0);
    EXPECT_TRUE(all_zero(pulled, c.bytes));
    EXPECT_LT(pulled.size(), c.bytes + 2 * c.frame);
    char frame[320];
    EXPECT_EQ(tts->apull(frame, sizeof(frame)), 0u);

    tts->stop(kEnd);
    EXPECT_EQ(texts_received(conn), std::vector<std::string>{kStart});
  }
  EXPECT_EQ(log->count("Send cmd STOP"), 0u);
}

// Audio that comes before the START reply is queued; pulls stay closed until
// the reply.
TEST_F(TTSEngineTest, AudioBeforeTheStartReplyWaitsForIt) {
  services().mode("ok&bytes=2000&early=700&pause=gate&pause_at=700");
  int conn = 0;
  auto tts = fetch(conn);
  tts->start(kStart);
  ASSERT_TRUE(queued(700)) << log->text();
  char frame[320];
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tts->apull(frame, sizeof(frame)), 0u);
  EXPECT_EQ(services().record(conn, "reply").size(), 0u);
  services().go();
  ASSERT_TRUE(status_becomes(*tts, TTS_STATUS_END));
  const std::string pulled = drain(*tts, 320);
  EXPECT_EQ(tts->status(), TTS_STATUS_END | TTS_STATUS_DONE);
  EXPECT_TRUE(pulled.compare(0, 2000, pattern(2000)) == 0);
  EXPECT_TRUE(all_zero(pulled, 2000));
  tts->stop(kEnd);
}

// A frame with less audio queued than it holds is filled with zeros and
// returned whole; with the end marker behind the audio it takes the marker.
TEST_F(TTSEngineTest, ShortFrameIsPaddedWithSilence) {
  const struct {
    const char* mode;
    unsigned int status_after;
    size_t next_pull;
  } cases[] = {
      {"noend", TTS_STATUS_RUNNING, 320},
      {"ok", TTS_STATUS_END | TTS_STATUS_DONE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    services().mode(std::string(c.mode) + "&bytes=100&chunks=100");
    int conn = 0;
    auto tts = fetch(conn);
    tts->start(kStart);
    ASSERT_TRUE(wait_until([&] { return !services().record(conn, "audio").empty(); }, kWait));
    if (std::string(c.mode) == "ok") {
      ASSERT_TRUE(status_becomes(*tts, TTS_STATUS_END));
    } else {
      ASSERT_TRUE(queued(100));
    }
    std::string frame(320, '\x55');
    EXPECT_EQ(tts->apull(&frame[0], frame.size()), 320u);
    EXPECT_EQ(frame.substr(0, 100), pattern(100));
    EXPECT_EQ(frame.substr(100), std::string(220, '\0'));
    EXPECT_EQ(tts->status(), c.status_after);
    std::string next(320, '\x55');
    EXPECT_EQ(tts->apull(&next[0], next.size()), c.next_pull);
    if (c.next_pull) {
      EXPECT_TRUE(all_zero(next));
    }
    tts->stop(kEnd);
  }
}

// The service may send chunks of any length. When the queue runs short in
// the middle of the audio with an odd number of bytes queued, the odd byte
// waits for the next chunk: the rest of the audio stays aligned on 16-bit
// samples. Once the END reply is in, everything plays.
TEST_F(TTSEngineTest, ShortFramesKeepSamplesWhole) {
  services().mode("ok&bytes=2001&chunks=3,5,7,9,11,13&pause=gate&pause_at=1001");
  int conn = 0;
  auto tts = fetch(conn);
  tts->start(kStart);
  ASSERT_TRUE(queued(1001)) << log->text();

  std::string pulled;
  char frame[320];
  // 1001 bytes: three whole frames, then 40 bytes and silence; the odd byte
  // stays queued through the frames of silence that follow.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(tts->apull(frame, sizeof(frame)), sizeof(frame));
    pulled.append(frame, sizeof(frame));
  }
  EXPECT_EQ(pulled.find_first_of('\0'), 1000u);
  EXPECT_TRUE(all_zero(pulled, 1000));

  services().go();
  ASSERT_TRUE(status_becomes(*tts, TTS_STATUS_END));
  pulled += drain(*tts, sizeof(frame));
  EXPECT_EQ(tts->status(), TTS_STATUS_END | TTS_STATUS_DONE);
  EXPECT_TRUE(samples_whole(pulled, pattern(2001)));
  tts->stop(kEnd);
}

// The same while the audio arrives: silence before the first audio, odd
// chunks, a pause in the middle, and pulls all along. Whatever the timing,
// silence only comes as whole samples.
TEST_F(TTSEngineTest, PullsDuringOddChunksKeepSamplesWhole) {
  services().mode("ok&bytes=6001&chunks=1,3,161,5,77&delay=100&pause=300&pause_at=2999");
  int conn = 0;
  auto tts = fetch(conn);
  tts->start(kStart);
  std::string pulled;
  char frame[160];
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (tts->status() != (TTS_STATUS_END | TTS_STATUS_DONE) &&
         std::chrono::steady_clock::now() < deadline) {
    const size_t got = tts->apull(frame, sizeof(frame));
    pulled.append(frame, got);
    std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_EQ(tts->status(), TTS_STATUS_END | TTS_STATUS_DONE);
  EXPECT_EQ(pulled.compare(0, 160, std::string(160, '\0')), 0);  // the delay
  EXPECT_TRUE(samples_whole(pulled, pattern(6001)));
  tts->stop(kEnd);
}

// Each kind of failure gives 2. An END reply after the failure leaves 2 and
// the pulls closed.
TEST_F(TTSEngineTest, EachFailureGivesTwo) {
  const struct {
    const char* mode;
    int handshakes;
    bool end_follows;
  } cases[] = {
      {"ok&refuse=403", 1, false}, {"ok&refuse=500", 1, false}, {"badjson", 1, true},
      {"badtype", 1, true},        {"notrace", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    LogCapture case_log(&SYNTH_PLUGIN);
    services().mode(c.mode);
    int conn = 0;
    auto tts = fetch(conn);
    tts->start(kStart);
    ASSERT_TRUE(status_becomes(*tts, TTS_STATUS_FAILED)) << case_log.text();
    if (c.end_follows) {
      // The END reply arrives after the failure.
      ASSERT_TRUE(wait_until([&] { return case_log.count(R"("resp_type": "END"})") == 1; }, kWait))
          << case_log.text();
    }
    EXPECT_EQ(tts->status(), TTS_STATUS_FAILED);
    char frame[320];
    EXPECT_EQ(tts->apull(frame, sizeof(frame)), 0u);
    tts->stop(kEnd);
    EXPECT_EQ(services().handshakes(), conn - 1 + c.handshakes);
    EXPECT_EQ(tts->status(), TTS_STATUS_FAILED);
  }
}

// A reply that is not JSON logs the parser's reason and the reply; one with an
// unknown "resp_type" logs the reply.
TEST_F(TTSEngineTest, BadRepliesAreLoggedAsErrors) {
  const struct {
    const char* mode;
    size_t error_lines;
  } cases[] = {{"badjson", 2}, {"badtype", 1}, {"notrace", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    LogCapture case_log(&SYNTH_PLUGIN);
    services().mode(std::string(c.mode) + "&bytes=0");
    int conn = 0;
    auto tts = fetch(conn);
    tts->start(kStart);
    ASSERT_TRUE(wait_until([&] { return case_log.count(R"("resp_type": "END"})") == 1; }, kWait));
    tts->stop(kEnd);
    const std::string reply = services().record(conn, "reply").at(0)["data"];
    std::istringstream lines(case_log.text());
    std::vector<std::string> errors;
    for (std::string line; std::getline(lines, line);)
      if (line.find("[ERROR]") != std::string::npos && line.find("tts_engine.cpp") != std::string::npos)
        errors.push_back(line);
    ASSERT_EQ(errors.size(), c.error_lines) << case_log.text();
    const std::string last = errors.back();
    EXPECT_EQ(last.substr(last.size() - reply.size() - 3), "<= " + reply) << last;
  }
}

// A handshake held past the 5000 ms limit fails the session.
TEST_F(TTSEngineTest, HandshakeHeldPastTheLimitGivesTwo) {
  services().mode("ok&hold=6000");
  int conn = 0;
  auto tts = fetch(conn);
  EXPECT_FALSE(tts->start(kStart));
  EXPECT_TRUE(status_becomes(*tts, TTS_STATUS_FAILED));
  tts->stop(kEnd);  // the network thread has ended: its failure line is out
  EXPECT_EQ(tts->status(), TTS_STATUS_FAILED);
  EXPECT_NE(log->text().find("The opening handshake timed out"), std::string::npos) << log->text();
}

// Refused with 401 once: one retry at once, with a token requested on the
// spot, then a normal synthesis.
TEST_F(TTSEngineTest, RefusedOnceWith401RetriesWithAFreshToken) {
  services().mode("ok&refuse=401&refuse_times=1&pause=gate");
  const int tokens_before = services().token_requests();
  int conn = 0;
  auto tts = fetch(conn);
  const int tokens_after = services().token_requests();
  EXPECT_TRUE(tts->start(kStart));

  EXPECT_EQ(log->count("retry connect [" + services().address() + "]"), 1u) << log->text();
  EXPECT_EQ(log->count("|401]"), 1u);
  ASSERT_EQ(services().handshakes(), conn + 1);
  auto token_of = [&](int n) {
    const auto shakes = services().record(n, "handshake");
    for (auto& h : shakes.at(0)["headers"])
      if (h[0] == "X-Auth-Token") return h[1].get<std::string>();
    return std::string();
  };
  const std::string first = token_of(conn), second = token_of(conn + 1);
  EXPECT_EQ(services().record(conn, "handshake")[0]["answer"], 401);
  EXPECT_EQ(services().record(conn + 1, "handshake")[0]["answer"], 101);
  EXPECT_EQ(first.rfind("tok-", 0), 0u) << first;
  EXPECT_EQ(second.rfind("tok-", 0), 0u) << second;
  EXPECT_NE(first, second);
  // The retry's token was requested between the two attempts.
  const int second_number = std::atoi(second.c_str() + 4);
  EXPECT_GT(second_number, tokens_before);
  EXPECT_LE(second_number, tokens_after);

  ASSERT_TRUE(
      wait_until([&] { return !services().record(conn + 1, "audio").empty(); }, kWait));
  EXPECT_EQ(tts->status(), TTS_STATUS_RUNNING);
  services().go();
  ASSERT_TRUE(status_becomes(*tts, TTS_STATUS_END));
  drain(*tts, 320);
  EXPECT_EQ(tts->status(), TTS_STATUS_END | TTS_STATUS_DONE);
  tts->stop(kEnd);
  EXPECT_EQ(texts_received(conn + 1), std::vector<std::string>{kStart});
}

// Refused with 401 twice: two failure reports and no third attempt. The
// failed final attempt ends the SPEAK with an error (status 2), whether its
// report arrives before start or after it.
TEST_F(TTSEngineTest, RefusedTwiceWith401FailsWithoutAThirdAttempt) {
  services().mode("ok&refuse=401&refuse_times=2");
  int conn = 0;
  auto tts = fetch(conn);
  EXPECT_FALSE(tts->start(kStart));
  EXPECT_TRUE(status_becomes(*tts, TTS_STATUS_FAILED));
  tts->stop(kEnd);
  EXPECT_EQ(tts->status(), TTS_STATUS_FAILED);
  tts.reset();
  EXPECT_EQ(log->count("|401]"), 2u) << log->text();
  EXPECT_EQ(log->count("retry connect ["), 1u);
  EXPECT_EQ(services().handshakes(), conn + 1);
  EXPECT_EQ(services().record(conn + 1, "handshake")[0]["answer"], 401);
}

// A final connection attempt that fails without a failure report from the
// transport fails the session all the same, and the log names the address:
// connect cannot start its threads, or the transport cannot even be built
// (no descriptor for its event loop; create catches what the constructor
// throws). Nothing reaches the service.
TEST_F(TTSEngineTest, ConnectFailingWithoutAReportGivesTwo) {
  const struct {
    const char* what;
    bool* fail;
  } cases[] = {
      {"no thread for the connection", &fail_thread_create},
      {"transport cannot be built", &fail_epoll_create},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture case_log(&SYNTH_PLUGIN);
    services().mode("ok");
    int conn = 0;
    *c.fail = true;
    auto tts = fetch(conn);
    *c.fail = false;
    EXPECT_EQ(tts->status(), TTS_STATUS_FAILED);
    EXPECT_FALSE(tts->start(kStart));
    EXPECT_EQ(tts->status(), TTS_STATUS_FAILED);
    char frame[320];
    EXPECT_EQ(tts->apull(frame, sizeof(frame)), 0u);
    tts->stop(kEnd);
    EXPECT_EQ(tts->status(), TTS_STATUS_FAILED);
    EXPECT_EQ(case_log.count("=> connect failed [" + services().address() + "]"), 1u)
        << case_log.text();
    EXPECT_EQ(services().handshakes(), conn - 1);
  }
}

// Without an audio queue (its pool cannot be created, or has no memory for
// it) the session fails at start with an error line instead of staying in
// progress: it could never play the audio nor reach its end. No START goes to
// the service.
TEST_F(TTSEngineTest, NoAudioQueueFailsTheSession) {
  const struct {
    const char* what;
    bool* fail;
  } cases[] = {
      {"pool cannot be created", &fail_pool_create},
      {"no memory for the queue", &fail_pool_alloc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture case_log(&SYNTH_PLUGIN);
    services().mode("ok");
    int conn = 0;
    auto tts = fetch(conn);
    *c.fail = true;
    const bool sent = tts->start(kStart);
    *c.fail = false;
    EXPECT_FALSE(sent);
    EXPECT_EQ(tts->status(), TTS_STATUS_FAILED);
    EXPECT_EQ(case_log.count("[ERROR]"), 1u) << case_log.text();
    EXPECT_EQ(case_log.count("=> no audio queue: out of memory"), 1u) << case_log.text();
    char frame[320];
    EXPECT_EQ(tts->apull(frame, sizeof(frame)), 0u);
    tts->stop(kEnd);
    EXPECT_EQ(tts->status(), TTS_STATUS_FAILED);
    EXPECT_TRUE(texts_received(conn).empty());
  }
}

// A dropped connection, or a service that never sends END, changes nothing:
// the session stays at 1 and plays what it has.
TEST_F(TTSEngineTest, DroppedConnectionChangesNothing) {
  const struct {
    const char* mode;
    size_t audio;  // bytes the session gets
  } cases[] = {
      {"dropmid&bytes=2000", 1000},
      {"noend&bytes=2000", 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    LogCapture case_log(&SYNTH_PLUGIN);
    services().mode(c.mode);
    int conn = 0;
    auto tts = fetch(conn);
    tts->start(kStart);
    ASSERT_TRUE(queued(c.audio)) << case_log.text();
    if (std::string(c.mode).rfind("dropmid", 0) == 0) {
      ASSERT_TRUE(wait_until([&] { return case_log.count("=>DISCONNECT ") == 1; }, kWait));
    }
    const std::string pulled = drain(*tts, 320, c.audio / 320 + 3);
    EXPECT_EQ(pulled.substr(0, c.audio), pattern(c.audio));
    EXPECT_TRUE(all_zero(pulled, c.audio));
    EXPECT_EQ(tts->status(), TTS_STATUS_RUNNING);
    tts->stop(kEnd);
    EXPECT_EQ(tts->status(), TTS_STATUS_RUNNING);
  }
}

// END goes out only to cancel a synthesis that the service has acknowledged
// and not finished, and before the close frame.
TEST_F(TTSEngineTest, EndCommandOnlyCancelsAnAcknowledgedUnfinishedSynthesis) {
  const struct {
    const char* what;
    const char* mode;
    unsigned int wait_for;  // 0: wait for the stub to pause
    bool destroy_first;
    bool end_sent;
  } cases[] = {
      {"acknowledged, unfinished", "noend", TTS_STATUS_RUNNING, false, true},
      {"END reply in", "ok", TTS_STATUS_END, false, false},
      {"END reply in, connection closed", "ok", TTS_STATUS_END, true, false},
      {"not acknowledged", "ok&pause=gate&pause_at=0", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture case_log(&SYNTH_PLUGIN);
    services().mode(c.mode);
    int conn = 0;
    auto tts = fetch(conn);
    tts->start(kStart);
    if (c.wait_for == 0) {
      ASSERT_TRUE(wait_until([&] { return !services().record(conn, "audio").empty(); }, kWait));
    } else {
      ASSERT_TRUE(wait_until(
          [&] {
            // The session must have taken the START reply, not only the stub
            // have sent the audio behind it.
            return !services().record(conn, "audio").empty() && tts->status() == c.wait_for &&
                   case_log.count("\"resp_type\": \"START\"") > 0;
          },
          kWait));
    }
    if (c.destroy_first) tts->destroy();
    tts->stop(kEnd);
    tts->destroy();
    services().go();

    std::vector<std::string> want = {kStart};
    if (c.end_sent) want.push_back(kEnd);
    EXPECT_EQ(texts_received(conn), want);
    EXPECT_EQ(case_log.count("Send cmd STOP"), c.end_sent ? 1u : 0u);
    // The stub writes its record in arrival order: the END command comes
    // before the close frame.
    auto all = services().record(conn);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["event"], "closed");
    EXPECT_EQ(all.back()["code"], 1000);
  }
}

// A cut session's teardown does not wait for a service that ignores the
// close (the close time-out is 5000 ms): cut before stop, or while stop waits
// for the closing handshake. END still goes out first, and stop returns well
// within the time-out.
TEST_F(TTSEngineTest, CutDropsTheConnectionOnceEndIsOut) {
  for (const bool during_close : {false, true}) {
    SCOPED_TRACE(during_close ? "cut while stop waits for the close" : "cut before stop");
    LogCapture case_log(&SYNTH_PLUGIN);
    services().mode("ignoreclose&pause=gate");
    int conn = 0;
    auto tts = fetch(conn);
    tts->start(kStart);
    // The session has taken the START reply: END is due.
    ASSERT_TRUE(wait_until(
        [&] {
          return !services().record(conn, "audio").empty() &&
                 case_log.count("\"resp_type\": \"START\"") > 0;
        },
        kWait));
    const auto begin = std::chrono::steady_clock::now();
    if (during_close) {
      std::thread stopping([&] { tts->stop(kEnd); });
      // The close frame is out: stop now waits for the service's answer.
      const bool closing = wait_until([&] { return !services().record(conn, "closed").empty(); },
                                      kWait);
      tts->cut();
      stopping.join();
      ASSERT_TRUE(closing);
    } else {
      tts->cut();
      tts->stop(kEnd);
    }
    const auto took =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begin);
    EXPECT_LT(took.count(), 2500);
    // The service sees the connection end, after the END command.
    EXPECT_TRUE(wait_until([&] { return !services().record(conn, "closed").empty(); }, kWait));
    EXPECT_EQ(texts_received(conn), (std::vector<std::string>{kStart, kEnd}));
    services().go();
  }
}

// END without START: 4 with the pulls closed, never 12.
TEST_F(TTSEngineTest, EndWithoutStartGivesFourWithPullsClosed) {
  services().mode("endonly&bytes=640");
  int conn = 0;
  auto tts = fetch(conn);
  tts->start(kStart);
  ASSERT_TRUE(status_becomes(*tts, TTS_STATUS_END));
  ASSERT_TRUE(queued(640));
  char frame[320];
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tts->apull(frame, sizeof(frame)), 0u);
  EXPECT_EQ(tts->status(), TTS_STATUS_END);
  tts->stop(kEnd);
  EXPECT_EQ(tts->status(), TTS_STATUS_END);
  EXPECT_EQ(texts_received(conn), std::vector<std::string>{kStart});
}

// A START reply that comes after the END reply (a misbehaving service) does
// not keep the end marker from being pulled: everything queued plays, the
// odd last byte included, and the status reaches 12.
TEST_F(TTSEngineTest, StartReplyAfterTheEndReplyStillEnds) {
  services().mode("startagain&bytes=1001&chunks=333");
  int conn = 0;
  auto tts = fetch(conn);
  tts->start(kStart);
  ASSERT_TRUE(wait_until([&] { return services().record(conn, "reply").size() == 3; }, kWait));
  ASSERT_TRUE(wait_until([&] { return log->count(R"("resp_type": "START"})") == 2; }, kWait))
      << log->text();
  EXPECT_EQ(tts->status(), TTS_STATUS_END);
  const std::string pulled = drain(*tts, 320, 20);
  EXPECT_EQ(tts->status(), TTS_STATUS_END | TTS_STATUS_DONE);
  EXPECT_TRUE(pulled.compare(0, 1001, pattern(1001)) == 0);
  EXPECT_TRUE(all_zero(pulled, 1001));
  tts->stop(kEnd);
}

// Stopping while audio streams in: the network thread ends before the buffer
// goes (AddressSanitizer would see a write into a released pool). destroy
// any number of times, before and after stop, is harmless.
TEST_F(TTSEngineTest, BufferOutlivesTheNetworkThreadAndDestroyTwiceIsHarmless) {
  services().mode("noend&bytes=3000000&chunks=3001,4000,997");
  int conn = 0;
  auto tts = fetch(conn);
  tts->start(kStart);
  ASSERT_TRUE(wait_until([&] { return log->count("> => RECV Audio Size: ") >= 3; }, kWait));
  char frame[320];
  EXPECT_EQ(tts->apull(frame, sizeof(frame)), sizeof(frame));
  tts->stop(kEnd);
  tts->destroy();
  tts->destroy();
  EXPECT_EQ(tts->apull(frame, sizeof(frame)), 0u);
  tts->stop(kEnd);
  tts.reset();

  const std::string text = log->text();
  const size_t released = text.find("del abuff_pool[0x");
  const size_t thread_end = text.find("=>PLUGIN Leave [run_loop]");
  ASSERT_NE(released, std::string::npos) << text;
  ASSERT_NE(thread_end, std::string::npos) << text;
  EXPECT_LT(thread_end, released);
  EXPECT_EQ(text.find("RECV Audio", released), std::string::npos);
  EXPECT_EQ(log->count("=>PLUGIN Leave [run_loop]"), 1u);
}

// Over TLS, through the host name that the certificate names.
TEST(TTSEngineTlsTest, SynthesisOverTlsByHostName) {
  if (nemra_test::rerun_in_fresh_process()) return;
  LogCapture log(&SYNTH_PLUGIN);
  Services& services = Services::get(true);
  ASSERT_TRUE(services.ready()) << log.text();
  auto params = std::make_shared<ParamBase>();
  params->set("Channel-Id", "tls-1");
  auto tts = TTSEngine::fetch(params);
  EXPECT_TRUE(tts->start(kStart));
  ASSERT_TRUE(wait_until([&] { return tts->status() == TTS_STATUS_END; }, kWait)) << log.text();
  tts->destroy();
  std::string pulled;
  char frame[320];
  for (int i = 0; i < 100 && tts->status() == TTS_STATUS_END; ++i) {
    pulled.append(frame, tts->apull(frame, sizeof(frame)));
  }
  EXPECT_EQ(tts->status(), TTS_STATUS_END | TTS_STATUS_DONE);
  EXPECT_EQ(pulled.substr(0, 3200), pattern(3200));
  tts->stop(kEnd);
  EXPECT_NE(log.text().find("ws_client_tls.cpp:"), std::string::npos);
  EXPECT_NE(log.text().find("=>CONNECTED " + services.address()), std::string::npos)
      << log.text();
  // The host name went out for SNI (the "tls" record carries no conn).
  std::ifstream in(services.record_path());
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find(R"({"event": "tls", "sni": "localhost"})"), std::string::npos) << all;
}

// A TLS set-up that fails inside connect (the context cannot load the trust
// store) fails the session, and the log names the address.
TEST(TTSEngineTlsTest, TlsSetUpFailingGivesTwo) {
  if (nemra_test::rerun_in_fresh_process()) return;
  LogCapture log(&SYNTH_PLUGIN);
  Services& services = Services::get(true);
  ASSERT_TRUE(services.ready()) << log.text();
  auto params = std::make_shared<ParamBase>();
  params->set("Channel-Id", "tls-2");
  const int handshakes = services.handshakes();
  fail_tls_verify_paths = true;
  auto tts = TTSEngine::fetch(params);
  fail_tls_verify_paths = false;
  EXPECT_EQ(tts->status(), TTS_STATUS_FAILED);
  EXPECT_FALSE(tts->start(kStart));
  tts->stop(kEnd);
  EXPECT_EQ(tts->status(), TTS_STATUS_FAILED);
  EXPECT_EQ(log.count("=> connect failed [" + services.address() + "]"), 1u) << log.text();
  EXPECT_EQ(services.handshakes(), handshakes);
}

// Every pulled frame goes to the capture file, silence included; nothing
// after the frame that took the end marker.
TEST(TTSEngineCaptureTest, EveryPulledFrameIsCaptured) {
  if (nemra_test::rerun_in_fresh_process()) return;
  TempDir dir;
  PluginConfig* config = PluginConfig::Param();
  config->set("save.audio.working", "1");
  config->set("save.audio.format", "raw");
  config->set("save.audio.filename_script", "function get_file_name() return Channel_Id end");
  config->set("save.audio.basedir", dir.path());
  LogCapture log(&SYNTH_PLUGIN);
  Services& services = Services::get();
  ASSERT_TRUE(services.ready()) << log.text();
  services.mode("ok&bytes=700&chunks=100");

  auto params = std::make_shared<ParamBase>();
  params->set("Channel-Id", "cap-1");
  auto tts = TTSEngine::fetch(params);
  tts->start(kStart);
  EXPECT_EQ(params->get("audio_file_path").to_string(), dir.path() + "/cap-1.raw");
  ASSERT_TRUE(wait_until([&] { return tts->status() == TTS_STATUS_END; }, kWait));
  std::string pulled;
  char frame[320];
  for (int i = 0; i < 10; ++i) pulled.append(frame, tts->apull(frame, sizeof(frame)));
  EXPECT_EQ(tts->status(), TTS_STATUS_END | TTS_STATUS_DONE);
  EXPECT_EQ(pulled.size(), 960u);
  tts->stop(kEnd);

  std::ifstream in(dir.path() + "/cap-1.raw", std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file, pulled);
}

}  // namespace
