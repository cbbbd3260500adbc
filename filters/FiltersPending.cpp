#include "filters/FiltersPending.h"

#include "filters/ContentFilterUnitConditions.h"

#include <algorithm>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/RegEx.h"
#include "accounts/PatternUnit.h"
#include "core/CommandUnit.h"
#include "core/DNSUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitHeaders.h"
#include "smtp/SMTPUnitRecord.h"

#include <cstring>

#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "smtp/SMTPUnitRecord.h"
