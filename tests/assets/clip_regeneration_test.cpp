// Runs the clip generator into a fresh folder and compares what it writes
// byte for byte with the committed clips and with the clips built into the
// program. Usage: clip_regeneration_test MAKE_CLIPS ASSETS_DIR

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "clip_set.h"

extern char** environ;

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

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "clips-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~TempDir()
    {
        if (!path_.empty())
            std::filesystem::remove_all(path_);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

int RunProgram(const std::string& program, const std::string& argument)
{
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(ClipRegeneration, GeneratorWritesTheCommittedAndBuiltInClips)
{
    const TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(RunProgram(g_generator, dir.path().string()), 0);

    for (const LevelClip& clip : ClipSet()) {
        const std::string name = "clip" + std::to_string(clip.number) + ".wav";
        SCOPED_TRACE(name);
        const auto made = ReadFile(dir.path() / name);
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
