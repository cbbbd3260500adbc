#pragma once
// SMTPUnit: the delivery engine's message handling, split by topic.

#include "smtp/SMTPUnitRecord.h"
#include "smtp/SMTPUnitDuplicates.h"
#include "smtp/SMTPUnitArchive.h"
#include "smtp/SMTPUnitMailbox.h"
#include "smtp/SMTPUnitHeaders.h"
#include "smtp/SMTPUnitEdit.h"
#include "smtp/SMTPUnitCompose.h"
#include "smtp/SMTPUnitLocal.h"
#include "smtp/SMTPUnitDelivery.h"
#include "smtp/SMTPUnitRFC822.h"
#include "smtp/SMTPUnitDistributed.h"
#include "smtp/SMTPUnitBWRules.h"
#include "smtp/SMTPUnitBypass.h"
#include "smtp/SMTPUnitForward.h"
#include "smtp/SMTPUnitRetry.h"
#include "smtp/SMTPUnitIMSMS.h"
