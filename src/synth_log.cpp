#include "synth_log.h"

extern "C" {
APT_DECLARE_DATA apt_log_source_t* SYNTH_PLUGIN = &def_log_source;
}
