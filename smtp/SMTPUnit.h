#pragma once
// SMTPUnit: the delivery engine's message handling, split by topic.

#include "smtp/SMTPUnitRecord.h"
#include "smtp/SMTPUnitHeaders.h"
#include "smtp/SMTPUnitEdit.h"
#include "smtp/SMTPUnitCompose.h"
#include "smtp/SMTPUnitRFC822.h"
#include "smtp/SMTPUnitBWRules.h"
#include "smtp/SMTPUnitBypass.h"
#include "smtp/SMTPUnitForward.h"
#include "smtp/SMTPUnitRetry.h"
#include "smtp/SMTPUnitIMSMS.h"
