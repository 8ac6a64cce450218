// Everything a user of the embedded HTTP server needs.
#pragma once

#include "pm/http_req.h"
#include "pm/http_res.h"
#include "pm/http_svc.h"
#include "pm/http_url.h"
