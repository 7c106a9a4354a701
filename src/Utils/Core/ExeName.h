#pragma once
#include <memory>
#include <string>
#include <vector>

namespace Utils {

// Divides a command line at one separator argument. argv[0] heads both sides; the
// separator itself goes to neither. A second separator is fatal ("leftSide"), as is
// argc < 1. The argv vectors point into the strings owned by this object.
class CmdLineSplitter
{
public:
    CmdLineSplitter(int argc, char* argv[], const std::string& separator);
    CmdLineSplitter(const CmdLineSplitter&) = delete;
    CmdLineSplitter& operator=(const CmdLineSplitter&) = delete;

    int LeftArgc() const { return int(m_left.size()); }
    char** LeftArgv() { return m_leftArgv.data(); }
    const std::vector<std::string>& Left() const { return m_left; }

    int RightArgc() const { return int(m_right.size()); }
    char** RightArgv() { return m_rightArgv.data(); }
    const std::vector<std::string>& Right() const { return m_right; }

private:
    std::vector<std::string> m_left;
    std::vector<std::string> m_right;
    std::vector<char*> m_leftArgv;    // null-terminated
    std::vector<char*> m_rightArgv;   // null-terminated
};

// Process-wide record of the command line and the running program's full path.
// Created once by Init on the main thread before any other thread starts; read-only
// afterwards, so any thread may read it. Never destroyed.
class ExeName
{
public:
    // Own arguments: after closeMarker when present, else before openMarker.
    // Fatal on a second call ("g_pExeName == 0").
    static void Init(int argc, char* argv[], const std::string& openMarker,
                     const std::string& closeMarker);
    // Fatal before Init ("g_pExeName != 0").
    static const ExeName& Instance();
    static bool Exists();

    int Argc() const { return m_argc; }
    char** Argv() const { return m_argv; }
    int SplitArgc() const { return m_splitArgc; }
    char** SplitArgv() const { return m_splitArgv; }
    int AllArgc() const { return m_allArgc; }
    char** AllArgv() const { return m_allArgv; }
    const std::wstring& ExeFullName() const { return m_exeName; }
    const std::string& ExeFullNameRaw() const { return m_exeNameRaw; }

    // "    main[n]: args\nsplitted[n]: args\nBinary: path\n" for the start banner.
    std::wstring Dump() const;

private:
    ExeName(int argc, char* argv[], const std::string& openMarker, const std::string& closeMarker);

    int m_argc = 0;
    char** m_argv = nullptr;
    int m_splitArgc = 0;
    char** m_splitArgv = nullptr;
    int m_allArgc = 0;
    char** m_allArgv = nullptr;
    std::unique_ptr<CmdLineSplitter> m_allArgs;
    std::unique_ptr<CmdLineSplitter> m_splitter;
    std::wstring m_exeName;
    std::string m_exeNameRaw;
};

// The program path for argv0: argv0 itself when absolute and existing, else the
// module path, else the canonical argv0, else the command line's program path.
// Fatal when none of them exists.
std::wstring ObtainExeName(const std::string& argv0);

} // namespace Utils
