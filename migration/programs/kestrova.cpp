// Kestrova: copies Roundcube address-book contacts into the groupware of a
// running mail server (see migration/KestrovaUnit.h).

#include "migration/KestrovaUnit.h"

int main(int argc, char** argv) { return KestrovaUnit::KestrovaMain(argc, argv); }
