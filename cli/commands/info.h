// `pxpsd info`: what fltInfo reports about a file.
#pragma once

#include "support/args.h"
#include "support/host.h"

#include <px/records.h>

#include <optional>
#include <string>

namespace pxcli {

// A FileInfo the host prefilled with a sentinel, so that the fields the
// module did not write can be told apart from those it did.
struct ReportedInfo {
    FileInfo info{};
    int32_t result = RC_FAILURE;

    ReportedInfo();
    std::optional<int64_t> field(int32_t FileInfo::*member) const;
    std::optional<int64_t> sizeInBytes() const;
    std::optional<std::string> compressionName() const;
};

// Calls fltInfo on an open file; a layer index asks for that layer, and then
// its left and top (when written) come back through the pointers.
ReportedInfo queryInfo(const FilterModule& module, const KernelFile& file, std::optional<int32_t> layer,
                       std::optional<int64_t>* left, std::optional<int64_t>* top);

int runInfo(const InfoOptions& options);

}  // namespace pxcli
