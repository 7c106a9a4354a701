#pragma once
#include <boost/filesystem/path.hpp>

#include "Platform/Base/WritableDataDir.h"
#include "TestSupport/TempDir.h"

// A private folder per test, removed afterwards. While it lives TMPDIR and
// XDG_DATA_HOME point into it, so nothing reaches a shared or home folder.
class TestDirs : public TestSupport::PrivateHome
{
public:
    // The user's writable data folder as the program sees it: the private data home, or
    // the private temporary folder when running as root.
    boost::filesystem::path Data() const { return Platform::GetWritableDataDir(); }
};
