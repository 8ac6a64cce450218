// Test fixture: plays a scenario through the test host one step at a time,
// so that a test can act on the stub services between the host's steps.
//
// The host runs in a child process in a HostTree and reads its steps from
// standard input. Host steps (open, request, media, destroy, ...) are written
// to it as they come and run there in order; "expect" and "wait" run here,
// against the host's output as it arrives; any other op goes to the caller's
// hook (stub control, waiting for a stub's record). A failed driver step ends
// the scenario: the host's input is closed, so it tears down and exits.
//
// Lines are JSON objects, one a line; "#" lines and blank lines are skipped.
// "${NAME}" in a line is replaced by the value given for NAME before the line
// is parsed.
//
// Driver steps:
//   {"op":"expect","match":{...},"count":N,"timeout_ms":T,"save":{"NAME":"member"}}
//       waits until N (default 1) output lines have every member of match
//       (default time-out 10000 ms); with "save", member of the N-th such
//       line becomes the value of NAME for the lines after this one
//   {"op":"wait","ms":T}   sleeps
//   {"op":"http","port":P,"name":N,"method":M,"path":T,"body":B}
//       sends one HTTP/1.1 request on a new connection to 127.0.0.1:P (with
//       a body: Content-Type application/json and its Content-Length) and
//       keeps the whole reply in the run's replies under N ("(no
//       connection)" when nothing listens, "" when no reply came in 5 s)
//
// Threads: one reader thread per run collects the host's output; the caller's
// hook runs on the calling thread.
#ifndef NEMRA_TESTS_SCENARIO_DRIVER_H
#define NEMRA_TESTS_SCENARIO_DRIVER_H

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host_tree.h"

struct ScenarioRun : HostRun {
  std::vector<std::string> failures;          // driver steps that failed, with the step
  std::map<std::string, std::string> replies;  // "http" steps' replies by name
  // The whole output, for failure messages.
  std::string dump() const;
};

// Runs one custom step; false (with the reason in *why) fails the scenario.
using StepHook = std::function<bool(const nlohmann::json& step, std::string* why)>;

// Plays scenario (the text of a scenario file) with the host options args;
// the host is killed after timeout_s.
ScenarioRun drive(const HostTree& tree, const std::string& scenario,
                  const std::map<std::string, std::string>& values, const StepHook& hook,
                  const std::vector<std::string>& args = {}, int timeout_s = 120);

// Index of the first output line having every member of pattern at or after
// from; lines.size() when there is none.
size_t find_line(const std::vector<nlohmann::json>& lines, const nlohmann::json& pattern,
                 size_t from = 0);

#endif  // NEMRA_TESTS_SCENARIO_DRIVER_H
