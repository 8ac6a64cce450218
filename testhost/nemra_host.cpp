// Test host: loads the synthesizer plug-in the way the UniMRCP server does
// and runs a scenario of JSON lines against it (see README, "Test host").
//
// Usage: see kUsage below. The --defer-engine-open, --msg-limit and --fail-*
// options provoke the server's failure cases in tests; --measure adds one
// "measure" line at unload.
// Exit status: 0 all steps succeeded, 2 bad usage or scenario, 3 a step failed.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "plugin_host.h"

using nlohmann::json;

namespace {

const char kUsage[] =
    "usage: %s --plugin PATH [--scenario FILE|-] [--log FILE] [--log-level 0-7]\n"
    "       [--wav-dir DIR] [--no-media] [--sample-rate 8000|16000] [--measure]\n"
    "       [--defer-engine-open] [--msg-limit N] [--fail-task-create]\n"
    "       [--fail-event-create] [--fail-resource-header] [--fail-message-send]\n";

struct Args {
  HostOptions host;
  bool defer_engine_open = false;
  std::string scenario = "-";
  std::string log_path;
};

bool parse_args(int argc, char** argv, Args* args) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string level;
    if (arg == "--plugin") {
      if (!value(&args->host.plugin_path)) return false;
    } else if (arg == "--scenario") {
      if (!value(&args->scenario)) return false;
    } else if (arg == "--log") {
      if (!value(&args->log_path)) return false;
    } else if (arg == "--log-level") {
      if (!value(&level)) return false;
      args->host.log_level = static_cast<apt_log_priority_e>(std::atoi(level.c_str()));
    } else if (arg == "--wav-dir") {
      if (!value(&args->host.wav_dir)) return false;
    } else if (arg == "--no-media") {
      args->host.media = false;
    } else if (arg == "--defer-engine-open") {
      args->defer_engine_open = true;
    } else if (arg == "--msg-limit") {
      if (!value(&level)) return false;
      standin_msg_pool_limit_set(std::strtoul(level.c_str(), nullptr, 10));
    } else if (arg == "--fail-task-create") {
      standin_consumer_task_fail_next();
    } else if (arg == "--fail-event-create") {
      standin_event_create_fail_set(TRUE);
    } else if (arg == "--fail-resource-header") {
      standin_resource_header_fail_set(TRUE);
    } else if (arg == "--fail-message-send") {
      args->host.fail_message_send = true;
    } else if (arg == "--sample-rate") {
      if (!value(&level)) return false;
      if (level == "8000") {
        args->host.sample_rate = 8000;
      } else if (level == "16000") {
        args->host.sample_rate = 16000;
      } else {
        return false;
      }
    } else if (arg == "--measure") {
      args->host.measure = true;
    } else {
      return false;
    }
  }
  return !args->host.plugin_path.empty();
}

// [name, value]; [name] or [name, null] is a field without a value.
std::vector<std::pair<std::string, std::optional<std::string>>> headers_of(const json& step) {
  std::vector<std::pair<std::string, std::optional<std::string>>> headers;
  if (!step.contains("headers")) return headers;
  for (const auto& h : step["headers"]) {
    if (h.size() < 2 || h.at(1).is_null())
      headers.emplace_back(h.at(0), std::nullopt);
    else
      headers.emplace_back(h.at(0), h.at(1).get<std::string>());
  }
  return headers;
}

// Runs one step; false when it failed.
bool run_step(PluginHost& host, Recorder& recorder, const json& step) {
  const std::string op = step.at("op");
  const long timeout = step.value("timeout_ms", 5000L);
  const std::string channel = step.value("channel", "");
  if ((op == "close" || op == "destroy" || op == "request") && !host.has_channel(channel)) {
    recorder.emit({{"kind", "error"}, {"channel", channel}, {"what", "no such channel"}});
    return false;
  }
  if (op == "open") {
    const bool wait = step.value("wait", true);
    bool answered = host.channel_open(channel, step.value("session", channel), wait ? timeout : 0);
    return answered || !wait;
  }
  if (op == "close") return host.channel_close(channel, timeout);
  if (op == "destroy") return host.channel_destroy(channel, timeout);
  if (op == "engine-open") return host.engine_open(timeout);
  if (op == "stop") return host.engine_stop(timeout);
  if (op == "unload") return host.unload();
  if (op == "media") {
    host.set_media(step.value("on", true));
    return true;
  }
  if (op == "deliver") {
    // The line comes before anything delivered after a resume.
    const bool on = step.value("on", true);
    if (!on) host.set_delivery(false);
    recorder.emit({{"kind", "deliver"}, {"on", on}});
    if (on) host.set_delivery(true);
    return true;
  }
  if (op == "wait") {
    std::this_thread::sleep_for(std::chrono::milliseconds(step.value("ms", 0L)));
    return true;
  }
  if (op == "request") {
    std::string body;
    bool has_body = step.contains("body");
    if (has_body) body = step["body"].get<std::string>();
    host.request(channel, step.at("method"), step.value("id", 1UL), headers_of(step),
                 has_body ? &body : nullptr, step.value("resource_header", true),
                 step.value("content_length", true));
    return true;
  }
  if (op == "status-start") {
    std::vector<std::string> allow;
    if (step.contains("allow")) allow = step["allow"].get<std::vector<std::string>>();
    const std::string addr = step.at("addr");
    const int port = host.status_start(addr, allow);
    if (port < 0) {
      recorder.emit({{"kind", "error"}, {"what", "the plug-in has no status service"}});
      return false;
    }
    recorder.emit({{"kind", "status-start"}, {"addr", addr}, {"port", port}});
    return port > 0;
  }
  if (op == "status-stop") {
    host.status_stop();
    recorder.emit({{"kind", "status-stop"}});
    return true;
  }
  if (op == "expect") {
    json found;
    if (recorder.expect(step.at("match"), timeout, &found)) return true;
    recorder.emit({{"kind", "timeout"}, {"match", step.at("match")}});
    return false;
  }
  // A scenario error, as a step that is not JSON: the run ends with status 2.
  throw std::invalid_argument("unknown op " + op);
}

int run(const Args& args, std::istream& scenario) {
  Recorder recorder;
  PluginHost host(&recorder, args.host);
  if (!host.load()) return 3;
  int status = 0;
  bool opened = args.defer_engine_open;
  std::string text;
  while (std::getline(scenario, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos || text[0] == '#') continue;
    json step;
    try {
      step = json::parse(text);
      if (!opened && step.value("op", "") != "engine-open") {
        // The server opens an engine before it creates channels.
        if (!host.engine_open(5000)) status = 3;
        opened = true;
      }
      if (step.value("op", "") == "engine-open") opened = true;
      if (!run_step(host, recorder, step)) status = 3;
    } catch (const std::exception& e) {
      recorder.emit({{"kind", "error"}, {"what", std::string("scenario: ") + e.what()}});
      return 2;
    }
  }
  if (!host.unload()) status = 3;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parse_args(argc, argv, &args)) {
    std::fprintf(stderr, kUsage, argv[0]);
    return 2;
  }
  FILE* log_file = nullptr;
  if (!args.log_path.empty()) {
    log_file = std::fopen(args.log_path.c_str(), "a");
    if (!log_file) {
      std::perror(args.log_path.c_str());
      return 2;
    }
    args.host.log_out = log_file;
  }
  int status;
  if (args.scenario == "-") {
    status = run(args, std::cin);
  } else {
    std::ifstream in(args.scenario);
    if (!in) {
      std::fprintf(stderr, "cannot read scenario %s\n", args.scenario.c_str());
      return 2;
    }
    status = run(args, in);
  }
  if (log_file) std::fclose(log_file);
  return status;
}
