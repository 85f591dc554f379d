// Kestrova Rozoda: the desktop process. Everything happens in run(): the environment repair, the
// application context, the sidecars, the window on the embedded UI and, when it closes, the exit.
#include "desktop/startup/run.h"

int main() {
    return kestrova_desktop_lib::run::run();
}
