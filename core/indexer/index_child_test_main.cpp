// kestrova-index's command line in a program of the tests' own, for the tests that run
// indexers as separate processes.
#include "core/indexer/command.h"

int main(int argc, char** argv) {
    return kestrova::core::run(argc, argv);
}
