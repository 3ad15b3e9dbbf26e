// The update path on the fuzzer's input, as a run that adds nothing performs it: read
// the archive, copy the preamble and every entry into a new archive, write the
// central directory and the end record, and read the new archive back. An archive
// the reader refuses ends there (a clean error); one it accepts must come through
// the copy without an error and read back with the same entries, the same preamble
// and comment, and every entry's local header, data and descriptor byte for byte.
//
// With TAVRO_FUZZ the file is a libFuzzer target; otherwise replay_main.cpp feeds it
// the committed corpus.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "archive/copy_run.h"
#include "archive/reader.h"
#include "archive/writer.h"
#include "archive_fuzz_support.h"
#include "driver/errors.h"

namespace {

constexpr const char* target = "fuzz_update_archive";
using tavro::fuzz::check;
using Bytes = std::vector<std::uint8_t>;

// The span that copy_entry takes: local header, name, local extra, data, descriptor.
std::uint64_t block_length(const tavro::ArchiveEntry& e) {
    return tavro::local_header_bytes + e.name_length() + e.extra_length() + e.compressed_size +
           tavro::archive::data_descriptor_length(e);
}

bool same_span(const Bytes& a, std::uint64_t at_a, const Bytes& b, std::uint64_t at_b,
               std::uint64_t length) {
    if (at_a + length > a.size() || at_b + length > b.size()) return false;
    return std::equal(a.begin() + at_a, a.begin() + at_a + length, b.begin() + at_b);
}

void check_same_entry(const tavro::ArchiveEntry& old, const tavro::ArchiveEntry& now) {
    check(old.stored_name == now.stored_name, target, "name changed");
    check(old.version_made_by == now.version_made_by && old.version_needed == now.version_needed &&
              old.flags == now.flags && old.local_flags == now.local_flags &&
              old.method == now.method && old.dos_time == now.dos_time && old.crc == now.crc &&
              old.compressed_size == now.compressed_size &&
              old.uncompressed_size == now.uncompressed_size && old.disk_start == now.disk_start &&
              old.internal_attributes == now.internal_attributes &&
              old.external_attributes == now.external_attributes,
          target, "a header field changed");
    check(old.extra == now.extra && old.central_extra == now.central_extra &&
              old.comment == now.comment,
          target, "an extra field or comment changed");
    // The offsets stay below 4 GiB, so the ZIP64 field keeps the very values it had.
    check(old.central_zip64 == now.central_zip64, target, "the ZIP64 field changed");
}

// Writes the new archive from the old one as the driver does; every step must pass.
void copy_archive(tavro::ArchiveState& state, const std::string& old_name,
                  const std::string& new_name) {
    std::FILE* in = std::fopen(old_name.c_str(), "rb");
    std::FILE* out = std::fopen(new_name.c_str(), "wb");
    check(in != nullptr && out != nullptr, target, "cannot open the archives");
    tavro::archive::CopyRun run;
    const tavro::ArchiveEntry* failed = nullptr;
    tavro::archive::gather_preamble(state, run);
    for (auto& entry : state.entries) {
        if (!tavro::archive::continues_run(run, *entry)) {
            check(tavro::archive::copy_gathered(state, run, in, out, &failed) == tavro::Ok, target,
                  "copy of accepted entries failed");
        }
        tavro::archive::gather_entry(state, run, *entry);
    }
    // In small pieces, so that the pieces' seams meet the entries' bytes too.
    while (run.length != 0) {
        check(tavro::archive::copy_gathered(state, run, in, out, &failed, 64) == tavro::Ok, target,
              "copy of accepted entries failed");
    }
    check(tavro::archive::write_central_directory(state, out) == tavro::Ok, target,
          "central directory not written");
    check(std::fclose(out) == 0 && std::ferror(in) == 0, target, "stream error");
    std::fclose(in);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tavro::fuzz::quiet_messages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const tavro::fuzz::MemoryFile old_file(data, size);
    tavro::ArchiveState old_state;
    const tavro::ZipError r = tavro::archive::read_archive(old_state, old_file.name());
    if (tavro::fuzz::expect_refusal)
        check(r != tavro::Ok, target, "a damaged archive was accepted");
    if (r != tavro::Ok) return 0;

    std::vector<std::uint64_t> old_offsets;
    for (const auto& entry : old_state.entries) old_offsets.push_back(entry->local_offset);
    const tavro::fuzz::MemoryFile new_file(nullptr, 0);
    copy_archive(old_state, old_file.name(), new_file.name());

    tavro::ArchiveState new_state;
    check(tavro::archive::read_archive(new_state, new_file.name()) == tavro::Ok, target,
          "the new archive does not read back");
    check(new_state.entry_count() == old_state.entry_count(), target, "entry count changed");
    check(new_state.preamble_length == old_state.preamble_length, target, "preamble changed");
    check(new_state.comment == old_state.comment, target, "archive comment changed");

    const Bytes old_bytes(data, data + size);
    const Bytes new_bytes = new_file.contents();
    check(same_span(old_bytes, 0, new_bytes, 0, old_state.preamble_length), target,
          "preamble bytes differ");
    for (std::size_t i = 0; i < new_state.entry_count(); ++i) {
        const tavro::ArchiveEntry& now = *new_state.entries[i];
        check_same_entry(*old_state.entries[i], now);
        check(now.local_offset == old_state.entries[i]->local_offset, target,
              "the new central header does not point at the copied entry");
        check(same_span(old_bytes, old_offsets[i], new_bytes, now.local_offset, block_length(now)),
              target, "entry bytes differ");
    }
    return 0;
}
