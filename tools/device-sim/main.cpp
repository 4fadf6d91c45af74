// device-sim: a simulated companion device for tests, benchmarks and demos.
#include <iostream>

#include "sim_device.h"

int main(int argc, char** argv) {
    return devicesim::runDeviceSim(argc, argv, std::cout, std::cerr, true);
}
