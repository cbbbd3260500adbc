#pragma once
// For fuzz targets whose input can ask DNS questions (host names, block
// lists, PTR names): the questions go to a loop-back port where nothing
// answers, so that a run never waits on the network.

#include "core/DNSQueryUnit.h"

namespace fuzzsupport {

inline void QuietDNS() {
  static bool Done = false;
  if (Done) return;
  Done = true;
  auto* P = new DNSQueryUnit::TDNSQueryProperties();
  P->Retry = 1;
  P->Timeout = 1;
  P->Server[0] = "127.0.0.1:9";
  P->ServerCount = 1;
  P->CacheObject = new DNSQueryUnit::TDNSQueryCacheObject();
  P->UseCache = true;
  DNSQueryUnit::GlobalDNSProperties = P;
}

}  // namespace fuzzsupport
