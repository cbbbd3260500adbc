#pragma once
// Run-time layer: the running process's own environment, as the system
// lists it.

#include <string>
#include <vector>

namespace rtl {

/// Every entry of the process's environment ("name=value"), in the order
/// the system lists them.
std::vector<std::string> ProcessEnvironment();

}  // namespace rtl
