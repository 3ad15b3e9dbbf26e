// The main of the plain builds of the archive fuzz targets: feeds every file of the
// named directories (or the named files) to the target, as libFuzzer would. Inputs
// whose names begin with "refused-" are regression cases the reader must refuse.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using tavro::fuzz::check;

std::vector<std::uint8_t> read_file(const std::string& name) {
    std::vector<std::uint8_t> bytes;
    std::FILE* f = std::fopen(name.c_str(), "rb");
    check(f != nullptr, "replay", "cannot open a corpus file");
    std::uint8_t chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    std::fclose(f);
    return bytes;
}

int replay(const std::string& path, const std::string& base_name) {
    struct stat st {};
    check(stat(path.c_str(), &st) == 0, "replay", "cannot examine a corpus path");
    if (!S_ISDIR(st.st_mode)) {
        const std::vector<std::uint8_t> bytes = read_file(path);
        tavro::fuzz::expect_refusal = base_name.rfind("refused-", 0) == 0;
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        return 1;
    }
    int count = 0;
    DIR* dir = opendir(path.c_str());
    check(dir != nullptr, "replay", "cannot open a corpus directory");
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') count += replay(path + "/" + e->d_name, e->d_name);
    }
    closedir(dir);
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    LLVMFuzzerInitialize(&argc, &argv);
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string path = argv[i];
        count += replay(path, path.substr(path.rfind('/') + 1));
    }
    std::printf("%s: %d inputs replayed\n", argv[0], count);
    return count > 0 ? 0 : 1;
}
