#pragma once

// What proc::spawn and the box's own programs (`kestrova-box`, platform/box_main.cpp) tell each
// other through the descriptors the spawn hands down. Both sides are built from this tree, so the
// records are plain structures.

namespace kestrova::platform::box {

// One record on the report pipe, written once by whoever started the program (the supervisor,
// or the box's first process inside the namespaces): `stage` is a proc::SpawnError::Stage and
// `error` its errno, or `stage` is kStarted once the program has been executed. A pipe that
// closes with no record means the box could not be made.
struct Report {
    int stage;
    int error;
};
inline constexpr int kStarted = -1;

// How the program ended, told by the box's first process inside the namespaces to the
// supervisor outside: the siginfo's code (CLD_EXITED or how a signal ended it) and status.
struct Ended {
    int code;
    int status;
};

}  // namespace kestrova::platform::box
