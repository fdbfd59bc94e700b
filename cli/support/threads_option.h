// --threads N, accepted anywhere, before the command as after it: how many worker
// threads the command grants the module and its own compression. Without
// it, every core the process may run on.
#pragma once

namespace pxcli {

// Removes --threads N (or --threads=N) from argv and grants the count
// through the kernel; throws UsageError for a value that is not 1 to 1024.
void takeThreadsOption(int& argc, char** argv);

}  // namespace pxcli
