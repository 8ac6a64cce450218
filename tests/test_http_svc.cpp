// The HTTP service as a whole: start arguments, listeners, the hand-over of
// sockets to workers, stop with work in flight, and the CPU-time query.
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_loop.h"
#include "pm/http_counters.h"
#include "test_http_support.h"

using pm_test::body_of;
using pm_test::RawClient;
using pm_test::TestServer;

namespace {

std::atomic<int> g_entered{0};
std::atomic<bool> g_release{false};

// "/block" waits until the test releases it (at most 20 s); "/big" answers
// 16 MiB; "/who" tells the request's addresses; anything else "ok".
pm::http_res_t* handler(pm::http_req_t const* req) {
  std::string url = req->url();
  auto* res = new pm::http_res_t(200);
  if (url == "/block") {
    g_entered.fetch_add(1);
    auto until = pm_test::Clock::now() + std::chrono::seconds(20);
    while (!g_release.load() && pm_test::Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } else if (url == "/big") {
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 16; ++i) fwrite(chunk.data(), 1, chunk.size(), res->body_fp());
  } else if (url == "/who") {
    fprintf(res->body_fp(), "client=%s local=%s", req->client_addr(), req->local);
  } else {
    fputs("ok", res->body_fp());
  }
  return res;
}

template <typename Pred>
bool wait_for(Pred pred, int timeout_ms = 5000) {
  auto until = pm_test::Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (pm_test::Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Keeps one worker thread inside a signal handler, so that its loop neither
// adopts queued sockets nor serves its connections until released.
std::atomic<bool> g_hold{false};
std::atomic<int> g_held{0};
void hold_thread(int) {
  g_held.fetch_add(1);
  while (g_hold.load()) {
    timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
  }
}
struct HeldWorker {
  explicit HeldWorker(pm::http_worker_t& w) {
    g_hold = true;
    g_held = 0;
    struct sigaction sa = {};
    sa.sa_handler = hold_thread;
    sigaction(SIGUSR1, &sa, nullptr);
    EXPECT_TRUE(wait_for([&] { return w.tid.load() != 0; }));
    // Sent again until it is taken: ThreadSanitizer holds back a signal that
    // arrives outside a blocking call until the thread's next intercepted
    // call, which for an idle loop comes only with its next event.
    EXPECT_TRUE(wait_for([&] {
      if (g_held.load() > 0) return true;
      syscall(SYS_tgkill, getpid(), w.tid.load(), SIGUSR1);
      return wait_for([] { return g_held.load() > 0; }, 100);
    }));
  }
  ~HeldWorker() { g_hold = false; }
};

std::string thread_name(int tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

const char* kGet = "GET / HTTP/1.1\r\n\r\n";

}  // namespace

TEST(HttpService, WorkerCountIsChecked) {
  struct Case {
    int workers;
    const char* error;
  } cases[] = {{0, "non-positive worker_count"},
               {-5, "non-positive worker_count"},
               {100, "worker_count overflow (>99)"},
               {1, nullptr},
               {99, nullptr}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.workers);
    pm::httpsvc_options o = {nullptr, nullptr, 1024, k.workers, handler};
    pm::http_svc_t* svc = reinterpret_cast<pm::http_svc_t*>(&o);  // must be reset
    const char* err = pm::http_start_svc(&o, &svc);
    if (k.error != nullptr) {
      ASSERT_NE(err, nullptr);
      EXPECT_STREQ(err, k.error);
      EXPECT_EQ(svc, nullptr);
    } else {
      // No address: nothing listens, but every thread runs and stops.
      ASSERT_EQ(err, nullptr);
      ASSERT_NE(svc, nullptr);
      // Each thread names itself before it records its id.
      EXPECT_TRUE(wait_for([&] {
        return svc->tid.load() != 0 && svc->workers[0].tid.load() != 0 &&
               svc->workers[k.workers - 1].tid.load() != 0;
      }));
      EXPECT_EQ(thread_name(svc->tid), "http-listener");
      EXPECT_EQ(thread_name(svc->workers[0].tid), "http-worker");
      pm::http_stop_svc(svc);
    }
  }
}

TEST(HttpService, PortInUseFailsWithLibraryText) {
  TestServer first(handler);
  ASSERT_EQ(first.error, nullptr);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(first.port4());
  pm::httpsvc_options o = {reinterpret_cast<sockaddr*>(&a), nullptr, 1024, 2, handler};
  pm::http_svc_t* svc = first.svc;
  const char* err = pm::http_start_svc(&o, &svc);
  EXPECT_STREQ(err, uv_strerror(UV_EADDRINUSE));
  EXPECT_EQ(svc, nullptr);
}

TEST(HttpService, ServesIpv4AndIpv6AndKeepsThemApart) {
  TestServer s(handler, 2, 1024, true, true);
  ASSERT_EQ(s.error, nullptr);
  int p4 = s.port4(), p6 = s.port6();
  std::string out4 =
      pm_test::run("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(p4) + "/who");
  EXPECT_EQ(out4.rfind("client=127.0.0.1:", 0), 0u) << out4;
  EXPECT_NE(out4.find(" local=127.0.0.1:" + std::to_string(p4)), std::string::npos) << out4;
  std::string out6 =
      pm_test::run("curl -s -g --max-time 10 'http://[::1]:" + std::to_string(p6) + "/who'");
  EXPECT_EQ(out6.rfind("client=[::1]:", 0), 0u) << out6;
  EXPECT_NE(out6.find(" local=[::1]:" + std::to_string(p6)), std::string::npos) << out6;

  // The client's own port shows in the address text.
  RawClient c(p6, AF_INET6);
  ASSERT_TRUE(c.connected());
  sockaddr_in6 me = {};
  socklen_t len = sizeof me;
  getsockname(c.fd, reinterpret_cast<sockaddr*>(&me), &len);
  ASSERT_TRUE(c.send("GET /who HTTP/1.1\r\n\r\n"));
  std::string who = body_of(c.read_reply());
  EXPECT_EQ(who.rfind("client=[::1]:" + std::to_string(ntohs(me.sin6_port)) + " ", 0), 0u) << who;

  // The IPv6 listener is IPv6-only: an IPv4 client cannot reach its port.
  RawClient v4_on_v6(p6, AF_INET);
  EXPECT_FALSE(v4_on_v6.connected());
}

TEST(HttpService, WorkersTakeSocketsInStrictRotation) {
  TestServer s(handler, 2);
  ASSERT_EQ(s.error, nullptr);
  std::vector<std::unique_ptr<RawClient>> clients;
  {
    HeldWorker held(s.svc->workers[1]);
    for (uint32_t i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<RawClient>(s.port4()));
      ASSERT_TRUE(wait_for([&] { return s.svc->accept_count.load() == i + 1; }));
      ASSERT_TRUE(clients.back()->send(kGet));
    }
    // Connections 0 and 2 went to the free worker, 1 and 3 to the held one,
    // which is skipped by nobody.
    EXPECT_EQ(body_of(clients[0]->read_reply()), "ok");
    EXPECT_EQ(body_of(clients[2]->read_reply()), "ok");
    EXPECT_EQ(clients[1]->read_reply(300), "");
    EXPECT_EQ(clients[3]->read_reply(0), "");
  }
  EXPECT_EQ(body_of(clients[1]->read_reply()), "ok");
  EXPECT_EQ(body_of(clients[3]->read_reply()), "ok");
}

TEST(HttpService, FullWorkerQueueClosesTheNextSocket) {
  TestServer s(handler, 1);
  ASSERT_EQ(s.error, nullptr);
  std::vector<std::unique_ptr<RawClient>> clients;
  {
    HeldWorker held(s.svc->workers[0]);
    for (uint32_t i = 0; i < 17; ++i) {
      clients.push_back(std::make_unique<RawClient>(s.port4()));
      ASSERT_TRUE(clients.back()->connected());
      ASSERT_TRUE(wait_for([&] { return s.svc->accept_count.load() == i + 1; }));
    }
    EXPECT_TRUE(clients[16]->closed_by_peer());
    EXPECT_EQ(clients[16]->pending, "");
  }
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clients[i]->send(kGet));
    EXPECT_EQ(body_of(clients[i]->read_reply()), "ok");
  }
}

// Raises this process's descriptor limit to hold `connections` loopback
// connections (both ends); false when the hard limit is too low.
bool room_for_connections(int connections) {
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) != 0) return false;
  const rlim_t needed = 2 * static_cast<rlim_t>(connections) + 64;
  if (nofile.rlim_cur >= needed) return true;
  if (nofile.rlim_max < needed) return false;
  rlimit raised = {needed, nofile.rlim_max};
  return setrlimit(RLIMIT_NOFILE, &raised) == 0;
}

// The loopback address that connection i of a test comes from: each address
// in turn takes its whole share.
std::string source_of(int i) {
  return "127.0.0." + std::to_string(1 + i / pm::http_max_connections_per_address);
}

// At most http_max_connections are open at once: the next ones are closed at
// accept without a reply while the open ones are served; once some close,
// new connections are served again.
TEST(HttpService, ConnectionsOverTheCapAreClosedAtAccept) {
  constexpr int kCap = pm::http_max_connections;
  constexpr int kOver = 8;
  if (!room_for_connections(kCap + kOver)) GTEST_SKIP() << "too few descriptors";
  TestServer s(handler, 2);
  ASSERT_EQ(s.error, nullptr);
  std::vector<std::unique_ptr<RawClient>> clients;
  // One at a time, each adopted by its worker before the next: a burst could
  // overflow a worker's queue of 16. The clients come from as many addresses
  // as fill the cap, each holding its share.
  const uint64_t created = pm::httpcon_created;
  for (int i = 0; i < kCap; ++i) {
    clients.push_back(std::make_unique<RawClient>(s.port4(), AF_INET, source_of(i).c_str()));
    ASSERT_TRUE(clients.back()->connected()) << i;
    ASSERT_TRUE(wait_for([&] { return pm::httpcon_created - created == uint64_t(i + 1); }, 20000))
        << i;
  }
  EXPECT_EQ(s.svc->open_connections.load(), kCap);
  for (int i = 0; i < kOver; ++i) {
    SCOPED_TRACE(i);
    // From an address that holds nothing yet.
    RawClient over(s.port4(), AF_INET, source_of(kCap).c_str());
    ASSERT_TRUE(over.connected());
    over.send(kGet);  // may meet the reset of the closed socket
    EXPECT_TRUE(over.closed_by_peer());
    EXPECT_EQ(over.pending, "");
  }
  EXPECT_EQ(s.svc->accept_count.load(), static_cast<uint32_t>(kCap));
  for (int i : {0, kCap - 1}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clients[i]->send(kGet));
    EXPECT_EQ(body_of(clients[i]->read_reply()), "ok");
  }
  clients.resize(kCap - 2);
  ASSERT_TRUE(wait_for([&] { return s.svc->open_connections.load() == kCap - 2; }, 20000));
  for (int i = kCap - 2; i < kCap; ++i) {
    clients.push_back(std::make_unique<RawClient>(s.port4(), AF_INET, source_of(i).c_str()));
    ASSERT_TRUE(clients.back()->send(kGet));
    EXPECT_EQ(body_of(clients.back()->read_reply()), "ok");
  }
  EXPECT_EQ(s.svc->open_connections.load(), kCap);
}

// One client address holds at most its share of the cap: its connections
// over the share are closed at accept without a reply, and another address's
// request is answered at once. Connections the address closes are its own
// again.
TEST(HttpService, OneAddressCannotHoldEverySlot) {
  constexpr int kCap = pm::http_max_connections;
  constexpr int kShare = pm::http_max_connections_per_address;
  if (!room_for_connections(kCap + 8)) GTEST_SKIP() << "too few descriptors";
  TestServer s(handler, 2);
  ASSERT_EQ(s.error, nullptr);
  // As many connections as the whole cap and more, from 127.0.0.1, one at a
  // time: each is adopted by its worker or closed before the next.
  std::vector<std::unique_ptr<RawClient>> held;
  int closed = 0;
  const uint64_t created = pm::httpcon_created;
  for (int i = 0; i < kCap + 4; ++i) {
    auto c = std::make_unique<RawClient>(s.port4(), AF_INET, "127.0.0.1");
    ASSERT_TRUE(c->connected()) << i;
    bool refused = false;
    ASSERT_TRUE(wait_for(
        [&] {
          if (pm::httpcon_created - created == held.size() + 1) return true;
          refused = c->fill(0) == 0;
          return refused;
        },
        20000))
        << i;
    if (refused) {
      EXPECT_EQ(c->pending, "");
      ++closed;
    } else {
      held.push_back(std::move(c));
    }
  }
  EXPECT_EQ(held.size(), static_cast<size_t>(kShare));
  EXPECT_EQ(closed, kCap + 4 - kShare);
  EXPECT_EQ(s.svc->open_connections.load(), kShare);

  RawClient other(s.port4(), AF_INET, "127.0.0.2");
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(other.send(kGet));
  EXPECT_EQ(body_of(other.read_reply()), "ok");
  for (RawClient* c : {held.front().get(), held.back().get()}) {
    ASSERT_TRUE(c->send(kGet));
    EXPECT_EQ(body_of(c->read_reply()), "ok");
  }

  held.resize(kShare - 2);
  ASSERT_TRUE(wait_for([&] { return s.svc->open_connections.load() == kShare - 1; }, 20000));
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawClient>(s.port4(), AF_INET, "127.0.0.1"));
    ASSERT_TRUE(held.back()->send(kGet));
    EXPECT_EQ(body_of(held.back()->read_reply()), "ok");
  }
  RawClient over(s.port4(), AF_INET, "127.0.0.1");
  ASSERT_TRUE(over.connected());
  EXPECT_TRUE(over.closed_by_peer());
  EXPECT_EQ(over.pending, "");
}

// Stop with every kind of connection open: idle, half a request, kept alive,
// a reply the client does not read, and handlers still running. Stop waits
// for the handlers, closes everything without further replies and leaves no
// connection, request or response behind.
TEST(HttpService, StopWithOpenConnectionsAndRunningHandlers) {
  uint64_t con0 = pm::httpcon_created - pm::httpcon_deleted;
  uint64_t req0 = pm::httpreq_created - pm::httpreq_deleted;
  uint64_t res0 = pm::httpres_created - pm::httpres_deleted;
  g_entered = 0;
  g_release = false;
  auto s = std::make_unique<TestServer>(handler, 2);
  ASSERT_EQ(s->error, nullptr);
  int port = s->port4();

  RawClient idle(port), partial(port), kept(port), unread(port), block1(port), block2(port);
  int small = 4096;
  setsockopt(unread.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(partial.send("GET /partial HTT"));
  ASSERT_TRUE(kept.send(kGet));
  EXPECT_EQ(body_of(kept.read_reply()), "ok");
  ASSERT_TRUE(unread.send("GET /big HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(unread.fill(5000), 1);  // the 16 MiB reply is on its way
  ASSERT_TRUE(block1.send("GET /block HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(block2.send("GET /block HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(wait_for([] { return g_entered.load() == 2; }));

  pm::http_svc_t* svc = s->svc;
  s->svc = nullptr;
  auto stopped = std::async(std::launch::async, [svc] { pm::http_stop_svc(svc); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Stop has begun and is waiting for the handlers; the service still exists.
  EXPECT_TRUE(wait_for([svc] { return svc->stopping.load(); }));
  EXPECT_EQ(pm::http_get_cputime(svc), 0u);
  g_release = true;
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);

  for (RawClient* c : {&idle, &partial, &kept, &block1, &block2}) {
    EXPECT_TRUE(c->closed_by_peer());
    EXPECT_EQ(c->pending, "");
  }
  // The unread reply (16 MiB cannot fit in the socket buffers) was still
  // being written: its write was cancelled and the connection released too.
  EXPECT_EQ(pm::httpcon_created - pm::httpcon_deleted, con0);
  EXPECT_EQ(pm::httpreq_created - pm::httpreq_deleted, req0);
  EXPECT_EQ(pm::httpres_created - pm::httpres_deleted, res0);
}

// The numbers of the sockets the server closes go to the next descriptors of
// any thread, also ones made by calls the thread checker does not follow
// (timerfd_create, as the WebSocket library's event loop makes them): closing
// such a descriptor must not read as a race with the server's last use of the
// socket that had the number before. The checker sees those closes only when
// libuv itself is built with it (Debian's closes with a raw system call).
TEST(HttpService, SocketNumbersTheServerFreedServeOtherThreads) {
  TestServer s(handler, 1);
  ASSERT_EQ(s.error, nullptr);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      RawClient c(s.port4());
      ASSERT_TRUE(c.connected());
      ASSERT_TRUE(c.send(kGet));
      EXPECT_EQ(body_of(c.read_reply()), "ok");
    }
    ASSERT_TRUE(wait_for([&] { return s.svc->open_connections.load() == 0; }));
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) fds.push_back(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
    for (int fd : fds) {
      EXPECT_GE(fd, 0);
      if (fd >= 0) close(fd);
    }
  }
}

TEST(HttpService, CpuTimeSumsTheThreadsStatFiles) {
  // One thread's figure follows the kernel's own clock for it.
  timespec t0;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  timespec t;
  do {
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  } while ((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000 < 300);
  int64_t clock_ms = t.tv_sec * 1000 + t.tv_nsec / 1000000;
  int64_t stat_ms =
      static_cast<int64_t>(pm::http_thread_cputime(static_cast<int>(syscall(SYS_gettid))));
  EXPECT_NEAR(stat_ms, clock_ms, 50);
  EXPECT_EQ(pm::http_thread_cputime(0), 0u);  // a thread that has not recorded its id

  TestServer s(handler, 3);
  ASSERT_EQ(s.error, nullptr);
  EXPECT_LT(pm::http_get_cputime(s.svc), 1000u);
}
