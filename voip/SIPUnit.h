#pragma once
// SIPUnit: the SIP server's toolkit. The server never parses a message into
// a header table: every layer reads and edits the raw message text through
// these routines (headers, parameters, URIs, branches and tags, pattern
// matching), asks them which addresses and ports are its own and which one
// a peer must see, and finds next hops through DNS SRV and ENUM.

#include "voip/SIPAuth.h"
#include "voip/SIPGatewayUnit.h"
#include "voip/SIPLocation.h"
#include "voip/SIPUnitAddress.h"
#include "voip/SIPUnitGlobals.h"
#include "voip/SIPUnitHeaders.h"
#include "voip/SIPUnitResolve.h"
#include "voip/SIPUnitStatistics.h"
#include "voip/SIPUnitTargets.h"
#include "voip/SIPUnitTypes.h"
#include "voip/SIPUnitURI.h"
#include "voip/SIPTools.h"
