// Runs the pxpsd command (and /usr/bin/python3 for Pillow read-backs) as a
// child process and captures what it prints, for the command-line tests.
#pragma once

#include "psd_builder.h"
#include "temp_files.h"

#include <string>
#include <vector>

namespace pxtest {

struct RunResult {
    int status = -1;  // exit status, or -1 when the child did not exit normally
    std::string out;
    std::string err;
};

RunResult runProgram(const std::string& program, const std::vector<std::string>& args);
RunResult runPxpsd(const std::vector<std::string>& args);
// Runs a Python snippet with /usr/bin/python3; sys.argv[1:] are args.
RunResult runPython(const std::string& code, const std::vector<std::string>& args);

std::vector<std::string> splitLines(const std::string& text);

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// Checks the failure contract: exit 1 and exactly one stderr line of the form
// "pxpsd: SUBJECT: ... (CODE)".
void expectFailure(const RunResult& r, const std::string& subject, const std::string& code);

// Checks the usage-error contract: exit 2, nothing on stdout and one stderr
// line "pxpsd: what is wrong (see 'HINT')", HINT being where the usage is.
void expectUsageError(const RunResult& r, const std::string& hint);

}  // namespace pxtest
