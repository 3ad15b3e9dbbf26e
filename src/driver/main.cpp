// The entry point: the whole run lives in run().
#include "driver/run.h"

int main(int argc, char** argv) {
    return tavro::driver::run(argc, argv);
}
