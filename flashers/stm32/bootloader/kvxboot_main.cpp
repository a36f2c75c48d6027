// kvxboot: the STM32 bootloader client as a command-line program.
#include "flashers/stm32/bootloader/stm32_client.hpp"

int main(int argc, char** argv) { return stm32_client_main(argc, argv); }
