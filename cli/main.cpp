// pxpsd: a host of the PSD filter module on the command line.
#include "commands/info.h"
#include "commands/layers.h"
#include "commands/load.h"
#include "commands/save.h"
#include "support/args.h"
#include "support/failure.h"
#include "support/temporaries.h"
#include "support/threads_option.h"

#include <px/results.h>

#include <cstdio>
#include <exception>
#include <new>

#ifndef PXPSD_VERSION
#define PXPSD_VERSION "0"
#endif

namespace {

int run(const pxcli::CommandLine& line) {
    using Kind = pxcli::CommandLine::Kind;
    switch (line.kind) {
        case Kind::Help:
            std::fputs(line.helpFor.empty() ? pxcli::helpText() : pxcli::commandHelp(line.helpFor).c_str(), stdout);
            return 0;
        case Kind::Version: std::printf("pxpsd %s\n", PXPSD_VERSION); return 0;
        case Kind::Info: return pxcli::runInfo(line.info);
        case Kind::Load: return pxcli::runLoad(line.load);
        case Kind::Layers: return pxcli::runLayers(line.layers);
        case Kind::Save: return pxcli::runSave(line.save);
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    pxcli::removeTemporariesOnSignal();
    try {
        pxcli::takeThreadsOption(argc, argv);
        return run(pxcli::parseCommandLine(argc, argv));
    } catch (const pxcli::UsageError& e) {
        std::fprintf(stderr, "pxpsd: %s (%s)\n", e.what(), pxcli::usageHint(argc, argv).c_str());
        return 2;
    } catch (const pxcli::Failure& f) {
        pxcli::printFailure(f);
    } catch (const std::bad_alloc&) {
        pxcli::printFailure(pxcli::Failure("pxpsd", "out of memory", RC_NO_MEMORY));
    } catch (const std::exception& e) {
        pxcli::printFailure(pxcli::Failure("pxpsd", e.what(), RC_FAILURE));
    }
    return 1;
}
