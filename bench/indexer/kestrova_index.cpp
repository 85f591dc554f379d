// kestrova-index PROJECT_FOLDER: builds or refreshes the folder's code index, the one the
// code tools read.
#include "core/indexer/command.h"

int main(int argc, char** argv) {
    return kestrova::core::run(argc, argv);
}
