/*
 * Holds the module's lock, four lookup tables and session record; start-up makes only the lock,
 * repeating it changes nothing, and close-down frees whatever exists.
 */
#include "filters/SpamAssassinProcessUnit.h"

namespace SpamAssassinProcessUnit {

std::unique_ptr<rtl::TCriticalSection> gCS;
std::unique_ptr<ObjectCollection::THashObjectCollection> gTwoLevelDomainsHash;
std::unique_ptr<ObjectCollection::THashObjectCollection> gThreeLevelDomainsHash;
std::unique_ptr<ObjectCollection::THashObjectCollection> gUSStatesHash;
std::unique_ptr<ObjectCollection::THashObjectCollection> gValidTLDsHash;
TRazor2Session Razor2_Session;

void InitSpamAssassinProcessUnit() {
  if (!gCS) gCS = std::make_unique<rtl::TCriticalSection>();
}

void DoneSpamAssassinProcessUnit() {
  gCS.reset();
  for (auto* H : {&gTwoLevelDomainsHash, &gThreeLevelDomainsHash, &gUSStatesHash, &gValidTLDsHash}) {
    // Stored objects have to go before the collection that lists them.
    if (*H) (*H)->ClearAndFree();
    H->reset();
  }
  Razor2_Session = TRazor2Session{};
}

}  // namespace SpamAssassinProcessUnit
