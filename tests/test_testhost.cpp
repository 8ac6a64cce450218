// The test host and the server stand-in, which the plug-in's tests rely on to
// behave like the server: the media buffer, the failure switches, request
// building, the order and threads of the stream calls, message delivery on the
// host's own thread, teardown, and the measurement of the media path. Most
// cases drive the fake plug-in (tests/fake_plugin), which logs how it is
// driven; teardown and load run the real plug-in.
#include <gtest/gtest.h>
#include <mpf_buffer.h>
#include <standin_host.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host_tree.h"

namespace {

using nlohmann::json;

const char kConfig[] = "[server]\nmode = \"off\"\n";
const char kFakePlugin[] = NEMRA_FAKE_PLUGIN;

std::string lines_of(const std::vector<json>& steps) {
  std::string text;
  for (const json& step : steps) text += step.dump() + "\n";
  return text;
}

// Index of the first output line matching pattern after from; -1 when none.
long index_of(const HostRun& run, const json& pattern, long from = -1) {
  for (size_t i = static_cast<size_t>(from + 1); i < run.lines.size(); ++i) {
    bool ok = true;
    for (auto it = pattern.begin(); it != pattern.end() && ok; ++it)
      ok = run.lines[i].contains(it.key()) && run.lines[i][it.key()] == it.value();
    if (ok) return static_cast<long>(i);
  }
  return -1;
}

// Index of the first log line containing text; -1 when none.
long log_index(const HostRun& run, const std::string& text) {
  auto all = run.log_lines("FAKE");
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].find(text) != std::string::npos) return static_cast<long>(i);
  return -1;
}

std::string fake_errors(const HostRun& run) {
  std::string text;
  for (const auto& line : run.log_lines("FAKE ERROR")) text += line + "\n";
  return text;
}

// ---- the stand-in media buffer ----

struct BufferStep {
  const char* what;
  apr_size_t audio;      // bytes written before the read
  bool marker;           // end marker written after the audio
  apr_size_t filled;     // audio bytes the read gives
  int type;              // frame type after the read
  apr_size_t left;       // mpf_buffer_get_size after the read
  uint64_t underrun;     // zero bytes counted as underrun by this read
};

// Reads 160-byte frames: audio from the head of the queue, zeros for what is
// missing, the audio and event flags; zeros count as underrun only between the
// first audio and the end marker, and only while counting is on.
TEST(StandinMediaBuffer, FramesFromTheQueueAndUnderruns) {
  apr_initialize();
  apr_pool_t* pool = nullptr;
  ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
  const BufferStep steps[] = {
      {"nothing yet", 0, false, 0, MEDIA_FRAME_TYPE_NONE, 0, 0},
      {"part of a frame", 100, false, 100, MEDIA_FRAME_TYPE_AUDIO, 0, 60},
      {"nothing queued", 0, false, 0, MEDIA_FRAME_TYPE_NONE, 0, 160},
      {"over two frames", 250, false, 160, MEDIA_FRAME_TYPE_AUDIO, 90, 0},
      {"rest, then the marker", 0, true, 90, MEDIA_FRAME_TYPE_AUDIO | MEDIA_FRAME_TYPE_EVENT, 0, 0},
      {"after the marker", 0, false, 0, MEDIA_FRAME_TYPE_NONE, 0, 0},
  };
  for (bool counting : {false, true}) {
    standin_media_underrun_count_set(counting ? TRUE : FALSE);
    mpf_buffer_t* buffer = mpf_buffer_create(pool);
    unsigned char next = 1;  // audio bytes are numbered to check their order
    unsigned char expect_next = 1;
    for (const BufferStep& step : steps) {
      SCOPED_TRACE(std::string(step.what) + (counting ? " (counting)" : ""));
      std::vector<unsigned char> audio(step.audio);
      for (auto& b : audio) b = next++;
      if (step.audio) {
        ASSERT_TRUE(mpf_buffer_audio_write(buffer, audio.data(), audio.size()));
      }
      if (step.marker) {
        ASSERT_TRUE(mpf_buffer_event_write(buffer, MEDIA_FRAME_TYPE_EVENT));
      }
      apr_uint64_t frames_before, bytes_before, frames_after, bytes_after;
      standin_media_underruns_get(&frames_before, &bytes_before);
      unsigned char data[160];
      std::memset(data, 0x55, sizeof(data));
      mpf_frame_t frame{};
      frame.codec_frame.buffer = data;
      frame.codec_frame.size = sizeof(data);
      EXPECT_EQ(mpf_buffer_frame_read(buffer, &frame), step.filled ? TRUE : FALSE);
      EXPECT_EQ(frame.type, step.type);
      for (apr_size_t i = 0; i < step.filled; ++i) ASSERT_EQ(data[i], expect_next++) << i;
      for (apr_size_t i = step.filled; i < sizeof(data); ++i) ASSERT_EQ(data[i], 0) << i;
      EXPECT_EQ(mpf_buffer_get_size(buffer), step.left);
      standin_media_underruns_get(&frames_after, &bytes_after);
      const uint64_t expected = counting ? step.underrun : 0;
      EXPECT_EQ(bytes_after - bytes_before, expected);
      EXPECT_EQ(frames_after - frames_before, expected ? 1u : 0u);
    }
    mpf_buffer_destroy(buffer);
  }
  standin_media_underrun_count_set(FALSE);
  apr_pool_destroy(pool);
  apr_terminate();
}

// ---- request building and the server's failure switches ----

struct RequestCase {
  const char* what;
  json step;               // the request step (channel and id are added)
  const char* logged;      // expected "fields:... length_field=.. length=.." text
};

TEST(TestHost, RequestHeadersAndContentLength) {
  const RequestCase cases[] = {
      {"fields without value",
       {{"method", "SET-PARAMS"}, {"headers", json::parse(R"([["Voice-Name"],["Kill-On-Barge-In",null],["Voice-Gender",""]])")}},
       "fields: Voice-Name=none Kill-On-Barge-In=none Voice-Gender=[] length_field=0 length=0 body=[]"},
      {"length from the body, after the fields",
       {{"method", "SPEAK"}, {"headers", json::parse(R"([["Content-Type","text/plain"]])")}, {"body", "héllo"}},
       "fields: Content-Type=[text/plain] Content-Length=[6] length_field=1 length=6 body=[héllo]"},
      {"length given by the scenario",
       {{"method", "SPEAK"}, {"headers", json::parse(R"([["Content-Length","99"]])")}, {"body", "hello"}},
       "fields: Content-Length=[99] length_field=1 length=99 body=[hello]"},
      {"length left out",
       {{"method", "SPEAK"}, {"content_length", false}, {"body", "hello"}},
       "fields: length_field=0 length=0 body=[hello]"},
      {"no body, no length",
       {{"method", "SPEAK"}},
       "fields: length_field=0 length=0 body=[]"},
  };
  std::vector<json> steps = {{{"op", "open"}, {"channel", "a"}}};
  int id = 0;
  for (const RequestCase& c : cases) {
    json step = c.step;
    step["op"] = "request";
    step["channel"] = "a";
    step["id"] = ++id;
    steps.push_back(step);
  }
  HostTree tree("srvhost", kFakePlugin);
  HostRun run = tree.run(lines_of(steps));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  auto requests = run.log_lines("FAKE request");
  ASSERT_EQ(requests.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_NE(requests[i].find(cases[i].logged), std::string::npos) << requests[i];
  }
}

struct SwitchCase {
  const char* option;
  const char* logged;            // expected in the plug-in's log ("" none)
  size_t responses, events;      // delivered to the host
  size_t refused;                // "send-refused" lines
  bool cause;                    // the event carries Completion-Cause
};

// Each switch provokes one failure of the server's operations that the
// plug-in must handle; the other operations go on working.
TEST(TestHost, FailureSwitches) {
  const SwitchCase cases[] = {
      {"", "FAKE event sent=1", 1, 1, 0, true},
      {"--fail-event-create", "FAKE event none", 1, 0, 0, false},
      {"--fail-resource-header", "FAKE resource header none", 1, 1, 0, false},
      {"--fail-message-send", "FAKE event sent=0", 0, 0, 2, false},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.option);
    HostTree tree("srvhost", kFakePlugin);
    std::vector<std::string> args;
    if (*c.option) args.push_back(c.option);
    HostRun run = tree.run(R"({"op":"open","channel":"a"}
{"op":"request","channel":"a","method":"SPEAK","id":7,"body":"hello"}
{"op":"close","channel":"a"}
)",
                           args);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.log_lines(c.logged).size(), 1u) << run.log;
    EXPECT_EQ(run.match({{"kind", "response"}, {"request_id", 7}}).size(), c.responses);
    auto events = run.match({{"kind", "event"}, {"method", "SPEAK-COMPLETE"}, {"request_id", 7}});
    ASSERT_EQ(events.size(), c.events);
    if (c.events) {
      EXPECT_EQ(events[0].contains("completion_cause"), c.cause) << events[0];
    }
    EXPECT_EQ(run.match({{"kind", "send-refused"}, {"request_id", 7}}).size(), c.refused);
    if (c.refused) {
      EXPECT_EQ(run.match({{"kind", "send-refused"}, {"message", "event"}, {"method", "SPEAK-COMPLETE"}})
                    .size(),
                1u);
    }
  }
}

// ---- streams: opened after the open answer, read on the media thread only,
// closed before the channel is, at the session's sample rate ----

TEST(TestHost, StreamCallsFollowTheChannel) {
  struct Rate {
    const char* option;
    const char* open;
    const char* frame;
  } rates[] = {{"8000", "rate=8000", "bytes=160"}, {"16000", "rate=16000", "bytes=320"}};
  for (const Rate& rate : rates) {
    SCOPED_TRACE(rate.option);
    HostTree tree("srvhost", kFakePlugin);
    // a: closed, then destroyed; b: destroyed while open; c: left for
    // unload. Each has been read (its SPEAK completes from a read) first.
    HostRun run = tree.run(R"({"op":"open","channel":"a"}
{"op":"open","channel":"b"}
{"op":"open","channel":"c"}
{"op":"request","channel":"a","method":"SPEAK","id":1,"body":"x","headers":[["X-Complete-On-Read","1"]]}
{"op":"request","channel":"b","method":"SPEAK","id":2,"body":"x","headers":[["X-Complete-On-Read","1"]]}
{"op":"request","channel":"c","method":"SPEAK","id":3,"body":"x","headers":[["X-Complete-On-Read","1"]]}
{"op":"expect","match":{"kind":"event","request_id":1}}
{"op":"expect","match":{"kind":"event","request_id":2}}
{"op":"expect","match":{"kind":"event","request_id":3}}
{"op":"close","channel":"a"}
{"op":"wait","ms":30}
{"op":"destroy","channel":"a"}
{"op":"destroy","channel":"b"}
)",
                           {"--sample-rate", rate.option});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(fake_errors(run), "");
    EXPECT_EQ(run.log_lines(std::string("FAKE open_rx")).size(), 3u);
    EXPECT_EQ(run.log_lines(std::string("codec=LPCM ") + rate.open).size(), 3u) << run.log;
    EXPECT_EQ(run.log_lines(rate.frame).size(), 3u) << run.log;
    EXPECT_EQ(run.log_lines("FAKE close_rx").size(), 3u);
    EXPECT_EQ(run.log_lines("FAKE stream destroy").size(), 3u);
    EXPECT_EQ(run.match({{"kind", "channel-close"}}).size(), 3u);
    for (const char* id : {"00000001@speechsynth", "00000002@speechsynth", "00000003@speechsynth"}) {
      SCOPED_TRACE(id);
      const std::string tag = std::string("<") + id + ">";
      const long answered = log_index(run, "FAKE open answered " + tag);
      const long open_rx = log_index(run, "FAKE open_rx " + tag);
      const long close_rx = log_index(run, "FAKE close_rx " + tag);
      const long close = log_index(run, "FAKE channel close " + tag);
      const long destroy = log_index(run, "FAKE channel destroy " + tag);
      const long stream_destroy = log_index(run, "FAKE stream destroy " + tag);
      EXPECT_GE(answered, 0);
      EXPECT_GT(open_rx, answered);
      EXPECT_GT(close_rx, open_rx);
      EXPECT_GT(close, close_rx);
      EXPECT_GT(destroy, close);
      EXPECT_GT(stream_destroy, destroy);
    }
  }
}

TEST(TestHost, RejectsOtherSampleRates) {
  HostTree tree("srvhost", kFakePlugin);
  HostRun run = tree.run("", {"--sample-rate", "44100"});
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_NE(run.err.find("--sample-rate 8000|16000"), std::string::npos) << run.err;
}

// Scenario mistakes: a step naming a channel that was never opened prints an
// error line and fails (status 3, the later steps still run); an op the host
// does not know is a bad scenario (status 2, nothing after it runs).
struct ScenarioMistake {
  const char* what;
  const char* step;
  int exit_status;
  json error;  // members of the expected error line
};

TEST(TestHost, ScenarioMistakesAreReported) {
  const ScenarioMistake cases[] = {
      {"request on an unknown channel", R"({"op":"request","channel":"b","method":"STOP","id":7})", 3,
       {{"kind", "error"}, {"channel", "b"}, {"what", "no such channel"}}},
      {"close of an unknown channel", R"({"op":"close","channel":"b"})", 3,
       {{"kind", "error"}, {"channel", "b"}, {"what", "no such channel"}}},
      {"destroy of an unknown channel", R"({"op":"destroy","channel":"b"})", 3,
       {{"kind", "error"}, {"channel", "b"}, {"what", "no such channel"}}},
      {"unknown op", R"({"op":"speak","channel":"a"})", 2,
       {{"kind", "error"}, {"what", "scenario: unknown op speak"}}},
  };
  for (const ScenarioMistake& c : cases) {
    SCOPED_TRACE(c.what);
    HostTree tree("srvhost", kFakePlugin);
    HostRun run = tree.run(std::string(R"({"op":"open","channel":"a"})") + "\n" + c.step + "\n" +
                           R"({"op":"request","channel":"a","method":"STOP","id":1})" + "\n");
    EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
    EXPECT_EQ(run.match(c.error).size(), 1u);
    EXPECT_TRUE(run.match({{"kind", "post"}, {"request_id", 7}}).empty());
    // A failed step does not end the scenario; a bad one does.
    EXPECT_EQ(run.match({{"kind", "post"}, {"channel", "a"}, {"request_id", 1}}).size(),
              c.exit_status == 3 ? 1u : 0u);
  }
}

// ---- delivery on the host's own thread ----

// The plug-in's send only queues the message: while the server thread is
// held nothing is printed, and the held messages follow in their order once
// it resumes.
TEST(TestHost, MessagesAreHandledOnTheServerThread) {
  HostTree tree;
  tree.write_config(kConfig);
  HostRun run = tree.run(R"({"op":"open","channel":"a"}
{"op":"deliver","on":false}
{"op":"request","channel":"a","method":"PAUSE","id":1}
{"op":"request","channel":"a","method":"RESUME","id":2}
{"op":"wait","ms":200}
{"op":"deliver","on":true}
{"op":"expect","match":{"kind":"response","request_id":2}}
)");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const long resumed = index_of(run, {{"kind", "deliver"}, {"on", true}});
  const long first = index_of(run, {{"kind", "response"}, {"request_id", 1}});
  const long second = index_of(run, {{"kind", "response"}, {"request_id", 2}});
  ASSERT_GE(resumed, 0);
  EXPECT_GT(first, resumed);
  EXPECT_GT(second, first);
}

// A read that blocks in the plug-in holds no lock of the host: the scenario
// thread still finds channels, posts requests and opens channels meanwhile.
TEST(TestHost, BlockedReadStallsNoLookup) {
  HostTree tree("srvhost", kFakePlugin);
  HostRun run = tree.run(R"({"op":"open","channel":"a"}
{"op":"open","channel":"b"}
{"op":"request","channel":"a","method":"SET-PARAMS","id":1,"headers":[["X-Block-Read","1"]]}
{"op":"wait","ms":50}
{"op":"open","channel":"c"}
{"op":"request","channel":"b","method":"SET-PARAMS","id":2}
{"op":"expect","match":{"kind":"response","request_id":2}}
)");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(fake_errors(run), "");
  EXPECT_EQ(run.log_lines("FAKE read unblocked").size(), 1u);
}

// ---- measurement ----

TEST(TestHost, MeasurementIsOffByDefault) {
  HostTree tree("srvhost", kFakePlugin);
  HostRun run = tree.run(R"({"op":"open","channel":"a"}
{"op":"wait","ms":30}
)");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(run.match({{"kind", "measure"}}).empty());
}

// a reads slowly (15 ms a frame), so ticks start late, and its buffer runs
// dry once between its first audio and its end marker; b's close is answered
// by a read of a, so that read falls in b's teardown.
TEST(TestHost, MeasurementOfReadsTicksAndUnderruns) {
  for (const char* rate : {"8000", "16000"}) {
    SCOPED_TRACE(rate);
    HostTree tree("srvhost", kFakePlugin);
    HostRun run = tree.run(R"({"op":"open","channel":"a"}
{"op":"open","channel":"b"}
{"op":"request","channel":"a","method":"SET-PARAMS","id":1,"headers":[["X-Underrun","1"],["X-Slow-Read","15"]]}
{"op":"request","channel":"b","method":"SET-PARAMS","id":2,"headers":[["X-Defer-Close","1"]]}
{"op":"wait","ms":100}
{"op":"destroy","channel":"b"}
{"op":"destroy","channel":"a"}
)",
                           {"--measure", "--sample-rate", rate});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(fake_errors(run), "");
    EXPECT_EQ(run.log_lines("FAKE close answered <00000002@speechsynth> by a read").size(), 1u);
    auto measures = run.match({{"kind", "measure"}});
    ASSERT_EQ(measures.size(), 1u);
    const json& m = measures[0];
    SCOPED_TRACE(m.dump());
    const int frame = std::string(rate) == "8000" ? 160 : 320;
    EXPECT_EQ(m["sample_rate"], std::stoi(rate));
    EXPECT_EQ(m["frame_bytes"], frame);
    EXPECT_EQ(m["max_channels"], 2);
    // Every read the plug-in saw, and only those, was timed.
    uint64_t reads = 0;
    for (const auto& line : run.log_lines("FAKE close_rx"))
      reads += std::stoull(line.substr(line.find("reads=") + 6));
    const json& r = m["read_frame"];
    EXPECT_EQ(r["calls"], reads);
    EXPECT_GE(r["max_us"].get<double>(), 15000.0);
    EXPECT_GE(r["max_during_teardown_us"].get<double>(), 15000.0);
    EXPECT_GE(r["calls_during_teardown"].get<uint64_t>(), 1u);
    EXPECT_LE(r["median_us"].get<double>(), r["p99_us"].get<double>());
    EXPECT_LE(r["p99_us"].get<double>(), r["max_us"].get<double>());
    EXPECT_GE(m["ticks"]["late"].get<uint64_t>(), 1u);
    EXPECT_GE(m["ticks"]["worst_late_ms"].get<double>(), 5.0);
    EXPECT_EQ(m["underrun"], json({{"frames", 1}, {"bytes", frame - 100}}));
  }
}

// ---- teardown ----

// The server closes a channel and waits for the close answer before it
// destroys it, also when the engine's task still holds thousands of requests
// of that channel; under AddressSanitizer a request or channel pool freed
// too early ends the run.
TEST(TestHost, TeardownClosesAndWaitsForTheEngineTask) {
  for (const char* teardown : {"destroy", "stop", "unload"}) {
    for (int queued : {0, 1500}) {
      SCOPED_TRACE(std::string(teardown) + ", " + std::to_string(queued) + " requests a channel");
      std::vector<json> steps;
      for (const char* name : {"a", "b"})
        steps.push_back({{"op", "open"}, {"channel", name}, {"wait", queued == 0}});
      for (int i = 0; i < queued; ++i)
        for (const char* name : {"a", "b"})
          steps.push_back({{"op", "request"},
                           {"channel", name},
                           {"method", i % 2 ? "RESUME" : "PAUSE"},
                           {"id", i}});
      if (queued) steps.push_back({{"op", "engine-open"}});
      if (std::string(teardown) == "destroy") {
        steps.push_back({{"op", "destroy"}, {"channel", "a"}});
        steps.push_back({{"op", "destroy"}, {"channel", "b"}});
      } else {
        steps.push_back({{"op", teardown}});
      }
      HostTree tree;
      tree.write_config(kConfig);
      std::vector<std::string> args;
      if (queued) args.push_back("--defer-engine-open");
      HostRun run = tree.run(lines_of(steps), args);
      ASSERT_EQ(run.exit_status, 0) << run.err;
      EXPECT_EQ(run.err.find("AddressSanitizer"), std::string::npos) << run.err;
      for (const char* name : {"a", "b"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run.match({{"kind", "response"}, {"channel", name}}).size(),
                  static_cast<size_t>(queued));
        const long close = index_of(run, {{"kind", "channel-close"}, {"channel", name}});
        const long destroy = index_of(run, {{"kind", "channel-destroy"}, {"channel", name}});
        ASSERT_GE(close, 0);
        EXPECT_GT(destroy, close);
        EXPECT_EQ(index_of(run, {{"kind", "response"}, {"channel", name}}, close), -1);
        EXPECT_LT(destroy, index_of(run, {{"kind", "engine-close"}}));
      }
    }
  }
}

// A channel whose close is never answered stays until the engine's task has
// ended; a closed channel takes no more requests.
TEST(TestHost, UnansweredCloseDefersTheDestroy) {
  HostTree tree("srvhost", kFakePlugin);
  HostRun run = tree.run(R"({"op":"open","channel":"a"}
{"op":"open","channel":"b"}
{"op":"request","channel":"b","method":"SET-PARAMS","id":1,"headers":[["X-Defer-Close","1"]]}
{"op":"destroy","channel":"b","timeout_ms":200}
{"op":"close","channel":"a"}
{"op":"request","channel":"a","method":"SET-PARAMS","id":2}
)",
                         {"--no-media"});
  EXPECT_EQ(run.exit_status, 3) << run.err;
  EXPECT_EQ(fake_errors(run), "");
  EXPECT_EQ(run.match({{"kind", "timeout"}, {"channel", "b"}, {"what", "channel-close"}}).size(), 1u);
  EXPECT_EQ(run.match({{"kind", "error"}, {"channel", "b"}}).size(), 1u);
  EXPECT_EQ(run.match({{"kind", "error"}, {"channel", "a"}, {"what", "channel not open"}}).size(), 1u);
  EXPECT_TRUE(run.match({{"kind", "post"}, {"request_id", 2}}).empty());
  const long engine_close = index_of(run, {{"kind", "engine-close"}});
  ASSERT_GE(engine_close, 0);
  EXPECT_GT(index_of(run, {{"kind", "channel-destroy"}, {"channel", "b"}}), engine_close);
  EXPECT_LT(index_of(run, {{"kind", "channel-destroy"}, {"channel", "a"}}), engine_close);
}

// Many channels through one media thread: SPEAK, STOP and destroy on 400
// channels, measured.
TEST(TestHost, FourHundredChannelsSpeakStopDestroy) {
  constexpr int kChannels = 400;
  std::vector<json> steps;
  for (int i = 0; i < kChannels; ++i)
    steps.push_back({{"op", "open"}, {"channel", "c" + std::to_string(i)}});
  for (int i = 0; i < kChannels; ++i) {
    const std::string name = "c" + std::to_string(i);
    steps.push_back({{"op", "request"},
                     {"channel", name},
                     {"method", "SPEAK"},
                     {"id", 2 * i + 1},
                     {"headers", json::parse(R"([["Content-Type","text/plain"]])")},
                     {"body", "hello " + name}});
    steps.push_back({{"op", "request"}, {"channel", name}, {"method", "STOP"}, {"id", 2 * i + 2}});
  }
  steps.push_back({{"op", "wait"}, {"ms", 50}});
  // The first close waits for the engine task's queue of 800 requests: on a
  // loaded machine under a sanitizer that can take longer than the default 5 s.
  for (int i = 0; i < kChannels; ++i)
    steps.push_back({{"op", "destroy"}, {"channel", "c" + std::to_string(i)}, {"timeout_ms", 60000}});
  HostTree tree;
  tree.write_config(kConfig);
  HostRun run = tree.run(lines_of(steps), {"--measure", "--log-level", "4"}, 240);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err.find("AddressSanitizer"), std::string::npos) << run.err;
  EXPECT_EQ(run.match({{"kind", "channel-open"}, {"status", true}}).size(), size_t{kChannels});
  EXPECT_EQ(run.match({{"kind", "response"}}).size(), size_t{2 * kChannels});
  EXPECT_EQ(run.match({{"kind", "channel-destroy"}}).size(), size_t{kChannels});
  auto measures = run.match({{"kind", "measure"}});
  ASSERT_EQ(measures.size(), 1u);
  EXPECT_EQ(measures[0]["max_channels"], kChannels);
  EXPECT_GT(measures[0]["read_frame"]["calls"].get<uint64_t>(), 0u);
}

}  // namespace
