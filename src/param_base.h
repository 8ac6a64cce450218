// Text parameters under text names: CValue (one value with typed views) and
// ParamBase (a name -> value map behind its own reader/writer lock).
//
// Thread safety: any thread may call get, set and kv_map on one ParamBase at
// the same time; values leave the map only as copies. Ownership: the
// configuration is one static object; per-channel and per-synthesis maps are
// held through std::shared_ptr.
#ifndef NEMRA_PARAM_BASE_H
#define NEMRA_PARAM_BASE_H

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

// One parameter value as text. The empty text stands for "no value".
class CValue {
 public:
  CValue(const std::string& text) : text_(text) {}
  CValue(const char* text) : text_(text) {}  // text must not be null
  CValue(int value) : text_(std::to_string(value)) {}
  CValue(bool value) : text_(value ? "1" : "0") {}

  std::string to_string() const { return text_; }
  // Valid while this CValue lives unchanged.
  const char* to_c_str() const { return text_.c_str(); }
  bool is_null() const { return text_.empty(); }
  // False only for "", "0", "false" and "FALSE" (exact, case-sensitive).
  bool is_true() const;
  bool to_bool() const { return is_true(); }
  // Leading decimal number after optional white space and sign; 0 when there
  // is none or it is outside the int range. Never throws.
  int to_int() const;

 private:
  std::string text_;
};

class ParamBase {
 public:
  using Map = std::map<std::string, std::string>;

  ParamBase() = default;
  virtual ~ParamBase() = default;
  ParamBase(const ParamBase&) = delete;
  ParamBase& operator=(const ParamBase&) = delete;

  // The value stored under name, or the empty text. Never inserts.
  template <typename K>
  CValue get(const K& name) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = values_.find(CValue(name).to_string());
    return it == values_.end() ? CValue(std::string()) : CValue(it->second);
  }

  // Inserts or overwrites name with value, both turned into text.
  template <typename K, typename V>
  void set(const K& name, const V& value) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    std::string text = CValue(value).to_string();
    values_[CValue(name).to_string()] = std::move(text);
  }

  // Merges the given pairs in; names the given map lacks keep their values.
  // Callers pass a snapshot (another map's kv_map), never a live map.
  void set(const Map& pairs);

  // A copy of the whole map, in byte-wise name order.
  Map kv_map() const;

  // Hook for derived maps; does nothing here.
  virtual bool invoke(const std::string& arg);

 private:
  mutable std::shared_mutex mutex_;
  Map values_;  // guarded by mutex_
};

#endif  // NEMRA_PARAM_BASE_H
