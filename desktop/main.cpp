// Kestrova Rozoda: the desktop process. Everything happens in run(): the environment repair, the
// application context, the sidecars, the window on the embedded UI and, when it closes, the exit.
#include "desktop/startup/run.h"

int main(int argc, char** argv) {
    kestrova::desktop::RunOptions options;
    options.args.assign(argv, argv + argc);
    return kestrova::desktop::run(std::move(options));
}
