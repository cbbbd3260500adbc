// Minimal forms of neighbouring versit routines (see VersitPending.h).

#include "versit/VersitPending.h"
