// Deflates the fuzzer's input and checks that zlib's inflate gives it back, that the
// size deflate_file reports is what reached the stream, and that the CRC and byte
// count kept on the way are right. The first input byte chooses the output kind:
// repositionable (the whole-input store fallback may apply) or not.
//
// With TAVRO_FUZZ the file is a libFuzzer target; otherwise it builds with a main that
// replays the files named on the command line (or the files in named directories).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/packer.h"
#include "archive/records.h"
#include "driver/errors.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_deflate: %s\n", what);
        std::abort();
    }
}

// A write-only memory stream without a seek function: it cannot be repositioned.
ssize_t append_to_vector(void* cookie, const char* bytes, size_t size) {
    static_cast<std::vector<std::uint8_t>*>(cookie)->insert(
        static_cast<std::vector<std::uint8_t>*>(cookie)->end(), bytes, bytes + size);
    return static_cast<ssize_t>(size);
}

std::vector<std::uint8_t> inflate_raw(const std::vector<std::uint8_t>& stream,
                                      std::size_t expected) {
    std::vector<std::uint8_t> out(expected + 1);
    z_stream z{};
    check(inflateInit2(&z, -15) == Z_OK, "inflateInit2");
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    check(rc == Z_STREAM_END, "the stream does not inflate to its end");
    check(z.avail_in == 0, "bytes after the end of the deflate stream");
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavro::archive;
    const bool seekable = size > 0 && (data[0] & 1) != 0;

    const int input = memfd_create("fuzz_deflate_input", 0);
    check(input >= 0, "memfd_create");
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = write(input, data + done, size - done);
        check(n > 0, "write to memfd");
        done += static_cast<std::size_t>(n);
    }
    lseek(input, 0, SEEK_SET);

    std::vector<std::uint8_t> written;
    char* memory = nullptr;
    std::size_t memory_size = 0;
    std::FILE* output = nullptr;
    if (seekable) {
        output = open_memstream(&memory, &memory_size);
        // The archive output stands after a local header when the packer deflates; a
        // stream at position 0 would not count as repositionable.
        std::fputc('H', output);
    } else {
        output = fopencookie(&written, "w",
                             cookie_io_functions_t{nullptr, append_to_vector, nullptr, nullptr});
    }
    check(output != nullptr, "output stream");

    InputState input_state;
    input_state.input_handle = input;
    tavro::ArchiveEntry entry;
    entry.internal_attributes = 0xFFFF;
    std::uint16_t method = 8;
    std::uint64_t compressed = 0;
    tavro::RunEnding ending;
    check(deflate_file(entry, input_state, output, method, compressed, ending) == tavro::Ok,
          "deflate_file failed");
    std::fclose(output);
    close(input);
    if (seekable) {
        written.assign(memory + 1, memory + memory_size);
        std::free(memory);
    }

    check(compressed == written.size(), "returned size differs from the bytes written");
    check(input_state.input_count == size, "input count");
    const auto crc = static_cast<std::uint32_t>(crc32(0, data, static_cast<uInt>(size)));
    check(input_state.running_crc == crc, "running CRC");
    check(entry.internal_attributes <= 1, "text classification not made");
    const std::vector<std::uint8_t> original(data, data + size);
    if (method == 0) {
        check(seekable, "store fallback on a stream that cannot be repositioned");
        check(written == original, "stored data differs from the input");
    } else {
        check(method == 8, "method");
        check(inflate_raw(written, size) == original, "inflated data differs from the input");
    }
    return 0;
}

#ifndef TAVRO_FUZZ
#include <dirent.h>
#include <sys/stat.h>

namespace {

std::vector<std::uint8_t> read_file(const std::string& name) {
    std::vector<std::uint8_t> bytes;
    std::FILE* f = std::fopen(name.c_str(), "rb");
    check(f != nullptr, "cannot open a corpus file");
    std::uint8_t chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    std::fclose(f);
    return bytes;
}

int replay(const std::string& name) {
    struct stat st {};
    check(stat(name.c_str(), &st) == 0, "cannot examine a corpus path");
    if (!S_ISDIR(st.st_mode)) {
        const std::vector<std::uint8_t> bytes = read_file(name);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        return 1;
    }
    int count = 0;
    DIR* dir = opendir(name.c_str());
    check(dir != nullptr, "cannot open a corpus directory");
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') count += replay(name + "/" + e->d_name);
    }
    closedir(dir);
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 0;
    for (int i = 1; i < argc; ++i) count += replay(argv[i]);
    std::printf("fuzz_deflate: %d inputs replayed\n", count);
    return count > 0 ? 0 : 1;
}
#endif
