#pragma once
// Pairs the media core's device names with the names the user sees in the system, one
// list per direction. The softphone chooses devices by the system names; the media core
// opens them by its own. Engine thread; the lists are plain values.
#include <string>
#include <utility>
#include <vector>

#include "KtLogV2/KtLogNodeV2.h"
#include "PjMediaCore/pjmedia_audiodev.h"
#include "PlatformMedia/PlatformAudio.h"

namespace PlatformMedia { class AudioDeviceWatcher; }

namespace PjsAudioDev {

// Names of the media core's devices other than the program's own ("Lustra"), in index
// order; a device with both directions is in both lists.
struct PjDevNames
{
    std::vector<std::wstring> input;
    std::vector<std::wstring> output;
};
PjDevNames SplitNames(const std::vector<pjmedia_aud_dev_info>& devs);

namespace MatchPjAndSysAudioDevs {

class AudioDevList
{
public:
    struct Entry
    {
        std::wstring pjName;
        std::wstring uiName;
    };

    explicit AudioDevList(bool input) : m_input(input) {}

    // Fatal "!Exist(pjName)". A later default entry replaces an earlier one.
    void Add(const std::wstring& pjName, const std::wstring& uiName, bool isDefault);
    bool Exist(const std::wstring& pjName) const { return IndexOfPjName(pjName) != -1; }
    // Exact comparisons; -1 when absent.
    int IndexOfPjName(const std::wstring& pjName) const;
    int IndexOfUiName(const std::wstring& uiName) const;
    bool IsEmpty() const { return m_entries.empty(); }
    // Fatal "i >= 0" for a name not in the list.
    std::wstring ResolveToPjName(const std::wstring& uiName) const;
    std::wstring ResolveToUiName(const std::wstring& pjName) const;
    // {pjName, uiName} of the default entry, entry 0 without one, two empty texts for
    // an empty list.
    std::pair<std::wstring, std::wstring> GetDefault() const;
    // Fatal "!IsEmpty()".
    std::wstring GetDefaultPjName() const;
    // The device map for the log.
    std::wstring ToString() const;

    const std::vector<Entry>& Entries() const { return m_entries; }
    bool Input() const { return m_input; }
    int DefaultIndex() const { return m_default; }

private:
    std::vector<Entry> m_entries;
    bool m_input;
    int m_default = -1;
};

// True when the common prefix (in UTF-16 code units) of both names is equal, where a
// '?' of the media core's name also stands for any unit of 0x80 or more of the system
// name (a character that the media core's code page could not show). Case-sensitive; an
// empty name matches everything.
bool NamesMatch(const std::wstring& sysName, const std::wstring& pjName);

// The list of one direction. sysDevs: the system's endpoints of that direction, or null
// without a device watcher (each media core name is then paired with itself and no entry
// is the default). A media core name that no endpoint matches is left out; of several
// matching endpoints the last one counts; a duplicate media core name is logged at Error
// and skipped.
AudioDevList BuildAudioDevList(const KtLogV2::Log& log, const PlatformMedia::AudioDevices* sysDevs,
                               const std::vector<std::wstring>& pjNames, bool input);
// The same over the media core's current devices (it must be initialised) and the
// watcher's endpoints (watcher may be null).
AudioDevList BuildAudioDevList(const KtLogV2::Log& log, const PlatformMedia::AudioDeviceWatcher* watcher, bool input);

} // namespace MatchPjAndSysAudioDevs

// The media core name for a requested system name: its entry when listed, else the
// default entry's, else empty (the media core's default device).
std::wstring ResolveToPjNameOrDefault(const MatchPjAndSysAudioDevs::AudioDevList& list, const std::wstring& sysName);

} // namespace PjsAudioDev
