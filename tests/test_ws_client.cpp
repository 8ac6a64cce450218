// The WebSocket transports against a real WebSocket peer on loopback
// (testhost/stubs/ws_stub.py). Every case runs over both transports: plain
// "ws://" and "wss://" with a throw-away certificate that the test makes
// trusted through OpenSSL's SSL_CERT_FILE.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "synth_log.h"
#include "test_support.h"
#include "ws_client.h"
#include "ws_client_normal.h"
#include "ws_client_tls.h"

// Name resolution that the test holds: a lookup of kSlowHost blocks until
// SlowLookup::release(); every other name goes to the C library. Defined in
// the test executable, this getaddrinfo is the one the transports call.
namespace {
const char kSlowHost[] = "slow-lookup.invalid";

struct SlowLookup {
  std::mutex m;
  std::condition_variable cv;
  int started = 0;        // guarded by m
  bool released = false;  // guarded by m
  bool returned = false;  // guarded by m

  static SlowLookup& get() {
    static SlowLookup* lookup = new SlowLookup;  // the resolver may outlive main
    return *lookup;
  }
  void release() {
    std::lock_guard<std::mutex> lock(m);
    released = true;
    cv.notify_all();
  }
};
}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  if (node && std::strcmp(node, kSlowHost) == 0) {
    SlowLookup& lookup = SlowLookup::get();
    std::unique_lock<std::mutex> lock(lookup.m);
    ++lookup.started;
    lookup.cv.wait_for(lock, std::chrono::seconds(30), [&] { return lookup.released; });
    lookup.returned = true;
    return EAI_NONAME;
  }
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, res);
}

namespace {

using nemra_test::LogCapture;
using nemra_test::PythonStub;
using nemra_test::TempDir;
using nemra_test::wait_until;
using std::chrono::milliseconds;
using std::chrono::seconds;

const char kStub[] = "testhost/stubs/ws_stub.py";
// The synthesis service stub: its faults are below the WebSocket library.
const char kSynthStub[] = "testhost/stubs/synth_stub.py";
const seconds kWait(15);

// What the callbacks saw, with the threads they ran on.
struct Events {
  std::mutex m;
  int connects = 0;
  int disconnects = 0;
  int errors = 0;
  std::vector<std::pair<FrameType, std::string>> messages;
  bool all_nul_terminated = true;
  std::set<std::thread::id> threads;
  std::string order;  // 'c' connect, 'd' disconnect, 'e' error, in call order
  // With hold_connect, on_connect returns only once release() is called
  // (10 s at most).
  bool hold_connect = false;
  bool released = false;
  std::condition_variable release_cv;
  // When set, on_message answers the text "ping" with "pong" through it, on
  // the network thread.
  WSClient* answer_through = nullptr;
  bool answered = false;  // what that send returned

  template <typename F>
  auto read(F f) {
    std::lock_guard<std::mutex> lock(m);
    return f(*this);
  }
  int connect_count() {
    return read([](Events& e) { return e.connects; });
  }
  int disconnect_count() {
    return read([](Events& e) { return e.disconnects; });
  }
  int error_count() {
    return read([](Events& e) { return e.errors; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(m);
      released = true;
    }
    release_cv.notify_all();
  }
  std::string call_order() {
    return read([](Events& e) { return e.order; });
  }
  size_t message_count() {
    return read([](Events& e) { return e.messages.size(); });
  }

  static Events& of(void* user) { return *static_cast<Events*>(user); }
  void note(int Events::*counter, char letter) {
    std::unique_lock<std::mutex> lock(m);
    ++(this->*counter);
    order += letter;
    threads.insert(std::this_thread::get_id());
    if (letter == 'c' && hold_connect)
      release_cv.wait_for(lock, std::chrono::seconds(10), [this] { return released; });
  }
  static ws_conn_vtable_t vtable() {
    ws_conn_vtable_t v;
    v.on_connect = [](void* u) { of(u).note(&Events::connects, 'c'); };
    v.on_disconnect = [](void* u) { of(u).note(&Events::disconnects, 'd'); };
    v.on_error = [](void* u) { of(u).note(&Events::errors, 'e'); };
    v.on_message = [](void* u, const char* data, size_t len, FrameType type) {
      Events& e = of(u);
      std::lock_guard<std::mutex> lock(e.m);
      e.messages.emplace_back(type, std::string(data, len));
      e.all_nul_terminated = e.all_nul_terminated && data[len] == '\0';
      e.threads.insert(std::this_thread::get_id());
      if (e.answer_through && std::string(data, len) == "ping")
        e.answered = e.answer_through->send("pong", 4, FRAME_TEXT);
    };
    return v;
  }
};

// The stub's record: one JSON object a line.
std::vector<nlohmann::json> records(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_discarded()) out.push_back(doc);
  }
  return out;
}

std::vector<nlohmann::json> records_of(const std::string& path, const std::string& event) {
  std::vector<nlohmann::json> out;
  for (auto& r : records(path))
    if (r["event"] == event) out.push_back(r);
  return out;
}

// Makes a self-signed certificate for name alone (no IP address) in dir.
bool make_cert_for_name(const std::string& dir, const std::string& name) {
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -keyout '" + dir +
                          "/key.pem' -out '" + dir + "/cert.pem' -subj '/CN=" + name +
                          "' -addext 'subjectAltName=DNS:" + name + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The certificate that every wss stub of the typed tests serves, trusted
// through SSL_CERT_FILE, which OpenSSL's default verify paths read.
struct Certs {
  TempDir dir;
  bool ok = nemra_test::make_self_signed_cert(dir.path());
  std::string cert() const { return dir.path() + "/cert.pem"; }
  std::string key() const { return dir.path() + "/key.pem"; }
};
Certs& certs() {
  static Certs* c = new Certs;  // outlives every test of the process
  return *c;
}

struct Plain {
  using Client = WSClientNormal;
  static constexpr const char* scheme = "ws";
  static constexpr const char* source = "ws_client_normal.cpp:";
  static std::vector<std::string> stub_args() { return {}; }
  static void trust() {}
};

struct Tls {
  using Client = WSClientTls;
  static constexpr const char* scheme = "wss";
  static constexpr const char* source = "ws_client_tls.cpp:";
  static std::vector<std::string> stub_args() {
    return {"--cert", certs().cert(), "--key", certs().key()};
  }
  static void trust() { setenv("SSL_CERT_FILE", certs().cert().c_str(), 1); }
};

template <typename T>
class WSClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture install(&SYNTH_PLUGIN);  // before any network thread logs
    if (std::string(T::scheme) == "wss") {
      ASSERT_TRUE(certs().ok);
    }
    T::trust();
    std::vector<std::string> args = T::stub_args();
    args.insert(args.end(), {"--record", record_path()});
    stub = std::make_unique<PythonStub>(kStub, args);
    ASSERT_NE(stub->port(), 0);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  std::string record_path() const { return tmp.path() + "/record.jsonl"; }
  std::string url(const std::string& path) const { return stub->url(path, T::scheme); }

  std::shared_ptr<WSClient> make() { return std::make_shared<typename T::Client>(); }

  // A transport connected to path; status gets the handshake's status.
  std::shared_ptr<WSClient> open(const std::string& path, int& status,
                                 const std::map<std::string, std::string>& headers = {}) {
    auto client = make();
    EXPECT_TRUE(client->connect(url(path), headers, 5000, &events, Events::vtable(), status));
    return client;
  }

  TempDir tmp;
  std::unique_ptr<PythonStub> stub;
  Events events;
};

using Transports = ::testing::Types<Plain, Tls>;
TYPED_TEST_SUITE(WSClientTest, Transports);

TYPED_TEST(WSClientTest, HandshakeCarriesOurHeadersAndTheLibrarysOnly) {
  struct Case {
    std::map<std::string, std::string> headers;
  } cases[] = {
      {{{"X-Auth-Token", "tok-secret-1"}, {"X-Trace", "a b"}}},
      {{}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("headers: " + std::to_string(c.headers.size()));
    LogCapture log(&SYNTH_PLUGIN);
    int status = -1;
    auto client = this->open("/echo", status, c.headers);
    EXPECT_EQ(status, 101);
    client.reset();
    ++round;

    auto shakes = records_of(this->record_path(), "handshake");
    ASSERT_EQ(shakes.size(), static_cast<size_t>(round));
    std::map<std::string, std::string> got;
    for (auto& h : shakes.back()["headers"]) got[h[0]] = h[1];
    for (const auto& h : c.headers) EXPECT_EQ(got[h.first], h.second) << h.first;
    EXPECT_EQ(got["User-Agent"], "WebSocket++/0.8.2");
    EXPECT_EQ(got["Sec-WebSocket-Version"], "13");
    EXPECT_EQ(got.count("Sec-WebSocket-Protocol"), 0u);
    EXPECT_EQ(got.count("Sec-WebSocket-Extensions"), 0u);
    EXPECT_EQ(got.size(), 6u + c.headers.size());  // Host, Upgrade, Connection, Key, Version, UA
    // The token travels in the handshake only, never into the log.
    EXPECT_EQ(log.text().find("tok-secret"), std::string::npos) << log.text();
  }
}

TYPED_TEST(WSClientTest, MessagesGoOutWithTheirOpcodeAndComeBackOnTheNetworkThread) {
  int status = 0;
  auto client = this->open("/echo", status);
  ASSERT_TRUE(wait_until([&] { return this->events.connect_count() == 1; }, kWait));

  const std::string binary("\x00\x01\x02\xff", 4);
  EXPECT_TRUE(client->send("START", 5, FRAME_TEXT));
  EXPECT_TRUE(client->send(binary.data(), binary.size(), FRAME_BINARY));
  // Any other value goes out as binary.
  EXPECT_TRUE(client->send("zz", 2, static_cast<FrameType>(7)));
  ASSERT_TRUE(wait_until([&] { return this->events.message_count() == 3; }, kWait));

  auto sent = records_of(this->record_path(), "message");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["type"], "text");
  EXPECT_EQ(sent[0]["data"], "START");
  EXPECT_EQ(sent[1]["type"], "binary");
  EXPECT_EQ(sent[1]["data"], "000102ff");
  EXPECT_EQ(sent[2]["type"], "binary");
  EXPECT_EQ(sent[2]["data"], "7a7a");

  std::lock_guard<std::mutex> lock(this->events.m);
  std::vector<std::pair<FrameType, std::string>> want = {
      {FRAME_TEXT, "START"}, {FRAME_BINARY, binary}, {FRAME_BINARY, "zz"}};
  EXPECT_EQ(this->events.messages, want);
  EXPECT_EQ(this->events.threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(this->events.threads.size(), 1u);
}

TYPED_TEST(WSClientTest, IncomingMessagesKeepTheirTypeAndEndInANul) {
  int status = 0;
  auto client = this->open("/send", status);
  ASSERT_TRUE(wait_until([&] { return this->events.message_count() == 4; }, kWait));
  std::lock_guard<std::mutex> lock(this->events.m);
  std::vector<std::pair<FrameType, std::string>> want = {
      {FRAME_TEXT, "hello"},
      {FRAME_BINARY, std::string("\0\1\2\xff", 4)},
      {FRAME_TEXT, ""},
      {FRAME_BINARY, ""}};
  EXPECT_EQ(this->events.messages, want);
  EXPECT_TRUE(this->events.all_nul_terminated);
}

TYPED_TEST(WSClientTest, ReleasingAnOpenTransportClosesNormallyAndJoins) {
  LogCapture log(&SYNTH_PLUGIN);
  int status = 0;
  auto client = this->open("/echo", status);
  ASSERT_TRUE(wait_until([&] { return this->events.connect_count() == 1; }, kWait));
  const auto start = std::chrono::steady_clock::now();
  client.reset();
  // The closing handshake and the shutdown are bounded by 5 s each.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(11));

  // The network thread has ended: every callback has already run.
  EXPECT_EQ(this->events.disconnect_count(), 1);
  EXPECT_EQ(this->events.error_count(), 0);
  ASSERT_TRUE(
      wait_until([&] { return !records_of(this->record_path(), "closed").empty(); }, kWait));
  auto closed = records_of(this->record_path(), "closed");
  EXPECT_EQ(closed[0]["code"], 1000);
  EXPECT_EQ(closed[0]["reason"], "");

  const std::string text = log.text();
  const std::string where = this->url("/echo");
  for (const std::string& line :
       {"=>CONNECT " + where, "=>CONNECTED " + where, "=>DISCONNECT " + where,
        std::string("=>PLUGIN Enter [run_loop]"), std::string("=>PLUGIN Leave [run_loop]")}) {
    EXPECT_EQ(log.count(line), 1u) << line << "\n" << text;
    // Each line names the transport's own source file.
    const size_t at = text.find(line);
    const size_t bol = text.rfind('\n', at) + 1;
    EXPECT_NE(text.substr(bol, at - bol).find(TypeParam::source), std::string::npos) << line;
  }
}

TYPED_TEST(WSClientTest, RefusedUpgradeReportsItsStatus) {
  for (int code : {401, 503}) {
    SCOPED_TRACE(code);
    LogCapture log(&SYNTH_PLUGIN);
    Events events;
    int status = -1;
    const std::string path = "/refuse/" + std::to_string(code);
    auto client = this->make();
    EXPECT_FALSE(client->connect(this->url(path), {}, 5000, &events, Events::vtable(), status));
    EXPECT_EQ(status, code);
    ASSERT_TRUE(wait_until([&] { return events.error_count() == 1; }, kWait));
    client.reset();
    EXPECT_EQ(events.error_count(), 1);
    EXPECT_EQ(events.connect_count() + events.disconnect_count(), 0);
    EXPECT_EQ(events.threads.count(std::this_thread::get_id()), 0u);
    const std::string line =
        "=>FAILED [" + this->url(path) + "] [20|Invalid HTTP status.|" + std::to_string(code) + "]";
    EXPECT_EQ(log.count(line), 1u) << log.text();
    EXPECT_NE(log.text().find("[ERROR]"), std::string::npos);
  }
}

TYPED_TEST(WSClientTest, UnansweredUpgradeTimesOut) {
  LogCapture log(&SYNTH_PLUGIN);
  int status = -1;
  auto client = this->make();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      client->connect(this->url("/delay/30"), {}, 300, &this->events, Events::vtable(), status));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(250));
  // Over TLS the library first waits for the stalled peer's TLS shutdown,
  // bounded by its 5 s socket-shutdown time-out.
  EXPECT_LT(took, seconds(11));
  EXPECT_EQ(status, 0);
  client.reset();
  EXPECT_EQ(this->events.error_count(), 1);
  EXPECT_EQ(this->events.connect_count(), 0);
  EXPECT_NE(log.text().find("|The opening handshake timed out|0]"), std::string::npos)
      << log.text();
}

// cancel from another thread ends a connection attempt that the service
// holds (its own time-out is 20 s) at once; a connect after cancel does not
// start. A connection that opened is left alone.
TYPED_TEST(WSClientTest, CancelEndsAConnectionAttempt) {
  LogCapture log(&SYNTH_PLUGIN);
  int status = -1;
  auto client = this->make();
  std::thread canceller([&client] {
    std::this_thread::sleep_for(milliseconds(300));
    client->cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  const bool connected =
      client->connect(this->url("/delay/30"), {}, 20000, &this->events, Events::vtable(), status);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_FALSE(connected);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, seconds(5));
  EXPECT_EQ(this->events.connect_count(), 0);
  const auto release = std::chrono::steady_clock::now();
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - release, seconds(5));
  EXPECT_EQ(log.count("=>CANCELLED " + this->url("/delay/30")), 1u) << log.text();

  auto later = this->make();
  later->cancel();
  EXPECT_FALSE(later->connect(this->url("/x"), {}, 5000, &this->events, Events::vtable(), status));
  later.reset();
  EXPECT_EQ(log.count("=>CANCELLED " + this->url("/x")), 1u) << log.text();
  EXPECT_EQ(log.count("=>CONNECTED"), 0u) << log.text();

  auto open = this->make();
  ASSERT_TRUE(open->connect(this->url("/echo"), {}, 5000, &this->events, Events::vtable(), status));
  open->cancel();
  EXPECT_TRUE(open->send("after", 5, FRAME_TEXT));
}

TYPED_TEST(WSClientTest, NothingListening) {
  LogCapture log(&SYNTH_PLUGIN);
  int status = -1;
  const std::string url =
      std::string(TypeParam::scheme) + "://127.0.0.1:" + std::to_string(nemra_test::closed_port());
  auto client = this->make();
  EXPECT_FALSE(client->connect(url + "/x", {}, 5000, &this->events, Events::vtable(), status));
  EXPECT_EQ(status, 0);
  client.reset();
  EXPECT_EQ(this->events.error_count(), 1);
  EXPECT_EQ(log.count("=>FAILED [" + url + "/x] ["), 1u) << log.text();
}

TYPED_TEST(WSClientTest, ServiceClosesThenSendFails) {
  int status = 0;
  auto client = this->open("/close/4000", status);
  ASSERT_TRUE(wait_until([&] { return this->events.disconnect_count() == 1; }, kWait));
  LogCapture log(&SYNTH_PLUGIN);
  EXPECT_FALSE(client->send("late", 4, FRAME_TEXT));
  const std::string text = log.text();
  // "invalid state" while the library still holds the connection, "Bad
  // Connection" once it is gone.
  EXPECT_TRUE(text.find("=>invalid state") != std::string::npos ||
              text.find("=>Bad Connection") != std::string::npos)
      << text;
  client.reset();
  EXPECT_EQ(this->events.connect_count(), 1);
  EXPECT_EQ(this->events.disconnect_count(), 1);
  EXPECT_EQ(this->events.error_count(), 0);
}

// Sends keep coming while the service closes the connection (and, its queue
// full, stops reading, so the library ends the connection at its close
// time-out): each send either goes out or fails, the close is reported once
// and every send after it fails. The library changes the connection's state
// on the network thread partly without its lock, so a send made beside it
// shows under ThreadSanitizer.
TYPED_TEST(WSClientTest, SendsRacingTheServicesCloseEndInFailures) {
  int status = 0;
  auto client = this->open("/close/1000", status);
  ASSERT_TRUE(wait_until([&] { return this->events.connect_count() == 1; }, kWait));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  int sent = 0;
  while (this->events.disconnect_count() == 0 && std::chrono::steady_clock::now() < deadline) {
    if (client->send("tick", 4, FRAME_TEXT)) ++sent;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_EQ(this->events.disconnect_count(), 1);
  EXPECT_GT(sent, 0);
  EXPECT_FALSE(client->send("late", 4, FRAME_TEXT));
  client.reset();
  EXPECT_EQ(this->events.disconnect_count(), 1);
  EXPECT_EQ(this->events.error_count(), 0);
}

// A callback may send on its own connection: the call is made at once on the
// network thread, not handed to the event loop that the callback is holding.
TYPED_TEST(WSClientTest, SendFromACallbackGoesOutAtOnce) {
  int status = 0;
  auto client = this->open("/echo", status);
  this->events.read([&](Events& e) { return e.answer_through = client.get(); });
  ASSERT_TRUE(client->send("ping", 4, FRAME_TEXT));
  ASSERT_TRUE(wait_until([&] { return this->events.message_count() == 2; }, kWait));
  EXPECT_TRUE(this->events.read([](Events& e) { return e.answered; }));
  client.reset();
  auto sent = records_of(this->record_path(), "message");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["data"], "ping");
  EXPECT_EQ(sent[1]["data"], "pong");
}

// The first long messages of two connections, sent at once from threads of
// their own: the library works out the host's byte order on the first long
// frame of the process, in one static that every connection shares. ctest runs
// each case in a process of its own, so these are the process's first.
TYPED_TEST(WSClientTest, FirstLongMessagesOfTwoConnectionsAtOnce) {
  Events other;
  int status = 0;
  auto first = this->open("/echo", status);
  auto second = this->make();
  ASSERT_TRUE(second->connect(this->url("/echo"), {}, 5000, &other, Events::vtable(), status));
  const std::string text(300, 'x');  // longer than a frame's 7-bit length
  std::mutex m;
  std::condition_variable go_cv;
  bool go = false;
  auto sender = [&](WSClient* client) {
    {
      std::unique_lock<std::mutex> lock(m);
      go_cv.wait(lock, [&] { return go; });
    }
    EXPECT_TRUE(client->send(text.data(), text.size(), FRAME_TEXT));
  };
  std::thread a(sender, first.get());
  std::thread b(sender, second.get());
  {
    std::lock_guard<std::mutex> lock(m);
    go = true;
  }
  go_cv.notify_all();
  a.join();
  b.join();
  EXPECT_TRUE(wait_until([&] { return this->events.message_count() == 1; }, kWait));
  EXPECT_TRUE(wait_until([&] { return other.message_count() == 1; }, kWait));
  first.reset();
  second.reset();
}

TYPED_TEST(WSClientTest, OversizedIncomingMessageClosesWith1009) {
  int status = 0;
  auto client = this->open("/big/32000001", status);
  ASSERT_TRUE(wait_until([&] { return this->events.disconnect_count() == 1; }, seconds(30)));
  client.reset();
  EXPECT_EQ(this->events.message_count(), 0u);
  ASSERT_TRUE(
      wait_until([&] { return !records_of(this->record_path(), "closed").empty(); }, kWait));
  EXPECT_EQ(records_of(this->record_path(), "closed")[0]["code"], 1009);
}

TYPED_TEST(WSClientTest, NoConnectionNoThread) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> headers;
    std::string logged;
  } cases[] = {
      {"not a url", {}, "=>[not a url]|invalid uri"},
      {this->url("/echo"), {{"Bad Name", "x"}}, "=>Invalid header name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    LogCapture log(&SYNTH_PLUGIN);
    Events events;
    int status = -7;
    auto client = this->make();
    EXPECT_FALSE(client->connect(c.url, c.headers, 5000, &events, Events::vtable(), status));
    EXPECT_EQ(status, -7);
    EXPECT_EQ(log.count(c.logged), 1u) << log.text();
    EXPECT_FALSE(client->send("x", 1, FRAME_TEXT));
    EXPECT_EQ(log.count("=>Bad Connection"), 1u) << log.text();
    client->close();
    client->close();
    client.reset();
    EXPECT_EQ(log.count("run_loop"), 0u) << log.text();
    EXPECT_EQ(events.read([](Events& e) { return e.threads.size(); }), 0u);
  }
}

TYPED_TEST(WSClientTest, CloseWithoutConnectLogsNothing) {
  LogCapture log(&SYNTH_PLUGIN);
  auto client = this->make();
  EXPECT_FALSE(client->send("x", 1, FRAME_TEXT));
  EXPECT_EQ(log.count("=>Bad Connection"), 1u) << log.text();
  LogCapture quiet(&SYNTH_PLUGIN);
  client->close();
  client->close();
  client.reset();
  EXPECT_EQ(quiet.text(), "");
}

// A service that answers the upgrade and closes the TCP connection at once:
// the connection opened, so on_connect comes, then on_disconnect; never
// on_error. connect reports the state it finds when it returns: open while
// on_connect is still running, and either value when the close may already
// have been handled.
TYPED_TEST(WSClientTest, ServiceClosingRightAfterTheUpgrade) {
  std::vector<std::string> args = TypeParam::stub_args();
  args.insert(args.end(), {"--record", this->record_path()});
  PythonStub synth(kSynthStub, args);
  ASSERT_NE(synth.port(), 0);
  const struct {
    bool hold_connect;
  } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hold_connect ? "on_connect held" : "on_connect free");
    LogCapture log(&SYNTH_PLUGIN);
    Events events;
    events.hold_connect = c.hold_connect;
    int status = -1;
    const std::string url = synth.url("/s?mode=closeafterupgrade", TypeParam::scheme);
    auto client = this->make();
    const bool opened = client->connect(url, {}, 5000, &events, Events::vtable(), status);
    events.release();
    if (c.hold_connect) {
      EXPECT_TRUE(opened);
    }
    EXPECT_EQ(status, 101);
    ASSERT_TRUE(wait_until([&] { return events.disconnect_count() == 1; }, kWait));
    EXPECT_FALSE(client->send("late", 4, FRAME_TEXT));
    client.reset();
    EXPECT_EQ(events.call_order(), "cd");
    EXPECT_EQ(log.count("=>CONNECTED " + url), 1u) << log.text();
    EXPECT_EQ(log.count("=>DISCONNECT " + url), 1u) << log.text();
    EXPECT_EQ(log.count("=>FAILED"), 0u) << log.text();
  }
}

// An upgrade answer whose Sec-WebSocket-Accept does not match the key is a
// failed handshake, with the status 101 that was read.
TYPED_TEST(WSClientTest, WrongAcceptKeyFailsTheHandshake) {
  std::vector<std::string> args = TypeParam::stub_args();
  PythonStub synth(kSynthStub, args);
  ASSERT_NE(synth.port(), 0);
  LogCapture log(&SYNTH_PLUGIN);
  int status = -1;
  const std::string url = synth.url("/s?mode=badaccept", TypeParam::scheme);
  auto client = this->make();
  EXPECT_FALSE(client->connect(url, {}, 5000, &this->events, Events::vtable(), status));
  EXPECT_EQ(status, 101);
  client.reset();
  EXPECT_EQ(this->events.call_order(), "e");
  EXPECT_EQ(log.count("=>FAILED [" + url + "] ["), 1u) << log.text();
  EXPECT_EQ(log.count("|101]"), 1u) << log.text();
  EXPECT_EQ(log.count("=>CONNECTED"), 0u);
}

TEST(WSClientNormal, SecureUrlIsRefused) {
  LogCapture log(&SYNTH_PLUGIN);
  Events events;
  int status = -7;
  auto client = std::make_shared<WSClientNormal>();
  EXPECT_FALSE(client->connect("wss://127.0.0.1:1/x", {}, 5000, &events, Events::vtable(), status));
  EXPECT_EQ(status, -7);
  EXPECT_EQ(log.count("=>[wss://127.0.0.1:1/x]|endpoint not secure"), 1u) << log.text();
}

// A lookup that outlasts the 5000 ms resolution time-out: connect gives up,
// but the lookup cannot be cut short, so the network thread lives on and
// releasing the transport waits until the lookup has returned.
TEST(WSClientNormal, SlowNameLookupHoldsTheRelease) {
  LogCapture log(&SYNTH_PLUGIN);
  SlowLookup& lookup = SlowLookup::get();
  Events events;
  int status = -1;
  auto client = std::make_shared<WSClientNormal>();
  EXPECT_FALSE(client->connect(std::string("ws://") + kSlowHost + "/x", {}, 5000, &events,
                               Events::vtable(), status));
  EXPECT_EQ(status, 0);
  // The failure report may follow connect's return on the network thread.
  EXPECT_TRUE(wait_until([&] { return events.call_order() == "e"; }, kWait)) << events.call_order();
  {
    std::lock_guard<std::mutex> lock(lookup.m);
    EXPECT_EQ(lookup.started, 1);
    EXPECT_FALSE(lookup.returned);
  }
  EXPECT_EQ(log.count("=>PLUGIN Leave [run_loop]"), 0u) << log.text();

  std::atomic<bool> released{false};
  std::thread releaser([&] {
    client.reset();
    released = true;
  });
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(released.load());
  lookup.release();
  releaser.join();
  {
    std::lock_guard<std::mutex> lock(lookup.m);
    EXPECT_TRUE(lookup.returned);
  }
  EXPECT_EQ(log.count("=>PLUGIN Leave [run_loop]"), 1u) << log.text();
  EXPECT_EQ(events.call_order(), "e");
}

// The service's certificate must chain to a trusted root and name the host.
TEST(WSClientTls, UnverifiedServiceIsRefused) {
  ASSERT_TRUE(certs().ok);
  TempDir other;
  ASSERT_TRUE(make_cert_for_name(other.path(), "other.invalid"));
  const std::string other_cert = other.path() + "/cert.pem";
  struct Case {
    const char* what;
    std::string served_cert, served_key;
    std::string trusted;  // "" for the system's store alone
  } cases[] = {
      {"untrusted issuer (system store)", certs().cert(), certs().key(), ""},
      {"untrusted issuer (other root)", certs().cert(), certs().key(), other_cert},
      {"trusted, other host name", other_cert, other.path() + "/key.pem", other_cert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.trusted.empty()) {
      unsetenv("SSL_CERT_FILE");
    } else {
      setenv("SSL_CERT_FILE", c.trusted.c_str(), 1);
    }
    PythonStub stub(kStub, {"--cert", c.served_cert, "--key", c.served_key});
    ASSERT_NE(stub.port(), 0);
    LogCapture log(&SYNTH_PLUGIN);
    Events events;
    int status = -1;
    auto client = std::make_shared<WSClientTls>();
    EXPECT_FALSE(
        client->connect(stub.url("/echo", "wss"), {}, 5000, &events, Events::vtable(), status));
    EXPECT_EQ(status, 0);
    client.reset();
    EXPECT_EQ(events.error_count(), 1);
    EXPECT_EQ(events.connect_count(), 0);
    EXPECT_EQ(log.count("=>FAILED [" + stub.url("/echo", "wss") + "] ["), 1u) << log.text();
  }
  unsetenv("SSL_CERT_FILE");
}

// TLS through a host name: the name goes out for SNI and the certificate is
// checked against it, not against the address it resolved to.
TEST(WSClientTls, HostNameIsSentAndVerified) {
  TempDir dir;
  ASSERT_TRUE(make_cert_for_name(dir.path(), "localhost"));  // no IP address in it
  setenv("SSL_CERT_FILE", (dir.path() + "/cert.pem").c_str(), 1);
  const std::string record = dir.path() + "/record.jsonl";
  PythonStub synth(kSynthStub, {"--cert", dir.path() + "/cert.pem", "--key",
                                dir.path() + "/key.pem", "--record", record});
  ASSERT_NE(synth.port(), 0);
  const struct {
    std::string host;
    bool opens;
  } cases[] = {{"localhost", true}, {"127.0.0.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Events events;
    int status = -1;
    const std::string url = "wss://" + c.host + ":" + std::to_string(synth.port()) + "/s";
    auto client = std::make_shared<WSClientTls>();
    EXPECT_EQ(client->connect(url, {}, 5000, &events, Events::vtable(), status), c.opens);
    EXPECT_EQ(status, c.opens ? 101 : 0);
    client.reset();
    EXPECT_EQ(events.call_order(), c.opens ? "cd" : "e");
  }
  unsetenv("SSL_CERT_FILE");
  auto sni = records_of(record, "tls");
  ASSERT_FALSE(sni.empty());
  EXPECT_EQ(sni[0]["sni"], "localhost");
}

// A service that ignores the closing handshake, or answers it and keeps the
// TCP connection open: releasing the transport waits for the library's
// 5000 ms closing-handshake time-out, then ends the connection. Each case is a
// test of its own so that they run in parallel.
class WSClientSlowCloseTest
    : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {
 protected:
  // The synthesis stub on the case's scheme, recording into record(); over
  // TLS its certificate is trusted for the test.
  void SetUp() override {
    std::vector<std::string> args = {"--record", record()};
    if (tls()) {
      ASSERT_TRUE(certs().ok);
      setenv("SSL_CERT_FILE", certs().cert().c_str(), 1);
      args.insert(args.end(), {"--cert", certs().cert(), "--key", certs().key()});
    }
    synth = std::make_unique<PythonStub>(kSynthStub, args);
    ASSERT_NE(synth->port(), 0);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  const std::string& scheme() const { return std::get<0>(GetParam()); }
  const std::string& mode() const { return std::get<1>(GetParam()); }
  bool tls() const { return scheme() == "wss"; }
  std::string record() const { return dir.path() + "/record.jsonl"; }
  std::shared_ptr<WSClient> make() const {
    if (tls()) return std::make_shared<WSClientTls>();
    return std::make_shared<WSClientNormal>();
  }

  TempDir dir;
  std::unique_ptr<PythonStub> synth;
};

TEST_P(WSClientSlowCloseTest, ReleaseEndsTheConnectionAfterTheCloseTimeout) {
  LogCapture log(&SYNTH_PLUGIN);
  Events events;
  int status = 0;
  std::shared_ptr<WSClient> client = make();
  const std::string url = synth->url("/s?mode=" + mode(), scheme());
  ASSERT_TRUE(client->connect(url, {}, 5000, &events, Events::vtable(), status));
  ASSERT_TRUE(wait_until([&] { return events.connect_count() == 1; }, kWait));

  const auto start = std::chrono::steady_clock::now();
  client.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  // The library waited for the answer or the TCP close until its time-out...
  EXPECT_GE(took, milliseconds(4900));
  // ...and not much longer (over TLS the shutdown has 5000 ms more).
  EXPECT_LT(took, seconds(tls() ? 16 : 11));
  EXPECT_EQ(events.call_order(), "cd");
  auto closed = records_of(record(), "closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["code"], 1000);
  EXPECT_EQ(log.count("=>DISCONNECT " + url), 1u) << log.text();
}

// abort drops the connection without waiting for such a service: a message
// sent just before still goes out, and the release returns well within the
// close time-out, whether abort comes before the close or while the close
// waits for the service.
TEST_P(WSClientSlowCloseTest, AbortDropsTheConnectionAtOnce) {
  for (const bool while_closing : {false, true}) {
    SCOPED_TRACE(while_closing ? "abort while the close waits" : "abort before the close");
    std::remove(record().c_str());
    Events events;
    int status = 0;
    std::shared_ptr<WSClient> client = make();
    ASSERT_TRUE(client->connect(synth->url("/s?mode=" + mode(), scheme()), {}, 5000, &events,
                                Events::vtable(), status));
    ASSERT_TRUE(client->send("first", 5, FRAME_TEXT));
    ASSERT_TRUE(wait_until([&] { return events.message_count() > 0; }, kWait));
    const auto start = std::chrono::steady_clock::now();
    if (while_closing) {
      client->begin_close();
      ASSERT_TRUE(wait_until([&] { return !records_of(record(), "closed").empty(); }, kWait));
    } else {
      ASSERT_TRUE(client->send("last", 4, FRAME_TEXT));
    }
    client->abort();
    client.reset();
    const auto took =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), 2500);
    std::vector<std::string> texts;
    ASSERT_TRUE(wait_until([&] { return !records_of(record(), "closed").empty(); }, kWait));
    for (auto& r : records_of(record(), "message")) texts.push_back(r["data"]);
    EXPECT_EQ(texts, while_closing ? std::vector<std::string>{"first"}
                                   : (std::vector<std::string>{"first", "last"}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    PeersHoldingTheConnection, WSClientSlowCloseTest,
    ::testing::Combine(::testing::Values(std::string("ws"), std::string("wss")),
                       ::testing::Values(std::string("ignoreclose"), std::string("closeopen"))),
    [](const ::testing::TestParamInfo<WSClientSlowCloseTest::ParamType>& info) {
      return std::get<0>(info.param) + "_" + std::get<1>(info.param);
    });

}  // namespace
