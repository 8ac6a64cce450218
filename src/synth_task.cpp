#include "synth_task.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "auto_func_test.h"
#include "synth_conf.h"
#include "synth_log.h"
#include "tts_engine.h"

namespace {

constexpr std::chrono::milliseconds kPollInterval(50);
// Stopped runs of one channel that may still wait for their peer (the
// closing handshake above all); a further stop cuts the oldest one short.
constexpr size_t kMaxClosingRuns = 2;
// Audio bytes per millisecond at 8000 Hz, 16-bit mono (SynthTask::bit_rate).
constexpr uint64_t kBytesPerMs = 16;

}  // namespace

// How many stopped runs of one channel have not finished yet. Shared by the
// channel's task and its runs, which may outlive the task.
struct ClosingRuns {
  std::mutex mutex;
  std::condition_variable changed;  // notified when a run stops or a stopped one ends
  size_t unfinished = 0;            // guarded by mutex
};

// One synthesis run. The task holds it while it is current, and while it is
// one of the channel's closing runs; its thread holds it to the end; stop
// hands the thread to the stopped runs.
struct SynthRun {
  SynthRun(void* task, std::shared_ptr<std::mutex> engine_mutex,
           std::shared_ptr<ClosingRuns> closing, std::shared_ptr<ParamBase> params,
           SynthStatusCallback callback, void* context)
      : task(task),
        engine_mutex(std::move(engine_mutex)),
        closing(std::move(closing)),
        params(std::move(params)),
        callback(callback),
        context(context) {}

  // Waits until the channel's stopped runs that have not ended are no more
  // than kMaxClosingRuns, so that this run takes no descriptor or thread
  // beside them; false when the run is stopped meanwhile. A stopped run that
  // stop has cut short ends without waiting for its peer; one that reads the
  // service's address or requests a token may take up to 5 s.
  bool wait_turn() {
    std::unique_lock<std::mutex> lock(closing->mutex);
    closing->changed.wait(
        lock, [this] { return !running || closing->unfinished <= kMaxClosingRuns; });
    took_turn = running;
    return took_turn;
  }

  // Reports status to the channel unless the run has been stopped; false
  // ends the polling.
  bool report(int status) {
    std::lock_guard<std::mutex> lock(report_mutex);
    if (!reporting) return false;
    return callback(context, status);
  }

  // Stop: ends the polling and the reports (waiting for a report in progress),
  // and gives up the text fetch and the connection attempt. A run that has
  // taken its turn counts from here on among the channel's stopped runs until
  // it ends; true then. One that has not holds nothing and ends at once.
  bool end() {
    {
      // Cleared under the wait's mutex, so a thread about to wait cannot miss it.
      std::lock_guard<std::mutex> lock(cv_mutex);
      running = false;
    }
    cv.notify_all();
    bool counted;
    {
      // Under the count's mutex too: a run waiting for its turn sees it.
      std::lock_guard<std::mutex> lock(closing->mutex);
      if (took_turn && !ended && !stopped) {
        stopped = true;
        ++closing->unfinished;
      }
      counted = stopped;
    }
    closing->changed.notify_all();
    {
      std::lock_guard<std::mutex> lock(report_mutex);
      reporting = false;
    }
    std::shared_ptr<TTSEngine> connecting;
    {
      std::lock_guard<std::mutex> lock(*engine_mutex);
      connecting = session;
    }
    if (connecting) connecting->cancel();
    return counted;
  }

  // A later stop of the channel: the stopped run's teardown drops its
  // connection once END is out, without waiting for the service's answer to
  // the close. Any state; a run without a session is not held up by a peer
  // (end gave up its fetch and connection attempt).
  void cut_short() {
    std::shared_ptr<TTSEngine> closing_session;
    {
      std::lock_guard<std::mutex> lock(cut_mutex);
      cut = true;
      closing_session = live;
    }
    if (closing_session) closing_session->cut();
  }

  // The session from its creation to the end of its teardown, within reach
  // of cut_short; null clears it.
  void set_live(const std::shared_ptr<TTSEngine>& session) {
    bool cut_now;
    {
      std::lock_guard<std::mutex> lock(cut_mutex);
      live = session;
      cut_now = cut && session;
    }
    if (cut_now) session->cut();
  }

  // The thread's last step: a stopped run no longer counts among the
  // channel's stopped runs.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(closing->mutex);
      ended = true;
      if (stopped) --closing->unfinished;
    }
    closing->changed.notify_all();
    finished = true;
  }

  void* const task;  // for the log lines only: the task may be gone
  const std::shared_ptr<std::mutex> engine_mutex;
  const std::shared_ptr<ClosingRuns> closing;  // the channel's count
  const std::shared_ptr<ParamBase> params;  // the run's own map, taken by start
  const SynthStatusCallback callback;
  void* const context;

  std::mutex cv_mutex;          // the 50 ms wait
  std::condition_variable cv;   // notified by end
  std::atomic<bool> running{true};  // cleared by end (under cv_mutex)
  std::mutex report_mutex;
  bool reporting = true;  // guarded by report_mutex; cleared by end
  std::shared_ptr<TTSEngine> session;  // guarded by *engine_mutex
  std::atomic<uint64_t> pulled_bytes{0};
  bool took_turn = false;  // guarded by closing->mutex; set by wait_turn
  bool stopped = false;  // guarded by closing->mutex; counted among the stopped runs
  bool ended = false;    // guarded by closing->mutex; set by finish
  std::mutex cut_mutex;
  bool cut = false;                   // guarded by cut_mutex; set by cut_short
  std::shared_ptr<TTSEngine> live;    // guarded by cut_mutex; see set_live
  std::atomic<bool> finished{false};  // the thread is about to end
};

namespace {

// Stopped runs whose threads finish their teardown on their own. A finished
// one is joined by the next adopt; wait_all joins the rest. One per process,
// made at the first stop, so that it goes at unload before the library's pool,
// the HTTP client and the configuration that the runs use.
class StoppedRuns {
 public:
  static StoppedRuns& instance() {
    static StoppedRuns runs;
    return runs;
  }

  ~StoppedRuns() { wait_all(); }

  // Takes the thread of a stopped run (engine task or server thread).
  void adopt(std::shared_ptr<SynthRun> run, std::thread thread) {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto it = entries.begin(); it != entries.end();) {
        if (it->run->finished) {
          done.push_back(std::move(it->thread));
          it = entries.erase(it);
        } else {
          ++it;
        }
      }
      entries.push_back({std::move(run), std::move(thread)});
    }
    // Each has passed its last step: the joins are short.
    for (std::thread& t : done) t.join();
  }

  void wait_all() {
    for (;;) {
      std::vector<Entry> all;
      {
        std::lock_guard<std::mutex> lock(mutex);
        all.swap(entries);
      }
      if (all.empty()) return;
      for (Entry& entry : all) entry.thread.join();
    }
  }

 private:
  struct Entry {
    std::shared_ptr<SynthRun> run;
    std::thread thread;
  };

  StoppedRuns() = default;

  std::mutex mutex;
  std::vector<Entry> entries;  // guarded by mutex
};

}  // namespace

SynthTask::SynthTask()
    : engine_mutex(std::make_shared<std::mutex>()),
      closing_count(std::make_shared<ClosingRuns>()),
      param_map(std::make_shared<ParamBase>()) {}

SynthTask::~SynthTask() {
  // A thread that was never joined would end the process when the member goes.
  if (running || worker.joinable()) stop();
}

void SynthTask::start(const std::string& body, SynthStatusCallback callback, void* context) {
  if (running || worker.joinable()) stop();
  auto run =
      std::make_shared<SynthRun>(this, engine_mutex, closing_count, values(), callback, context);
  {
    std::lock_guard<std::mutex> lock(*engine_mutex);
    current = run;
  }
  running = true;
  try {
    worker = std::thread(&SynthTask::task_run, run, body);
  } catch (const std::exception& e) {
    // Out of threads or memory: the SPEAK ends with an error instead of the
    // server.
    running = false;
    {
      std::lock_guard<std::mutex> lock(*engine_mutex);
      current.reset();
    }
    SYNTH_LOG(APT_PRIO_ERROR, "=> synth thread not started: %s,<%s>", e.what(),
              run->params->get("Channel-Id").to_c_str());
    callback(context, TTS_STATUS_FAILED);
  }
}

void SynthTask::stop() {
  AUTO_FUNC_TEST("stop", this);
  std::shared_ptr<SynthRun> run;
  {
    // From here on apull finds no run: the media thread pulls nothing more
    // from this one.
    std::lock_guard<std::mutex> lock(*engine_mutex);
    run = std::move(current);
  }
  running = false;
  if (run) {
    const bool counted = run->end();
    // The channel's closing runs: those that have ended go; beyond the newest
    // few, each is cut short, so that it ends without waiting for its peer.
    // A run stopped before its turn is not one of them.
    closing.erase(
        std::remove_if(closing.begin(), closing.end(),
                       [](const std::shared_ptr<SynthRun>& r) { return r->finished.load(); }),
        closing.end());
    if (counted && !run->finished) closing.push_back(run);
    while (closing.size() > kMaxClosingRuns) {
      closing.front()->cut_short();
      closing.pop_front();
    }
  }
  if (worker.joinable()) StoppedRuns::instance().adopt(std::move(run), std::move(worker));
}

void SynthTask::wait_stopped_runs() { StoppedRuns::instance().wait_all(); }

unsigned long SynthTask::apull(void* buffer, unsigned long size,
                               std::atomic<apr_time_t>* first_audio) {
  std::lock_guard<std::mutex> lock(*engine_mutex);
  if (!current || !current->session) return 0;
  size_t n = current->session->apull(buffer, size);
  current->pulled_bytes += n;
  if (n > 0 && first_audio && first_audio->load() == 0) first_audio->store(apr_time_now());
  return n;
}

void SynthTask::reset_value(std::shared_ptr<ParamBase>& params) {
  auto fresh = std::make_shared<ParamBase>();
  fresh->set(params->kv_map());
  std::lock_guard<std::mutex> lock(*engine_mutex);
  param_map = std::move(fresh);
}

std::shared_ptr<ParamBase> SynthTask::values() {
  std::lock_guard<std::mutex> lock(*engine_mutex);
  return param_map;
}

void SynthTask::task_run(const std::shared_ptr<SynthRun>& run, std::string body) {
  {
    AUTO_FUNC_TEST("task_run", run->task);
    const std::shared_ptr<ParamBase>& params = run->params;
    std::string channel_id;
    std::unique_ptr<SynthConf> conf;
    std::shared_ptr<TTSEngine> session;
    std::string end_cmd;
    bool ended = false;  // the channel has been told that the SPEAK is over
    bool failed = false;
    try {
      channel_id = params->get("Channel-Id").to_string();
      if (!run->wait_turn()) {
        // Stopped before it began: nothing to tell, nothing to tear down.
      } else if (!set_speak_content(params, std::move(body), &run->running)) {
        ended = true;
        run->report(TTS_STATUS_FAILED);
      } else {
        conf = std::make_unique<SynthConf>(params);
        end_cmd = conf->cmd_stop();
        session = std::make_shared<TTSEngine>();
        session->set_vals(params);
        {
          // Reachable from here on: by stop, which gives up the connection
          // attempt, and by apull.
          std::lock_guard<std::mutex> lock(*run->engine_mutex);
          run->session = session;
        }
        run->set_live(session);
        // A stop before this point finds no session to cancel: it is seen here.
        if (run->running && session->create()) session->set_busy();
        if (run->running) session->start(conf->cmd_start());
        bool closing = false;
        while (run->running) {
          // END is in: start closing the connection while the media thread
          // drains the buffer; the close goes on without holding up the polling.
          if (!closing && (session->status() & TTS_STATUS_END)) {
            closing = true;
            session->begin_close();
          }
          if (!run->report(static_cast<int>(session->status()))) {
            ended = true;
            break;
          }
          std::unique_lock<std::mutex> lock(run->cv_mutex);
          run->cv.wait_for(lock, kPollInterval, [&run] { return !run->running; });
        }
      }
    } catch (const std::exception& e) {
      failed = true;
      SYNTH_LOG(APT_PRIO_ERROR, "=> synth task failed: %s,<%s>", e.what(), channel_id.c_str());
    } catch (...) {
      failed = true;
      SYNTH_LOG(APT_PRIO_ERROR, "=> synth task failed,<%s>", channel_id.c_str());
    }
    if (failed && !ended) {
      try {
        run->report(TTS_STATUS_FAILED);
      } catch (...) {
        // Reported once; nothing more can be done for this SPEAK.
      }
    }
    if (session) {
      teardown(*run, session, end_cmd, channel_id);
      run->set_live(nullptr);
    }
  }
  // Last: the stopped runs join a finished thread without waiting long.
  run->finish();
}

void SynthTask::teardown(SynthRun& run, std::shared_ptr<TTSEngine>& session,
                         const std::string& end_cmd, const std::string& channel_id) {
  SYNTH_LOG(APT_PRIO_INFO, "=> SEND AUDIO TOTAL:<%ld>,<%s>",
            static_cast<long>(run.pulled_bytes.load() / kBytesPerMs), channel_id.c_str());
  {
    // From here on the media thread finds no session and pulls nothing: the
    // close below (up to the transport's close time-out) never holds it up.
    std::lock_guard<std::mutex> lock(*run.engine_mutex);
    run.session.reset();
  }
  try {
    session->stop(end_cmd);
    session->destroy();
  } catch (const std::exception& e) {
    SYNTH_LOG(APT_PRIO_ERROR, "=> synth task teardown failed: %s,<%s>", e.what(),
              channel_id.c_str());
  } catch (...) {
    SYNTH_LOG(APT_PRIO_ERROR, "=> synth task teardown failed,<%s>", channel_id.c_str());
  }
  session.reset();
}
