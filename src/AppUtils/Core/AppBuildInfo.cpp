/*
 * Turns the build values from the generated header, or a record given by the caller, into version,
 * build and banner texts. Both constructors store the record and then run its full version through
 * AppVersion, so a malformed version shows up at construction, not at first use. The text methods
 * only read that record and build their strings on each call.
 */
#include "AppUtils/Core/AppBuildInfo.h"

#include <boost/format.hpp>

#include "AppUtils/Core/BuildInfoGen.h"
#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "Platform/OsServices.h"
#include "Utils/Core/LexicalCastV2.h"
#include "Utils/Core/ManagedList.h"
#include "Utils/Core/StringUtils.h"

namespace AppUtils {

namespace {

// The product name also serves as the program name.
AppBuildInfo::BuildInfo CompiledIn()
{
    AppBuildInfo::BuildInfo info;
    info.productName = KT_BUILD_PRODUCT_NAME;
    info.programName = KT_BUILD_PRODUCT_NAME;
    info.version = KT_BUILD_VERSION;
    info.brand = KT_BUILD_BRAND;
    info.ciJobName = KT_BUILD_CI_JOB_NAME;
    info.buildHost = KT_BUILD_HOST;
    info.gitCommit = KT_BUILD_GIT_COMMIT;
    info.gitBranch = KT_BUILD_GIT_BRANCH;
    info.buildNumber = KT_BUILD_NUMBER;
    info.ciJobNumber = KT_BUILD_CI_JOB_NUMBER;
    return info;
}

} // namespace

// The record must be in place before the check, which reads it through FullVersion.
AppBuildInfo::AppBuildInfo() : m_info(std::make_shared<const BuildInfo>(CompiledIn())) { CheckVersion(); }

AppBuildInfo::AppBuildInfo(const BuildInfo& info) : m_info(std::make_shared<const BuildInfo>(info))
{
    CheckVersion();
}

void AppBuildInfo::CheckVersion() const
{
    const std::string full = FullVersion();
    try {
        AppVersion v(full);
        (void)v;
    } catch (const std::exception& e) {
        ESS_HALT(Utils::LocaleStringToUnicode(
            (boost::format("Can't parse app version '%s'; %s") % full % e.what()).str()));
    }
}

std::string AppBuildInfo::FullVersion() const
{
    return m_info->version + "." + LexicalCast<std::string>(m_info->buildNumber);
}

// Job number 0 marks a build outside CI. Job "nightly", number 57, on host "b1" gives
// "CI:nightly.57@b1"; with number 0 it is "Dev:nightly@b1".
std::string AppBuildInfo::BuildText() const
{
    if (m_info->ciJobNumber != 0)
        return (boost::format("CI:%s.%s@%s") % m_info->ciJobName % m_info->ciJobNumber % m_info->buildHost).str();
    return (boost::format("Dev:%s@%s") % m_info->ciJobName % m_info->buildHost).str();
}

std::string AppBuildInfo::Banner(bool placeholders) const
{
    std::string program = m_info->programName;
    std::string brand = m_info->brand;
    // Only the program and brand names give way to placeholders; version and build details stay
    // real.
    if (placeholders) {
        program = Utils::UnicodeToLocaleString(Platform::Tr("<ProgramName>"));
        brand = Utils::UnicodeToLocaleString(Platform::Tr("<BrandName>"));
    }
    return (boost::format("%s (Brand: %s) ver. %s (build %s %s; git %s %s)") % program % brand % FullVersion() %
            (CompileDate() + " " + CompileTime()) % BuildText() % m_info->gitBranch % m_info->gitCommit)
        .str();
}

std::string AppBuildInfo::CiJobUrl() const
{
    // Without a job number or name there is no page to point to, so the result is empty.
    if (m_info->ciJobNumber == 0 || m_info->ciJobName.empty()) return {};
    return (boost::format("%s/job/%s/%s/") % KT_BUILD_CI_BASE_URL % m_info->ciJobName % m_info->ciJobNumber).str();
}

// The date and time are those of compiling this source file; a build that does not recompile it
// keeps the earlier ones.
std::string AppBuildInfo::CompileDate() { return __DATE__; }
std::string AppBuildInfo::CompileTime() { return __TIME__; }

AppVersion::AppVersion(const std::string& text)
{
    Utils::ManagedList<std::string> pieces;
    Utils::Split(text, ".", pieces, true);
    // Exactly four pieces are accepted, so "1.2.3" throws before any number is converted.
    if (pieces.Size() != 4) ESS_THROW_MSG(ESS::Exception, L"Bad parsed size!");
    major = LexicalCast<unsigned int>(*pieces[0]);
    minor = LexicalCast<unsigned int>(*pieces[1]);
    patch = LexicalCast<unsigned int>(*pieces[2]);
    build = LexicalCast<unsigned int>(*pieces[3]);
}

} // namespace AppUtils
