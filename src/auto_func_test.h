// Scope guard that logs entry to and exit from a function at debug priority,
// the exit line with the whole milliseconds spent in between.
//
// Lives on the stack of the guarded function, on whichever thread runs it.
// name and file are not copied: pass string literals.
#ifndef NEMRA_AUTO_FUNC_TEST_H
#define NEMRA_AUTO_FUNC_TEST_H

#include <chrono>

class _AutoFuncTest {
 public:
  _AutoFuncTest(const char* name, const char* file, int line, void* obj);
  ~_AutoFuncTest();
  _AutoFuncTest(const _AutoFuncTest&) = delete;
  _AutoFuncTest& operator=(const _AutoFuncTest&) = delete;

 private:
  const char* name;
  const char* file;
  int line;
  void* obj;
  std::chrono::system_clock::time_point start;  // after the entry line
};

// Guards the enclosing scope under the given name, at the caller's position.
#define AUTO_FUNC_TEST(name, obj) \
  _AutoFuncTest auto_func_test_guard_((name), __FILE_NAME__, __LINE__, (obj))

#endif  // NEMRA_AUTO_FUNC_TEST_H
