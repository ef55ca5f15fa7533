// The program as tests run it: the real application plus the test hook and its levers.
#include "app/run.h"
#include "app/test_hook.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
    corvelin::app::RunOptions options;
    options.wrap_command_handler = &corvelin::app::test_hook::wrap_command_handler;
    options.after_setup = &corvelin::app::test_hook::start;
    try {
        options.page_script = corvelin::app::test_hook::endpoints_page_script();
        options.page_wait = corvelin::app::test_hook::page_wait();
        options.page_gate = corvelin::app::test_hook::page_gate();
        options.store_saved = corvelin::app::test_hook::store_saved();
    } catch (std::exception const& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    corvelin::app::run(argc, argv, options);
}
