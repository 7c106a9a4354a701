/*
 * Runs the file helpers against real files in a temporary folder: existence, creating folders,
 * removing files and free disk space. The helpers report trouble through a false result and, where
 * the caller passes a string, an error text. An empty path is mostly an ordinary false result, but
 * for removal it is fatal.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "TestSupport/TempDir.h"
#include "Utils/Core/FileUtils.h"
#include "TestSupport/Fatal.h"

using namespace TestSupport;

namespace fs = boost::filesystem;

TEST(FileUtils, ExistsEnsureAndCreate)
{
    TempDir tmp;
    const fs::path file = tmp / "f.txt";
    WriteFile(file.string(), "x");

    EXPECT_TRUE(Utils::Exists(file));
    EXPECT_FALSE(Utils::Exists(tmp / "none"));
    EXPECT_FALSE(Utils::EnsureDirectory(fs::path()));
    EXPECT_FALSE(Utils::CreateDirectories(fs::path()));

    EXPECT_TRUE(Utils::EnsureDirectory(file));   // existing file: nothing made
    EXPECT_TRUE(fs::is_regular_file(file));

    const fs::path deep = tmp.Path() / "a" / "b" / "c";
    EXPECT_TRUE(Utils::EnsureDirectory(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(Utils::CreateDirectories(deep));   // already there
    EXPECT_FALSE(Utils::CreateDirectories(file / "sub"));   // a file is in the way
}

TEST(FileUtils, IsRegularFileAndRemoveFile)
{
    TempDir tmp;
    const fs::path file = tmp / "f.txt";
    WriteFile(file.string(), "x");

    // A marker value that shows which calls leave the error text alone. The empty path is such a
    // case: the result is false but no text is given, so a caller cannot rely on finding one.
    std::wstring err = L"untouched";
    EXPECT_FALSE(Utils::IsRegularFile(fs::path(), &err));
    EXPECT_EQ(L"untouched", err);
    EXPECT_TRUE(Utils::IsRegularFile(file, &err));
    EXPECT_FALSE(Utils::IsRegularFile(tmp.Path(), &err));
    EXPECT_EQ(tmp.Path().wstring() + L" is not a regular file.", err);
    EXPECT_FALSE(Utils::IsRegularFile(tmp / "none", &err));
    EXPECT_EQ(fs::path(tmp / "none").wstring() + L" does not exist.", err);
    // The error text is optional; a null pointer is accepted even when there is something to
    // report.
    EXPECT_FALSE(Utils::IsRegularFile(tmp / "none", nullptr));

    err = L"untouched";
    EXPECT_TRUE(Utils::RemoveFile(file, &err));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(Utils::RemoveFile(file, &err));   // missing counts as removed
    EXPECT_EQ(L"untouched", err);

    // A non-empty folder cannot be removed as a file.
    fs::create_directories(tmp.Path() / "d" / "e");
    EXPECT_FALSE(Utils::RemoveFile(tmp.Path() / "d", &err));
    // The part after " // " is the reason for the failure and may differ between systems, so the
    // test fixes the prefix and only asks that something follows it.
    EXPECT_EQ(0u, err.find(L"Can't delete file: " + (tmp.Path() / "d").wstring() + L" // ")) << err;
    EXPECT_GT(err.size(), (L"Can't delete file: " + (tmp.Path() / "d").wstring() + L" // ").size());
}

TEST(FileUtilsDeathTest, RemoveFileOfEmptyPathIsFatal)
{
    EXPECT_EXIT(Utils::RemoveFile(fs::path(), nullptr), testing::ExitedWithCode(3),
                ::TestSupport::FatalText("!filePath.empty\\(\\)"));
}

// Thresholds are in KiB and free space is in bytes, hence the shift by 10: 4194304 << 10 is
// 4294967296, which needs 64 bits. The two large thresholds are tried only if the volume has less
// free space than that, because otherwise "low" would be the wrong answer.
TEST(FileUtils, DiskSpaceThresholdsAbove4GiBDoNotWrap)
{
    TempDir tmp;
    auto avail = Utils::GetAvailableDiskSpace(tmp.Path());
    ASSERT_TRUE(avail.has_value());
    EXPECT_FALSE(Utils::GetAvailableDiskSpace(tmp / "none").has_value());

    // Free space cannot be below zero, so a threshold of 0 never reports low.
    EXPECT_FALSE(Utils::IsDiskSpaceLow(tmp.Path(), 0));
    EXPECT_FALSE(Utils::IsDiskSpaceLow(tmp / "none", 4000000000u));   // unreadable
    // 4194304 KiB is exactly 4 GiB: in 32 bits it wrapped to 0 and was never "low".
    if (*avail < (std::uint64_t(4194304) << 10)) EXPECT_TRUE(Utils::IsDiskSpaceLow(tmp.Path(), 4194304u));
    // The largest threshold (about 4 TiB) is above what a test machine's temp volume holds.
    if (*avail < (std::uint64_t(0xFFFFFFFFu) << 10)) EXPECT_TRUE(Utils::IsDiskSpaceLow(tmp.Path(), 0xFFFFFFFFu));
}
