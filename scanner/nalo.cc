#include "scanner/nalo.h"

int nalo_main(int, char**) { return 0; }
