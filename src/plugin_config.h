// The process-wide configuration: one ParamBase filled once from the TOML file
// "<plug-in dir>../conf/<host executable>.toml" while the server creates the
// plug-in, then read by every other unit.
//
// Param() may be called from any thread; init() runs once on the server thread
// in mrcp_plugin_create, before any thread of the plug-in exists. The instance
// is a function-local static destroyed at unload.
#ifndef NEMRA_PLUGIN_CONFIG_H
#define NEMRA_PLUGIN_CONFIG_H

#include <string>

#include "param_base.h"

class PluginConfig : public ParamBase {
 public:
  static PluginConfig* Param();
  // Loads the file and logs it. A file that cannot be read or parsed ends the
  // process with status 1, so this only returns true.
  static bool init();

  // Parses path and stores the configuration keys; ends the process on failure.
  bool invoke(std::string path);
  // Logs the configuration, leaving out the password and script texts.
  void dup();
};

#endif  // NEMRA_PLUGIN_CONFIG_H
