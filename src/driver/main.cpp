// The entry point: the whole run lives in run(). What the process chooses for
// itself, and tests that run in-process leave as it is, is set here first.
#include "driver/packing_threads.h"
#include "driver/run.h"

int main(int argc, char** argv) {
    tavro::driver::take_work_areas_from_the_system();
    return tavro::driver::run(argc, argv);
}
