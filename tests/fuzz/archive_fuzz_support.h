#pragma once
// What the two archive fuzz targets share: the input as a file the reader can open
// by name without touching the disk, the check that aborts with a reason, and the
// flag by which the corpus replay asks for a refusal.
//
// The reader and the copy return result codes for every damaged archive and never
// end the run, so any exit during a target is a finding (libFuzzer reports it as
// one).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavro::fuzz {

// Set by the replay for inputs named "refused-*": the reader must refuse them.
extern bool expect_refusal;

// Prints "<target>: <what>" and aborts.
[[noreturn]] void fail(const char* target, const char* what);
inline void check(bool ok, const char* target, const char* what) {
    if (!ok) fail(target, what);
}

// An anonymous in-memory file, opened by name through /proc/self/fd.
class MemoryFile {
public:
    MemoryFile(const std::uint8_t* data, std::size_t size);
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    const std::string& name() const { return name_; }
    std::vector<std::uint8_t> contents() const;

private:
    int fd_ = -1;
    std::string name_;
};

// Progress messages (the preamble notice) go nowhere; called once per process.
void quiet_messages();

}  // namespace tavro::fuzz
