#include "ws_client_normal.h"

// The shared code is compiled here for this transport, and its lines name
// this file.
template class WSClientImpl<client_config>;

WSClientNormal::WSClientNormal() : WSClientImpl(__FILE_NAME__) {}
