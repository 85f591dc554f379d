#pragma once

// The command line of kestrova-index: indexes one project folder into its index folder.
namespace kestrova::core {

// Arguments as main() gets them; gives the process exit status.
int run(int argc, char** argv);

}  // namespace kestrova::core
