/*
 * Program entry of ox_loader; everything else lives in the driver module so
 * that the tests can reach it.
 */
#include "map_args.h"

int main(int argc, char **argv)
{
    return map_main(argc, argv);
}
