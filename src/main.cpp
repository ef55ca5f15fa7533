#include "lib/run.h"

int main(int argc, char** argv)
{
    corvelin::lib::run(argc, argv);
}
