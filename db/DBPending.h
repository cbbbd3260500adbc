#pragma once
// DBPending: minimal forms of routines of other modules that the database
// layer and the directory cache call and that have no code of their own
// yet. Each keeps its real module namespace, name and signature; its body is
// the least that keeps the callers' contracts. When the owning module is
// written, its declaration replaces the one here and the body here is
// deleted.

// Nothing is pending here at present.
