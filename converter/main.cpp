/*
 * Program entry point that hands its arguments, unchanged, to XimconvMain.
 */
#include "driver.h"

int main(int argc, char** argv) { XimconvMain(argc, argv); }
