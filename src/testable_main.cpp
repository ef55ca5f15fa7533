// The program as tests run it: the real application plus the test hook.
#include "lib/run.h"
#include "lib/test_hook.h"

int main(int argc, char** argv)
{
    corvelin::lib::RunOptions options;
    options.wrap_command_handler = &corvelin::lib::test_hook::wrap_command_handler;
    options.after_setup = &corvelin::lib::test_hook::start;
    corvelin::lib::run(argc, argv, options);
}
