#pragma once
// ContentFilterUnit: content filtering of messages in delivery. A rule set
// (read from the XML rule files, or the shared set every delivering thread
// borrows) holds rules of conditions and actions; the conditions of a rule
// are decided against one message, with the body and attachment tests
// answered from a per-message record filled in one pass over the message.
//
// The module is split by topic:
//   ContentFilterUnitRules.h       the rule records, rule files, shared set
//   ContentFilterUnitConditions.h  condition evaluation
//   ContentFilterUnitRecord.h      the per-message filter record
//   ContentFilterUnitRun.h         running a rule set and its actions

#include "filters/ContentFilterUnitConditions.h"
#include "filters/ContentFilterUnitDravlink.h"
#include "filters/ContentFilterUnitRecord.h"
#include "filters/ContentFilterUnitRules.h"
#include "filters/ContentFilterUnitRun.h"
