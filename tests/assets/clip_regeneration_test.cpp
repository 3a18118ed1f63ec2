// Runs the clip generator into a fresh folder and compares what it writes
// byte for byte with the committed clips and with the clips built into the
// program. Usage: clip_regeneration_test MAKE_CLIPS ASSETS_DIR

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "clip_set.h"
#include "process.h"

namespace {

std::string g_generator;
std::filesystem::path g_assets;

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Offset of the first differing byte, or -1 when equal.
long FirstDifference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return static_cast<long>(i);
    return a.size() == b.size() ? -1 : static_cast<long>(n);
}

// The generator's exit code, or -1 when it did not end normally within a minute.
int RunProgram(const std::string& program, const std::string& argument)
{
    testsupport::Process generator({program, argument}, {});
    return generator.WaitForExit(std::chrono::minutes(1)).value_or(-1);
}

TEST(ClipRegeneration, GeneratorWritesTheCommittedAndBuiltInClips)
{
    const testsupport::TempDir dir("clips");
    ASSERT_FALSE(dir.Path().empty());
    ASSERT_EQ(RunProgram(g_generator, dir.Path().string()), 0);

    for (const LevelClip& clip : ClipSet()) {
        const std::string name = "clip" + std::to_string(clip.number) + ".wav";
        SCOPED_TRACE(name);
        const auto made = ReadFile(dir.Path() / name);
        const auto committed = ReadFile(g_assets / name);
        ASSERT_EQ(made.size(), kClipImageSize);
        EXPECT_EQ(FirstDifference(made, committed), -1);
        EXPECT_EQ(FirstDifference(made, clip.bytes), -1);
    }
}

TEST(ClipRegeneration, UnwritableFolderFails)
{
    EXPECT_EQ(RunProgram(g_generator, "/nonexistent/clips"), 1);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: clip_regeneration_test MAKE_CLIPS ASSETS_DIR\n");
        return 2;
    }
    g_generator = argv[1];
    g_assets = argv[2];
    return RUN_ALL_TESTS();
}
