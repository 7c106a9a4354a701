#pragma once
#include <map>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>

#include "ESS/Exception.h"
#include "Utils/Core/AppEntry.h"

namespace Utils {

// A small persistent map from names to values in a text file, one "Name=<name>###Val=
// <value>" line per entry. The values are scrambled with a repeating built-in XOR key so
// that they are not readable at a glance. This is scrambling, not encryption: anyone with
// the program reads them back. Never store credentials here.
// One thread at a time; the file changes only on Save and Erase.
class MapCryptoStorage : boost::noncopyable
{
public:
    // A name or value the line format cannot carry (the message names the name).
    class FormatError : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };
    // The file could not be written ("<path> - <reason>"); the old file is intact.
    class SaveError : public ESS::Exception
    {
    public:
        using ESS::Exception::Exception;
    };

    // Loads path when it is an existing regular file; a file that does not load (cannot
    // be read, empty, a line that does not parse) is deleted when eraseBadFile is set,
    // otherwise the entries before the bad line stay.
    MapCryptoStorage(const boost::filesystem::path& path, bool eraseBadFile);
    ~MapCryptoStorage();

    bool IsEmpty() const { return m_ids.empty(); }
    // Fatal "!IsEmpty()" on an empty map.
    bool FieldExist(const std::string& name) const;
    // The plain value; empty when the map is empty or the name has no entry.
    std::string GetField(const std::string& name) const;
    // Stores the value scrambled, in memory. Fatal for a name containing "###". Throws
    // FormatError when the name or the scrambled value holds anything but printable
    // ASCII, "=" or "#" (or the name is empty): such entries would not load back.
    void SetField(const std::string& name, const std::string& value);
    // Rewrites the file: a new file beside it (mode 0600) replaces the old one by rename,
    // so a failure keeps the old file and a link at the path is replaced, not followed.
    // Fatal "!m_ids.empty()" for an empty map; SaveError on I/O failure.
    void Save();
    // Deletes the file and empties the map; fatal when there is no file to delete.
    void Erase();

    // The same operation scrambles and unscrambles.
    static std::string XorWithKey(const std::string& value, const std::string& key);
    static const std::string& ScrambleKey();

private:
    bool Load(const boost::filesystem::path& path);
    bool ParseLine(const std::string& line);
    static std::string GetKeyValue(const std::string& key, const std::string& part);

    boost::filesystem::path m_filePath;
    std::map<std::string, std::string> m_ids;   // name -> scrambled value
};

// The self-test entry "MapCryptoStorage": two entries saved and read back through three
// storages on "InstStorage.txt" in the temporary folder; throws ESS::TutException with
// the failed check. The file stays.
int StorageTest(const ArgStringList& args);
// Keeps the entry's registration in a program that wants it.
void LinkStorageTestEntry();

} // namespace Utils
