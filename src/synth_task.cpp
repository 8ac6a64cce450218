#include "synth_task.h"

SynthTask::SynthTask() : param_map(std::make_shared<ParamBase>()) {}

SynthTask::~SynthTask() = default;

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
