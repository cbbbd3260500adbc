#include "db/DBPending.h"
