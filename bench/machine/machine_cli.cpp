// kestrova_bench_machine_cli processes
// The machine monitor's reading of the process table as a process, as `ps -e -o pid,ppid,rss`
// runs: every process of this host read the way a full sample reads it, then one line per
// process, "<pid> <parent pid> <resident KiB>", in the order of the ids (0 for no parent).
// Links only the machine monitor.
#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "desktop/machine/platform.h"

int main(int argc, char** argv) {
    if (argc != 2 || std::string_view(argv[1]) != "processes") {
        std::fputs("usage: kestrova_bench_machine_cli processes\n", stderr);
        return 2;
    }
    kestrova::desktop::machine::System system(kestrova::desktop::machine::Host::real());
    system.refresh_processes();
    std::vector<const kestrova::desktop::machine::Process*> rows;
    rows.reserve(system.processes().size());
    for (const auto& [pid, process] : system.processes()) rows.push_back(&process);
    std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->pid < b->pid; });
    for (const auto* p : rows) {
        std::printf("%u %u %llu\n", p->pid, p->parent.value_or(0),
                    static_cast<unsigned long long>(p->memory / 1024));
    }
    return 0;
}
