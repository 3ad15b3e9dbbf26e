// Reads the fuzzer's input as an existing archive. Any result code is acceptable;
// what must not happen is a crash, a sanitizer report, an exit or unbounded memory.
// An accepted archive must hold together: every entry lies behind the preamble and
// is found again by its name.
//
// With TAVRO_FUZZ the file is a libFuzzer target; otherwise replay_main.cpp feeds it
// the committed corpus.
#include <cstdint>
#include <cstdlib>

#include "archive/entry_index.h"
#include "archive/reader.h"
#include "archive_fuzz_support.h"
#include "driver/errors.h"
#include "driver/run_state.h"

using tavro::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tavro::fuzz::quiet_messages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr const char* target = "fuzz_read_archive";
    const tavro::fuzz::MemoryFile input(data, size);
    // find_entry searches the run's own state, so that is the one read into.
    tavro::ArchiveState& state = tavro::archive_state;
    const tavro::ZipError r = tavro::archive::read_archive(state, input.name());
    if (tavro::fuzz::expect_refusal)
        check(r != tavro::Ok, target, "a damaged archive was accepted");
    if (r == tavro::Ok) {
        check(state.index.size() == state.entry_count(), target, "index incomplete");
        for (const auto& entry : state.entries) {
            check(entry->local_offset >= state.preamble_length, target,
                  "entry inside the preamble");
            check(tavro::archive::find_entry(state, entry->lookup_name) != nullptr, target,
                  "entry not found by its name");
        }
    } else {
        check(r == tavro::UnexpectedEnd || r == tavro::BadStructure || r == tavro::OutOfMemory ||
                  r == tavro::ReadFailure,
              target, "a result the reader does not return");
    }
    state.entries.clear();
    state.index.clear();
    return 0;
}
