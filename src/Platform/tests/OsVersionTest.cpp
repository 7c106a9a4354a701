/*
 * Checks how the system's name and version numbers are read from an os-release file. Most readers
 * get a fixture path and a fixed machine and kernel pair, so their results do not depend on the
 * host; the last test asks the real system and checks little more than that the fields are filled.
 */
#include <gtest/gtest.h>

#include "Platform/OsVersion.h"

using Platform::OsVersionReader;

TEST(OsVersion, DebianFixture)
{
    OsVersionReader r(KT_TEST_DATA_DIR "/os-release-debian", {"x86_64", "6.1.0-18-amd64"});
    const auto& v = r.Get();
    EXPECT_EQ(2, v.osType);
    EXPECT_EQ(L"Debian GNU/Linux 12 (bookworm)", v.name);
    EXPECT_EQ(L"debian-12", v.shortName);
    EXPECT_EQ(12, v.major);
    // A version of "12" has no minor part, which counts as 0 and still appears in the text "12.0".
    EXPECT_EQ(0, v.minor);
    EXPECT_EQ(L"bookworm", v.releaseId);
    EXPECT_EQ(L"6.1.0-18-amd64", v.kernel);
    EXPECT_EQ(1, v.processorArchitecture);
    EXPECT_FALSE(v.is64);  // a 64-bit build: nothing emulated
    EXPECT_EQ(L"12.0", OsVersionReader::VersionText(v));
}

TEST(OsVersion, QuotingAndFallbacks)
{
    OsVersionReader r(KT_TEST_DATA_DIR "/os-release-quoted", {"aarch64", "5.15"});
    const auto& v = r.Get();
    EXPECT_EQ(L"Some \"Quoted\" OS 22.04.3 LTS (Jammy \"J\" $x)", v.name);  // no PRETTY_NAME
    EXPECT_EQ(L"someos-22.04.3", v.shortName);
    EXPECT_EQ(22, v.major);
    // The version splits at its dots into numbers, so "04" becomes 4, while the short name keeps
    // "22.04.3" as written.
    EXPECT_EQ(4, v.minor);
    EXPECT_EQ(3, v.build);
    EXPECT_EQ(3, v.processorArchitecture);

    // Malformed lines are dropped without an error: a lower-case key, a quote that never closes,
    // text after the closing quote. In D the file holds two backslashes, which unescape to one.
    auto f = OsVersionReader::ParseOsRelease("A=1\nlower=2\nBAD=\"x\nC='y' tail\nD=\"e\\\\f\"\n");
    EXPECT_EQ((std::map<std::string, std::string>{{"A", "1"}, {"D", "e\\f"}}), f);

    OsVersionReader missing(KT_TEST_DATA_DIR "/no-such-file", {"mips", ""});
    EXPECT_EQ(L"Linux", missing.Get().name);
    EXPECT_EQ(L"Linux", missing.Get().shortName);
    EXPECT_EQ(0, missing.Get().major);
    EXPECT_EQ(0, missing.Get().processorArchitecture);
}

TEST(OsVersion, ThisMachine)
{
    auto v = Platform::GetOsVersion();
    EXPECT_EQ(2, v.osType);
    EXPECT_FALSE(v.name.empty());
    EXPECT_FALSE(v.kernel.empty());
    EXPECT_EQ(v.name, Platform::GetOsVersion().name);
}
