// The plug-in's log source and the logging macro every unit uses.
//
// SYNTH_PLUGIN starts as the server's default log source and is re-pointed to
// the server's "SYNTH-PLUGIN" source by mrcp_plugin_log_source_set. Lines carry
// the base name of the calling source file and the calling line.
#ifndef NEMRA_SYNTH_LOG_H
#define NEMRA_SYNTH_LOG_H

#include <apt_log.h>

extern "C" APT_DECLARE_DATA apt_log_source_t* SYNTH_PLUGIN;

#define SYNTH_LOG(prio, ...) apt_log(SYNTH_PLUGIN, __FILE_NAME__, __LINE__, (prio), __VA_ARGS__)

#endif  // NEMRA_SYNTH_LOG_H
