#include "recorder.h"

#include <cstdio>

Recorder::Recorder() : start_(std::chrono::steady_clock::now()) {}

void Recorder::emit(nlohmann::json line) {
  auto elapsed = std::chrono::steady_clock::now() - start_;
  line["t_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text = line.dump();
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
  lines_.push_back(std::move(line));
  cv_.notify_all();
}

bool Recorder::expect(const nlohmann::json& pattern, long timeout_ms, nlohmann::json* found) {
  auto matches = [&pattern](const nlohmann::json& line) {
    for (auto it = pattern.begin(); it != pattern.end(); ++it) {
      auto member = line.find(it.key());
      if (member == line.end() || *member != it.value()) return false;
    }
    return true;
  };
  std::unique_lock<std::mutex> lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (matches(*it)) {
        if (found) *found = *it;
        lines_.erase(it);
        return true;
      }
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
  }
}
