// Linked into the test programs that talk to a fake desktop portal: every run gets a session bus
// of its own, so that no test reaches the desktop of the machine it runs on. Started without one,
// the program runs itself again under dbus-run-session before anything else happens.

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct OwnBus {
    OwnBus() {
        if (::getenv("KESTROVA_TEST_OWN_BUS") != nullptr) return;
        ::setenv("KESTROVA_TEST_OWN_BUS", "1", 1);
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        const std::string raw((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        std::string exe(4096, '\0');
        const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
        if (n <= 0) return;
        exe.resize(static_cast<std::size_t>(n));
        std::size_t at = raw.find('\0');  // past argv[0]
        while (at != std::string::npos && at + 1 < raw.size()) {
            const std::size_t end = raw.find('\0', at + 1);
            args.push_back(raw.substr(at + 1, end - at - 1));
            at = end;
        }
        std::vector<char*> argv = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--"),
                                   exe.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("dbus-run-session", argv.data());
        // No dbus-run-session: go on with whatever bus there is.
    }
};

const OwnBus own_bus;

}  // namespace
