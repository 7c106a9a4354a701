/*
 * Keeps named values in a map and in a text file, one "Name=...###Val=..." line per entry. Values
 * are held scrambled both in memory and on disk: SetField scrambles, GetField reverses it, and
 * Load and Save carry the scrambled text as it is. The constructor loads an existing file, while
 * changes reach the disk only through Save. SetField accepts only text that the line format can
 * bring back unchanged.
 */
#include "Utils/Core/MapCryptoStorage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTextStream>
#include <boost/filesystem/operations.hpp>

#include "ESS/Assert.h"
#include "Utils/Core/ManagedList.h"
#include "Utils/Core/StringList.h"
#include "Utils/Core/StringUtils.h"
#include "Utils/Core/TextCodecs.h"

namespace Utils {

namespace {

const std::string g_valSeparator = "###";

// What a line can carry and load back unchanged: printable ASCII without the two
// characters of the line's framing ("=" and "#").
bool Carriable(const std::string& text)
{
    // Even a single "#" is refused: the name "a#" would give "a####Val=", where the separator is
    // found one character too early.
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E || c == '=' || c == '#') return false;
    // Empty text passes, so SetField tests for an empty name itself, while an empty value is
    // allowed.
    return true;
}

[[noreturn]] void ThrowSaveError(const std::string& path, const std::string& reason, const ESS::CppLocation& where)
{
    ESS::Throw(MapCryptoStorage::SaveError(Utf8ToUnicode(path + " - " + reason), where));
    ESS_THROW_NO_RETURN;
}

} // namespace

const std::string& MapCryptoStorage::ScrambleKey()
{
    // 11 letters; files are readable only with it. Upper-case letters chosen so that
    // lower-case text and digits mostly scramble into characters the line format carries.
    static const std::string key = "CACCCXCCCAC";
    return key;
}

// XOR with the same key undoes itself, so this one function both scrambles and restores. The key
// repeats along the value; with ScrambleKey, "1234" becomes "rspw" and a second call gives "1234"
// again.
std::string MapCryptoStorage::XorWithKey(const std::string& value, const std::string& key)
{
    ESS_ASSERT(!key.empty());
    std::string out(value);
    for (size_t i = 0; i < out.size(); ++i) out[i] = char(out[i] ^ key[i % key.size()]);
    return out;
}

// A missing file is no failure and leaves the storage empty. The error code overload makes a path
// that can't be examined count as missing instead of throwing.
MapCryptoStorage::MapCryptoStorage(const boost::filesystem::path& path, bool eraseBadFile) : m_filePath(path)
{
    boost::system::error_code ec;
    if (boost::filesystem::is_regular_file(path, ec) && !Load(path) && eraseBadFile) Erase();
}

MapCryptoStorage::~MapCryptoStorage() = default;

bool MapCryptoStorage::Load(const boost::filesystem::path& path)
{
    StringList lines;
    try {
        lines.LoadFromFile(QString::fromStdString(path.string()), Codecs::Windows1251);
    } catch (const ESS::Exception&) {
        return false;
    }
    // A file without lines counts as bad, so the constructor erases it when eraseBadFile is set.
    if (lines.isEmpty()) return false;
    for (const QString& line : lines)
        if (!ParseLine(line.toUtf8().toStdString())) return false;
    return true;
}

bool MapCryptoStorage::ParseLine(const std::string& line)
{
    ManagedList<std::string> parts;
    Split(line, g_valSeparator, parts, true);
    if (parts.Size() != 2) return false;
    const std::string name = GetKeyValue("Name", *parts[0]);
    const std::string value = GetKeyValue("Val", *parts[1]);
    if (name.empty()) return false;
    auto it = m_ids.find(name);
    // A repeated name is refused only when the earlier value is not empty; an empty one is
    // overwritten.
    if (it != m_ids.end() && !it->second.empty()) return false;
    m_ids[name] = value;
    return true;
}

// Gives an empty string for a wrong key as well as for an empty value. ParseLine rejects that for
// the name but accepts it for the value.
std::string MapCryptoStorage::GetKeyValue(const std::string& key, const std::string& part)
{
    ManagedList<std::string> pieces;
    Split(part, "=", pieces, false);
    if (pieces.Size() >= 2 && *pieces[0] == key) return *pieces[1];
    return std::string();
}

bool MapCryptoStorage::FieldExist(const std::string& name) const
{
    ESS_ASSERT(!IsEmpty());
    return m_ids.find(name) != m_ids.end();
}

std::string MapCryptoStorage::GetField(const std::string& name) const
{
    // IsEmpty goes first because FieldExist asserts on an empty storage. An absent name and an
    // empty value both return an empty string; FieldExist tells them apart.
    if (IsEmpty() || !FieldExist(name)) return std::string();
    return XorWithKey(m_ids.at(name), ScrambleKey());
}

void MapCryptoStorage::SetField(const std::string& name, const std::string& value)
{
    // A name holding the full separator fails this assertion, while a lone "#" or "=" raises
    // FormatError below.
    ESS_ASSERT(name.find(g_valSeparator) == std::string::npos);
    // Scrambling can turn a letter into a line feed, "=" or "#" ('a' ^ 'k' is "\n"):
    // such an entry would be silently corrupted by a save and a load.
    if (name.empty() || !Carriable(name))
        ESS_THROW_MSG(FormatError, L"MapCryptoStorage: the name '" + Utf8ToUnicode(name) +
                                       L"' can't be stored (printable ASCII without '=' and '#' only)");
    // The check is on the scrambled form, so ordinary text can be refused: a value starting with
    // "~" fails because '~' ^ 'C' is "=". The map changes only after both checks, so a refused
    // value leaves the old one.
    const std::string scrambled = XorWithKey(value, ScrambleKey());
    if (!Carriable(scrambled))
        ESS_THROW_MSG(FormatError, L"MapCryptoStorage: the value of '" + Utf8ToUnicode(name) +
                                       L"' can't be stored: its scrambled form breaks the line format");
    m_ids[name] = scrambled;
}

void MapCryptoStorage::Save()
{
    ESS_ASSERT(!m_ids.empty());
    StringList lines;
    for (const auto& [name, value] : m_ids)
        lines.append(QString::fromUtf8(("Name=" + name + g_valSeparator + "Val=" + value).c_str()));

    const std::string path = m_filePath.string();
    // The temporary file sits beside the target, so the rename stays within one file system and
    // replaces the old file in one step. mkostemp writes the chosen name into tmp.
    std::string tmp = path + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);   // O_EXCL, mode 0600
    if (fd < 0) ThrowSaveError(path, std::string("can`t create a new file: ") + std::strerror(errno), ESS_HERE);
    bool ok = false;
    {
        QFile file;
        // DontCloseHandle leaves the descriptor open after QFile is gone, for the fsync and close
        // below.
        if (file.open(fd, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::DontCloseHandle)) {
            QTextStream stream(&file);
            stream.setCodec(Codecs::Windows1251);
            lines.SaveToStream(stream);
            stream.flush();
            ok = stream.status() == QTextStream::Ok && file.flush();
        }
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    ok = ok && ::fsync(fd) == 0;
    // close stands on the left so that it runs even after a failed write.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(tmp.c_str());
        ThrowSaveError(path, "can`t write", ESS_HERE);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved first, since unlink may change errno.
        const int err = errno;
        ::unlink(tmp.c_str());
        ThrowSaveError(path, std::string("can`t replace: ") + std::strerror(err), ESS_HERE);
    }
}

void MapCryptoStorage::Erase()
{
    // The file must exist: remove returns false for a missing one, which fails the assertion.
    ESS_ASSERT(boost::filesystem::remove(m_filePath));
    m_ids.clear();
}

// Each block opens a new storage on the same file, so the values checked have been through a save
// and a load. The file is left behind, and a later run loads it and overwrites the same names.
int StorageTest(const ArgStringList&)
{
    const boost::filesystem::path file = boost::filesystem::path(QDir::tempPath().toStdString()) / "InstStorage.txt";
    const std::string url1 = "https://storage.example.com/a", id1 = "1234";
    const std::string url2 = "https://storage.example.com/b", id2 = "968768";
    {
        MapCryptoStorage storage(file, true);
        storage.SetField(url1, id1);
        storage.Save();
    }
    {
        MapCryptoStorage storage(file, true);
        if (!(storage.GetField(url1) == id1)) ESS::ThrowTutException(L"storage.GetField(url1) == id1", ESS_HERE);
        storage.SetField(url2, id2);
        storage.Save();
    }
    {
        MapCryptoStorage storage(file, true);
        if (!(storage.GetField(url1) == id1)) ESS::ThrowTutException(L"storage.GetField(url1) == id1", ESS_HERE);
        if (!(storage.GetField(url2) == id2)) ESS::ThrowTutException(L"storage.GetField(url2) == id2", ESS_HERE);
    }
    return 0;
}

namespace {
AppEntryRegistrar g_storageTest("MapCryptoStorage", &StorageTest, true);
}

// A reference to this empty function makes the linker take this object file from a static library,
// and g_storageTest with it.
void LinkStorageTestEntry() {}

} // namespace Utils
