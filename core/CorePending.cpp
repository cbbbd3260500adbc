#include "core/CorePending.h"


namespace CommandUnit {

std::string FMasterHost;
std::string FSlaveHosts;

}  // namespace CommandUnit

// ---- Cluster role (server core) ----
namespace CommandUnit {
bool FServerSlave = false;
}  // namespace CommandUnit


