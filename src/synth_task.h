// One channel's synthesis task: the channel's current synthesis parameters.
//
// Owned through a plain pointer by the channel record (created at channel
// create, deleted at channel destroy on a server thread). reset_value, values
// and set_value run on the engine task thread.
#ifndef NEMRA_SYNTH_TASK_H
#define NEMRA_SYNTH_TASK_H

#include <memory>
#include <mutex>
#include <string>

#include "param_base.h"

class SynthTask {
 public:
  SynthTask();
  ~SynthTask();
  SynthTask(const SynthTask&) = delete;
  SynthTask& operator=(const SynthTask&) = delete;

  // The parameter map becomes a new map holding a copy of params.
  void reset_value(std::shared_ptr<ParamBase>& params);
  // The current parameter map.
  std::shared_ptr<ParamBase> values();
  template <typename V>
  void set_value(const std::string& key, V value) {
    values()->set(key, value);
  }

 private:
  std::shared_ptr<ParamBase> param_map;  // replaced under engine_mutex
  std::mutex engine_mutex;
};

#endif  // NEMRA_SYNTH_TASK_H
