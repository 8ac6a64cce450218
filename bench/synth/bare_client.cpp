// Bare WebSocket client of the media-path benchmark: the reference the
// plug-in's own share is measured against. It does what the plug-in's
// transport does per synthesis, without the plug-in: a caller thread per
// connection starts the connection on an io_service of its own, run by a
// network thread of its own (two threads per connection, as in the plug-in),
// waits for the handshake, sends START and takes the audio up to the END
// reply, then closes. All connections start at once (the caller threads are
// made first and released together), or, with OFFSETS (a file of one
// millisecond offset a line, one per connection), each at its offset from the
// release: the plug-in's channels receive their SPEAKs one after another, and
// the benchmark replays that spread here.
//
// Prints one line per connection: "<index> <ms> <open ms>", the times from the
// start of the connection to the first binary frame and to the open handler
// (the WebSocket handshake done) (or "<index> fail"); then one line
// "wall <ms>" from the release to the last connection's end. Exit status 1
// when a connection failed.
//
// Threads: main (makes and joins the others), one caller thread and one
// network thread per connection. Each Conn belongs to its caller thread.
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Client = websocketpp::client<websocketpp::config::asio_client>;
using Clock = std::chrono::steady_clock;

// Release of every caller thread at once.
struct StartGate {
  std::mutex mutex;  // guards open, at
  std::condition_variable cv;
  bool open = false;
  Clock::time_point at;

  Clock::time_point wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return open; });
    return at;
  }
  Clock::time_point release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
      at = Clock::now();
    }
    cv.notify_all();
    return at;
  }
};

enum class Phase { kConnecting, kOpen, kDone };

struct Conn {
  Client client;
  Client::connection_ptr con;
  std::thread io_thread;
  Clock::time_point t0;
  double first_ms = -1.0;  // network thread until kDone, then the caller's
  double open_ms = -1.0;   // network thread until kDone, then the caller's

  std::mutex mutex;  // guards phase, failed
  std::condition_variable cv;
  Phase phase = Phase::kConnecting;
  bool failed = false;

  void set(Phase now, bool fail) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (phase == Phase::kDone) return;  // the first end counts
      phase = now;
      failed = fail;
    }
    cv.notify_all();
  }
  void wait_past(Phase p) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return phase > p; });
  }
};

void run_one(Conn& c, const std::string& url, int index, double offset_ms, StartGate& gate) {
  c.client.clear_access_channels(websocketpp::log::alevel::all);
  c.client.clear_error_channels(websocketpp::log::elevel::all);
  c.client.set_open_handler([&c](websocketpp::connection_hdl) {
    c.open_ms = std::chrono::duration<double, std::milli>(Clock::now() - c.t0).count();
    c.set(Phase::kOpen, false);
  });
  c.client.set_fail_handler([&c](websocketpp::connection_hdl) { c.set(Phase::kDone, true); });
  c.client.set_close_handler([&c](websocketpp::connection_hdl) { c.set(Phase::kDone, false); });
  c.client.set_message_handler([&c](websocketpp::connection_hdl, Client::message_ptr msg) {
    if (msg->get_opcode() == websocketpp::frame::opcode::binary) {
      if (c.first_ms < 0)
        c.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - c.t0).count();
    } else if (msg->get_payload().find("\"END\"") != std::string::npos) {
      c.set(Phase::kDone, false);
    }
  });
  const Clock::time_point released = gate.wait();
  if (offset_ms > 0)
    std::this_thread::sleep_until(released + std::chrono::microseconds(
                                                  static_cast<long long>(offset_ms * 1000.0)));

  c.t0 = Clock::now();
  // The io_service is made inside the timed span, as the plug-in's transport
  // makes one per SPEAK: its descriptors (epoll, eventfd) are part of the
  // connection's cost, and in a young process so is the growth of the
  // descriptor table they need.
  c.client.init_asio();
  websocketpp::lib::error_code ec;
  c.con = c.client.get_connection(url, ec);
  if (ec) {
    c.set(Phase::kDone, true);
    return;
  }
  c.con->set_open_handshake_timeout(60000);
  c.client.connect(c.con);
  c.io_thread = std::thread([&c] {
    try {
      c.client.run();
    } catch (...) {
    }
    c.set(Phase::kDone, true);  // no effect once done
  });
  c.wait_past(Phase::kConnecting);
  bool open;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    open = c.phase == Phase::kOpen;
  }
  if (open) {
    const std::string start = "{\"command\": \"START\", \"config\": {\"voice\": \"bench\"}, "
                              "\"text\": \"utterance " + std::to_string(index) + "\"}";
    c.client.send(c.con->get_handle(), start, websocketpp::frame::opcode::text, ec);
    if (ec) c.set(Phase::kDone, true);
    c.wait_past(Phase::kOpen);  // END reply, close or failure
    c.client.close(c.con->get_handle(), websocketpp::close::status::normal, "", ec);
  }
  c.io_thread.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s URL CONNECTIONS [OFFSETS]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const int n = std::atoi(argv[2]);
  if (n < 1) return 2;
  std::vector<double> offsets(n, 0.0);
  if (argc == 4) {
    std::FILE* f = std::fopen(argv[3], "r");
    if (!f) {
      std::perror(argv[3]);
      return 2;
    }
    for (int i = 0; i < n && std::fscanf(f, "%lf", &offsets[i]) == 1; ++i) {
    }
    std::fclose(f);
  }

  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < n; ++i) conns.push_back(std::make_unique<Conn>());
  StartGate gate;
  std::vector<std::thread> callers;
  callers.reserve(n);
  for (int i = 0; i < n; ++i)
    callers.emplace_back(run_one, std::ref(*conns[i]), std::cref(url), i, offsets[i],
                         std::ref(gate));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all callers at the gate
  const auto t_start = gate.release();
  for (auto& t : callers) t.join();
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t_start).count();

  int failed = 0;
  for (int i = 0; i < n; ++i) {
    const Conn& c = *conns[i];
    if (c.failed || c.first_ms < 0) {
      std::printf("%d fail\n", i);
      ++failed;
    } else {
      std::printf("%d %.3f %.3f\n", i, c.first_ms, c.open_ms);
    }
  }
  std::printf("wall %.3f\n", wall);
  return failed ? 1 : 0;
}
