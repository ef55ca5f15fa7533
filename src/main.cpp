/*
 * Starts the program by handing the command line to the application runner.
 */
#include "app/run.h"

int main(int argc, char** argv)
{
    corvelin::app::run(argc, argv);
}
