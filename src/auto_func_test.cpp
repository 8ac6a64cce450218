#include "auto_func_test.h"

#include "synth_log.h"

_AutoFuncTest::_AutoFuncTest(const char* name, const char* file, int line, void* obj)
    : name(name), file(file), line(line), obj(obj) {
  SYNTH_LOG_AT(file, line, APT_PRIO_DEBUG, "=>PLUGIN Enter [%s] [0x%pp]", name, obj);
  start = std::chrono::system_clock::now();
}

_AutoFuncTest::~_AutoFuncTest() {
  std::chrono::duration<double, std::milli> elapsed = std::chrono::system_clock::now() - start;
  SYNTH_LOG_AT(file, line, APT_PRIO_DEBUG, "=>PLUGIN Leave [%s] [0x%pp] with [%ld] ms", name, obj,
               static_cast<long>(elapsed.count()));
}
