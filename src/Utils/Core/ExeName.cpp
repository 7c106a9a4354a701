/*
 * Splits the command line into the program's own arguments and the rest, finds the program's full
 * path, and keeps both in one process-wide object. Init builds it, running the splitter twice:
 * once with a separator meant to match nothing, for the whole line, and once at a marker. The
 * argument pointers it hands out lead into those splitters, which must therefore live as long as
 * the object.
 */
#include "Utils/Core/ExeName.h"

#include <sstream>

#include <boost/filesystem.hpp>
#include <fmt/format.h>

#include "ESS/Assert.h"
#include "Platform/Base/ProgramPath.h"
#include "Utils/Core/StringUtils.h"

namespace Utils {

namespace {

ExeName* g_pExeName = nullptr;

// Holds every argument on its left side.
const char* const CNoSeparator = "NeverFindThisString...";

// The pointers stay valid only while args and its strings stay unchanged, so call this after the
// last argument has been added.
std::vector<char*> MakeArgv(std::vector<std::string>& args)
{
    std::vector<char*> res;
    res.reserve(args.size() + 1);
    for (auto& s : args) res.push_back(s.data());
    res.push_back(nullptr);
    return res;
}

bool PathExists(const std::wstring& path)
{
    // Errors other than absence leave the start-up through the library's exception.
    return !path.empty() && boost::filesystem::exists(boost::filesystem::path(path));
}

void DumpList(std::wostringstream& out, int argc, char** argv)
{
    out << L"[" << argc << L"]: ";
    for (int i = 0; i < argc; ++i) out << LocaleStringToUnicode(argv[i]) << L" ";
    out << L"\n";
}

} // namespace

CmdLineSplitter::CmdLineSplitter(int argc, char* argv[], const std::string& separator)
{
    ESS_ASSERT(argc >= 1);
    m_left.emplace_back(argv[0]);
    m_right.emplace_back(argv[0]);
    bool leftSide = true;
    for (int i = 1; i < argc; ++i)
    {
        // Split at "--", the line "prog a -- b" gives "prog a" on the left and "prog b" on the
        // right.
        if (separator == argv[i])
        {
            ESS_ASSERT(leftSide);
            leftSide = false;
            continue;
        }
        (leftSide ? m_left : m_right).emplace_back(argv[i]);
    }
    m_leftArgv = MakeArgv(m_left);
    m_rightArgv = MakeArgv(m_right);
}

std::wstring ObtainExeName(const std::string& argv0)
{
    namespace fs = boost::filesystem;
    const std::wstring arg = LocaleStringToUnicode(argv0);
    std::wstring res;
    if (fs::path(arg).is_absolute() && PathExists(arg)) res = arg;
    else res = Platform::GetModulePath();

    // Reached with nothing only when argv0 was not usable as it stood and the module path is
    // empty. canonical needs the file to exist and reports its absence through ec.
    if (res.empty())
    {
        boost::system::error_code ec;
        fs::path p = fs::canonical(fs::absolute(fs::path(arg)), ec);
        if (!ec) res = p.wstring();
    }

    // Also catches a non-empty module path that names no file, which skipped the step above.
    if (!PathExists(res))
    {
        res = Platform::CommandLineProgramPath();
        if (!PathExists(res))
            ESS_HALT(Utf8ToUnicode(fmt::format("ExeName, patched path doesn't exist path: {}, arg: {}",
                                               UnicodeToUtf8(res), argv0)));
    }
    return res;
}

ExeName::ExeName(int argc, char* argv[], const std::string& openMarker, const std::string& closeMarker)
{
    ESS_ASSERT(argc >= 1);
    m_allArgs = std::make_unique<CmdLineSplitter>(argc, argv, CNoSeparator);
    m_allArgc = m_allArgs->LeftArgc();
    m_allArgv = m_allArgs->LeftArgv();

    bool hasClose = false;
    for (int i = 0; i < argc; ++i)
        if (closeMarker == argv[i]) hasClose = true;

    // The closing marker wins: "prog x CLOSE y" makes "prog y" the own arguments, and an opening
    // marker before it stays an ordinary argument of the other side. With neither marker the own
    // side gets everything and the other only argv[0].
    if (hasClose)
    {
        m_splitter = std::make_unique<CmdLineSplitter>(argc, argv, closeMarker);
        m_argc = m_splitter->RightArgc();
        m_argv = m_splitter->RightArgv();
        m_splitArgc = m_splitter->LeftArgc();
        m_splitArgv = m_splitter->LeftArgv();
    }
    else
    {
        m_splitter = std::make_unique<CmdLineSplitter>(argc, argv, openMarker);
        m_argc = m_splitter->LeftArgc();
        m_argv = m_splitter->LeftArgv();
        m_splitArgc = m_splitter->RightArgc();
        m_splitArgv = m_splitter->RightArgv();
    }

    m_exeName = ObtainExeName(argv[0]);
    m_exeNameRaw = UnicodeToLocaleString(m_exeName);
    ESS_ASSERT(!m_exeName.empty() && !m_exeNameRaw.empty());
}

void ExeName::Init(int argc, char* argv[], const std::string& openMarker, const std::string& closeMarker)
{
    ESS_ASSERT(g_pExeName == 0);
    // The pointer is set only after the constructor succeeds, so an exception there leaves Exists
    // false.
    g_pExeName = new ExeName(argc, argv, openMarker, closeMarker);
}

const ExeName& ExeName::Instance()
{
    ESS_ASSERT(g_pExeName != 0);
    return *g_pExeName;
}

bool ExeName::Exists() { return g_pExeName != nullptr; }

std::wstring ExeName::Dump() const
{
    std::wostringstream out;
    out << L"    main";
    DumpList(out, m_argc, m_argv);
    out << L"splitted";
    DumpList(out, m_splitArgc, m_splitArgv);
    out << L"Binary: " << m_exeName << L"\n";
    return out.str();
}

} // namespace Utils
