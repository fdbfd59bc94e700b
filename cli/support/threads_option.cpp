#include "support/threads_option.h"

#include "support/failure.h"

#include <px/kernel.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace pxcli {
namespace {

constexpr long kMostThreads = 1024;

int32_t parseThreads(const char* text) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || n < 1 || n > kMostThreads)
        throw UsageError("--threads wants 1 to " + std::to_string(kMostThreads));
    return static_cast<int32_t>(n);
}

// The cores this process may run on (a container or taskset may allow
// fewer than the machine has).
int32_t usableCores() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<int32_t>(std::min<long>(CPU_COUNT(&set), kMostThreads));
#endif
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int32_t>(std::min<unsigned>(cores, kMostThreads)) : 1;
}

}  // namespace

void takeThreadsOption(int& argc, char** argv) {
    int32_t threads = usableCores();
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        if (i >= 1 && std::strcmp(w, "--threads") == 0) {
            if (i + 1 >= argc) throw UsageError("--threads needs a value");
            threads = parseThreads(argv[++i]);
        } else if (i >= 1 && std::strncmp(w, "--threads=", 10) == 0) {
            threads = parseThreads(w + 10);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    KrnSetThreadCount(threads);
}

}  // namespace pxcli
