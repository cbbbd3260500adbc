/*
 * Stamps the service start time on initialisation and defines the synchronisation lock.
 */
#include "messaging/IMAPTools.h"

#include "platform/rtl/DateUtils.h"

namespace IMAPTools {

double ServiceStartTime = 0;
std::mutex GIMAPSyncFilesCS;

void InitIMAPTools() { ServiceStartTime = rtl::Now(); }

}  // namespace IMAPTools
