// The program as tests run it: the real application plus the test hook.
#include "app/run.h"
#include "app/test_hook.h"

int main(int argc, char** argv)
{
    corvelin::app::RunOptions options;
    options.wrap_command_handler = &corvelin::app::test_hook::wrap_command_handler;
    options.after_setup = &corvelin::app::test_hook::start;
    corvelin::app::run(argc, argv, options);
}
