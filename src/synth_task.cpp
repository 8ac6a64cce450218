#include "synth_task.h"

#include <chrono>
#include <exception>
#include <utility>

#include "auto_func_test.h"
#include "synth_conf.h"
#include "synth_log.h"
#include "tts_engine.h"

namespace {

constexpr std::chrono::milliseconds kPollInterval(50);

}  // namespace

SynthTask::SynthTask() : param_map(std::make_shared<ParamBase>()) {}

SynthTask::~SynthTask() {
  // A thread that was never joined would end the process when the member goes.
  if (running || worker.joinable()) stop();
}

void SynthTask::start(const std::string& body, SynthStatusCallback callback, void* context) {
  if (running || worker.joinable()) stop();
  running = true;
  try {
    worker = std::thread(&SynthTask::task_run, this, callback, context, body);
  } catch (const std::exception& e) {
    // Out of threads or memory: the SPEAK ends with an error instead of the
    // server.
    running = false;
    SYNTH_LOG(APT_PRIO_ERROR, "=> synth thread not started: %s,<%s>", e.what(),
              values()->get("Channel-Id").to_c_str());
    callback(context, TTS_STATUS_FAILED);
  }
}

void SynthTask::stop() {
  AUTO_FUNC_TEST("stop", this);
  {
    // Cleared under the wait's mutex, so a thread about to wait cannot miss it.
    std::lock_guard<std::mutex> lock(cv_mutex);
    running = false;
  }
  cv.notify_all();
  if (worker.joinable()) worker.join();
}

unsigned long SynthTask::apull(void* buffer, unsigned long size) {
  std::lock_guard<std::mutex> lock(engine_mutex);
  if (!engine) return 0;
  size_t n = engine->apull(buffer, size);
  pulled_bytes += n;
  return n;
}

void SynthTask::reset_value(std::shared_ptr<ParamBase>& params) {
  auto fresh = std::make_shared<ParamBase>();
  fresh->set(params->kv_map());
  std::lock_guard<std::mutex> lock(engine_mutex);
  param_map = std::move(fresh);
}

std::shared_ptr<ParamBase> SynthTask::values() {
  std::lock_guard<std::mutex> lock(engine_mutex);
  return param_map;
}

void SynthTask::task_run(SynthStatusCallback callback, void* context, std::string body) {
  AUTO_FUNC_TEST("task_run", this);
  pulled_bytes = 0;
  std::shared_ptr<ParamBase> params;
  {
    // The run keeps its own map: a later SPEAK replaces the task's.
    std::lock_guard<std::mutex> lock(engine_mutex);
    params = param_map;
  }
  std::string channel_id;
  std::unique_ptr<SynthConf> conf;
  std::shared_ptr<TTSEngine> session;
  std::string end_cmd;
  bool ended = false;  // the channel has been told that the SPEAK is over
  bool failed = false;
  try {
    channel_id = params->get("Channel-Id").to_string();
    if (!set_speak_content(params, std::move(body))) {
      ended = true;
      callback(context, TTS_STATUS_FAILED);
      return;
    }
    conf = std::make_unique<SynthConf>(params);
    end_cmd = conf->cmd_stop();
    session = TTSEngine::fetch(params);
    {
      std::lock_guard<std::mutex> lock(engine_mutex);
      engine = session;
    }
    session->start(conf->cmd_start());
    while (running) {
      // END is in: close the connection while the media thread drains the
      // buffer (later calls do nothing).
      if (session->status() & TTS_STATUS_END) session->destroy();
      if (!callback(context, static_cast<int>(session->status()))) {
        ended = true;
        break;
      }
      std::unique_lock<std::mutex> lock(cv_mutex);
      cv.wait_for(lock, kPollInterval, [this] { return !running; });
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
      callback(context, TTS_STATUS_FAILED);
    } catch (...) {
      // Reported once; nothing more can be done for this SPEAK.
    }
  }
  if (session) teardown(session, end_cmd, channel_id);
}

void SynthTask::teardown(std::shared_ptr<TTSEngine>& session, const std::string& end_cmd,
                         const std::string& channel_id) {
  SYNTH_LOG(APT_PRIO_INFO, "=> SEND AUDIO TOTAL:<%ld>,<%s>",
            static_cast<long>(pulled_bytes.load() / static_cast<uint64_t>(bit_rate())),
            channel_id.c_str());
  {
    // From here on the media thread finds no session and pulls nothing: the
    // close below (up to the transport's close time-out) never holds it up.
    std::lock_guard<std::mutex> lock(engine_mutex);
    engine.reset();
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
