#ifndef NALO_SCANNER_NALO_H
#define NALO_SCANNER_NALO_H

int nalo_main(int argc, char** argv);

#endif
