#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace AppUtils {

// The facts fixed when the program was built and the texts made from them. Cheap:
// construct one wherever a text is needed; copies share one record. Any thread.
class AppBuildInfo
{
public:
    struct BuildInfo
    {
        std::string productName;
        std::string programName;
        std::string version;      // three dotted numbers
        std::string brand;
        std::string ciJobName;
        std::string buildHost;
        std::string gitCommit;    // "unknown" outside a git checkout
        std::string gitBranch;
        std::string extra;
        std::uint32_t buildNumber = 0;
        std::uint32_t ciJobNumber = 0;   // 0: a developer build
    };

    // The compiled-in record; fatal ("Can't parse app version ...") when the full
    // version does not read as four dotted numbers.
    AppBuildInfo();
    // A given record (the compile date and time stay the build's).
    explicit AppBuildInfo(const BuildInfo& info);

    const BuildInfo& Info() const { return *m_info; }

    // version "." buildNumber
    std::string FullVersion() const;
    // "CI:<job>.<number>@<host>" or, for a developer build, "Dev:<job>@<host>".
    std::string BuildText() const;
    // "<program> (Brand: <brand>) ver. <full> (build <date> <time> <build text>; git <branch> <commit>)";
    // with placeholders the program and brand are the translations of "<ProgramName>"
    // and "<BrandName>".
    std::string Banner(bool placeholders) const;
    // The build server's page of the job run; empty without a job name or number.
    std::string CiJobUrl() const;

    // "Mmm dd yyyy" and "hh:mm:ss" of the compilation.
    static std::string CompileDate();
    static std::string CompileTime();

private:
    void CheckVersion() const;

    std::shared_ptr<const BuildInfo> m_info;
};

// A dotted four-part version "major.minor.patch.build"; empty pieces are dropped.
// Throws ESS::Exception "Bad parsed size!" for another number of pieces and
// BadLexicalCast for a piece that is not a number.
struct AppVersion
{
    explicit AppVersion(const std::string& text);

    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    std::uint32_t build = 0;
};

} // namespace AppUtils
