// Pellomar: imports contacts from a CSV file into the groupware of a running
// mail server (see csvimport/PellomarUnit.h).

#include "csvimport/PellomarUnit.h"

int main(int argc, char** argv) { return PellomarUnit::PellomarMain(argc, argv); }
