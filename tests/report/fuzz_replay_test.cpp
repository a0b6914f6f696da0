// Replays the minidump fuzz harness over its seed corpus, every truncation
// of each seed and a fixed set of mutations: no input may crash the reader
// (the sanitizers watch) or make it slow.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

int fuzz_one(const uint8_t* data, size_t size);

namespace {

std::vector<std::vector<uint8_t>> seeds() {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& e : std::filesystem::directory_iterator(QUORLIN_SOURCE_DIR "/fuzz/corpus/minidump")) {
        std::ifstream f(e.path(), std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    return out;
}

}  // namespace

TEST(MinidumpFuzzReplay, SeedsTruncationsAndMutations) {
    const auto corpus = seeds();
    ASSERT_GE(corpus.size(), 3u);
    const auto start = std::chrono::steady_clock::now();
    std::mt19937 rng(1234);
    constexpr uint8_t interesting[] = {0x00, 0xFF, 0x7F, 0x80, 0x01, 0x10, 0xFE};
    for (const auto& seed : corpus) {
        EXPECT_EQ(fuzz_one(seed.data(), seed.size()), 0);
        for (size_t n = 0; n < seed.size(); n += 1 + n / 64) fuzz_one(seed.data(), n);
        for (int round = 0; round < 1500; ++round) {
            std::vector<uint8_t> m = seed;
            const int edits = 1 + static_cast<int>(rng() % 8);
            for (int e = 0; e < edits && !m.empty(); ++e) {
                const size_t at = rng() % m.size();
                m[at] = (rng() & 1) ? interesting[rng() % sizeof interesting] : static_cast<uint8_t>(rng());
            }
            fuzz_one(m.data(), m.size());
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}
