/* Everything a synthesizer plug-in needs of the server. */
#ifndef MRCP_SYNTH_ENGINE_H
#define MRCP_SYNTH_ENGINE_H

#include "mrcp_engine_plugin.h"
#include "mrcp_synth_resource.h"

#endif /* MRCP_SYNTH_ENGINE_H */
