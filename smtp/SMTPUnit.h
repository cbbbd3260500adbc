#pragma once
// SMTPUnit: the delivery engine's message handling, split by topic.

#include "smtp/SMTPUnitRecord.h"
#include "smtp/SMTPUnitDuplicates.h"
#include "smtp/SMTPUnitMailbox.h"
