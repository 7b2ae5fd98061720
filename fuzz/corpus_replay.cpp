// Replays every file of a corpus folder through the fuzz comparison, so that
// inputs the fuzzer once found interesting keep being checked by ctest with
// the ordinary compiler.
#include "linebuffer_check.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    std::vector<std::filesystem::path> Files;
    for (const auto &Entry : std::filesystem::directory_iterator(argv[1]))
        if (Entry.is_regular_file())
            Files.push_back(Entry.path());
    std::sort(Files.begin(), Files.end());
    for (const auto &File : Files) {
        std::ifstream In(File, std::ios::binary);
        const std::vector<char> Bytes{std::istreambuf_iterator<char>(In), {}};
        std::fprintf(stderr, "%s (%zu bytes)\n", File.filename().c_str(), Bytes.size());
        linecheck::Check(reinterpret_cast<const std::uint8_t *>(Bytes.data()), Bytes.size());
    }
    // An empty or misnamed folder must not pass as "nothing went wrong".
    if (Files.empty()) {
        std::fprintf(stderr, "no corpus files in %s\n", argv[1]);
        return 1;
    }
    std::printf("replayed %zu corpus files, all matched the model\n", Files.size());
    return 0;
}
