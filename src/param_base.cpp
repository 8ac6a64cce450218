#include "param_base.h"

#include <stdexcept>

bool CValue::is_true() const {
  return !(text_.empty() || text_ == "0" || text_ == "false" || text_ == "FALSE");
}

int CValue::to_int() const {
  if (text_.empty()) return 0;
  try {
    return std::stoi(text_, nullptr, 10);
  } catch (...) {
    // No digits, or outside the int range.
    return 0;
  }
}

void ParamBase::set(const Map& pairs) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  for (const auto& [name, value] : pairs) values_[name] = value;
}

ParamBase::Map ParamBase::kv_map() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return values_;
}

bool ParamBase::invoke(const std::string&) { return false; }
