// Test probe: the statistics file inside a loadable module of its own, for the
// test that unloads a module after (or without) publishing its file.
#include "pm/pm_alloc.h"

extern "C" __attribute__((visibility("default"))) int stats_probe_alloc(const char* group,
                                                                        const char* name) {
  static void* where;
  static const pm_item_t item = {"v", &where, 0xC};
  return pm_alloc(group, name, "", &item, 1);
}
