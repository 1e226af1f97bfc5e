// Replays the corpus of a fuzz target in builds without libFuzzer: every regular file
// named on the command line, or found directly inside a directory named there, is given
// to LLVMFuzzerTestOneInput once. Exits non-zero when an argument cannot be read.

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool runFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A copy of exactly the file's size, so that reads past the end are caught.
    std::vector<uint8_t> input(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st {};
        if (stat(argv[i], &st) != 0) {
            std::perror(argv[i]);
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (!runFile(argv[i]))
                return 1;
            ++files;
            continue;
        }
        DIR* dir = opendir(argv[i]);
        if (dir == nullptr) {
            std::perror(argv[i]);
            return 1;
        }
        while (const dirent* entry = readdir(dir)) {
            std::string path = std::string(argv[i]) + "/" + entry->d_name;
            struct stat fst {};
            if (stat(path.c_str(), &fst) == 0 && S_ISREG(fst.st_mode)) {
                if (!runFile(path)) {
                    closedir(dir);
                    return 1;
                }
                ++files;
            }
        }
        closedir(dir);
    }
    std::printf("replayed %d inputs\n", files);
    return 0;
}
