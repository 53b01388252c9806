/*
 * Passes the command line to nalo_main and returns its result as exit status.
 */
#include "scanner/nalo.h"

int main(int argc, char** argv) {
    return nalo_main(argc, argv);
}
