/*
 * Hands the command line to run_server, whose result becomes the exit status.
 */
#include "main/server.hpp"

int main(int argc, char** argv)
{
    return run_server(argc, argv);
}
