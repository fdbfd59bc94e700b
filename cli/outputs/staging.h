// Files the command writes are first written under a temporary name in the
// same folder and only take the real name, by rename, once complete: a
// failure at any point leaves whatever was there before untouched. Inputs
// that cannot be seeked (standard input, pipes) are copied into a temporary
// file first, since the module reads by position.
#pragma once

#include "support/failure.h"

#include <string>

namespace pxcli {

// One output file. A symbolic link at the target is kept: the file it leads
// to is the one replaced. A target that is not a regular file (a device, a
// pipe, "-" for standard output) is written once the temporary file is
// complete, by copying it there.
class StagedOutput {
public:
    // Throws Failure (RC_CREATE_FAILED) naming target when no temporary file
    // can be made beside it.
    explicit StagedOutput(std::string target);
    ~StagedOutput();
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;

    // Where the writer writes.
    const std::string& path() const { return temp_; }
    // The name the user gave, for messages.
    const std::string& target() const { return target_; }
    // Gives the target the written file; throws Failure with the system's reason.
    void commit();
    // A failure about the temporary file, told about the target instead.
    Failure named(const Failure& failure) const;

private:
    std::string target_;
    std::string final_;  // the regular file renamed over; empty: copy to destination
    std::string temp_;
    bool done_ = false;
};

// An export folder: written as a new folder beside DIR, then put in DIR's
// place. DIR may be missing, empty, or a previous export (only the names an
// export writes); anything else in it refuses the export before any work.
class StagedDirectory {
public:
    explicit StagedDirectory(std::string target);
    ~StagedDirectory();
    StagedDirectory(const StagedDirectory&) = delete;
    StagedDirectory& operator=(const StagedDirectory&) = delete;

    const std::string& path() const { return temp_; }
    const std::string& target() const { return target_; }
    void commit();
    Failure named(const Failure& failure) const;

private:
    std::string target_;
    std::string real_;  // absolute, links followed
    std::string temp_;
    bool done_ = false;
};

// A file to read. A regular file is read where it is; "-" (standard input)
// and anything that cannot seek is copied into a temporary file first.
class InputFile {
public:
    explicit InputFile(std::string name);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // What the module and the readers open.
    const std::string& path() const { return path_; }
    // The name for messages ("-" is "standard input").
    const std::string& name() const { return name_; }
    bool copied() const { return copied_; }
    Failure named(const Failure& failure) const;

private:
    std::string name_;
    std::string path_;
    bool copied_ = false;
};

// True when the name is not a regular file that can be read in place.
bool needsCopy(const std::string& name);

}  // namespace pxcli
