#pragma once
// VersitPending: minimal forms of the versit routines that the converters
// call and that have no code of their own yet.
//
// Each declaration carries the real module namespace, name and signature;
// its body is the least that keeps the callers' contracts. When the owning
// module is written, its declaration replaces the one here and the body
// here is deleted. Nothing in this file is a feature of its own.

#include <string>
#include <string_view>
