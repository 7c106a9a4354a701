/*
 * Builds, for one direction, the table that translates between the media core's device names and
 * the system's. SplitNames drops the program's own devices and sorts the rest by direction,
 * NamesMatch pairs each name with a system endpoint, and BuildAudioDevList stores the pairs in an
 * AudioDevList. ResolveToPjNameOrDefault then answers a requested system name from that list,
 * falling back to the default entry.
 */
#include "PjsAudioDev/MatchPjAndSysAudioDevs.h"

#include <algorithm>
#include <cstring>

#include "ESS/Assert.h"
#include "PjsAudioDev/PjsAudioDev.h"
#include "PlatformMedia/PlatformAudioDeviceWatcher.h"
#include "Utils/Core/StringUtils.h"

namespace PjsAudioDev {

namespace {

namespace Tags = KtLogV2::StdTags;

// The program's own factory shows its devices under this driver name.
const char c_ownDriver[] = "Lustra";

std::wstring DeviceName(const pjmedia_aud_dev_info& info)
{
    // The length is bounded by the field size, so a name that fills the field without a terminator
    // is not read past its end.
    const size_t len = strnlen(info.name, sizeof(info.name));
    return Utils::LocaleStringToUnicode(std::string(info.name, len));
}

std::wstring Join(const std::vector<std::wstring>& items)
{
    std::wstring out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += L"\n\t";
        out += items[i];
    }
    return out;
}

} // namespace

// The resulting lists keep the order of devs, but a position in them is not a device index,
// because own devices and those of the other direction are left out.
PjDevNames SplitNames(const std::vector<pjmedia_aud_dev_info>& devs)
{
    PjDevNames names;
    for (const pjmedia_aud_dev_info& d : devs) {
        if (strncmp(d.driver, c_ownDriver, sizeof(d.driver)) == 0) continue;
        const std::wstring name = DeviceName(d);
        if (d.input_count != 0) names.input.push_back(name);
        if (d.output_count != 0) names.output.push_back(name);
    }
    return names;
}

namespace MatchPjAndSysAudioDevs {

void AudioDevList::Add(const std::wstring& pjName, const std::wstring& uiName, bool isDefault)
{
    ESS_ASSERT(!Exist(pjName));
    m_entries.push_back({pjName, uiName});
    // The default is kept as an index into m_entries; entries are only appended, so it stays
    // valid.
    if (isDefault) m_default = int(m_entries.size()) - 1;
}

int AudioDevList::IndexOfPjName(const std::wstring& pjName) const
{
    for (size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].pjName == pjName) return int(i);
    return -1;
}

// Two media core names can match the same endpoint and so share a uiName; the first one added is
// then returned.
int AudioDevList::IndexOfUiName(const std::wstring& uiName) const
{
    for (size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].uiName == uiName) return int(i);
    return -1;
}

// Callers check IndexOfUiName first when the name may be absent, as ResolveToPjNameOrDefault does.
std::wstring AudioDevList::ResolveToPjName(const std::wstring& uiName) const
{
    const int i = IndexOfUiName(uiName);
    ESS_ASSERT(i >= 0);
    return m_entries[size_t(i)].pjName;
}

std::wstring AudioDevList::ResolveToUiName(const std::wstring& pjName) const
{
    const int i = IndexOfPjName(pjName);
    ESS_ASSERT(i >= 0);
    return m_entries[size_t(i)].uiName;
}

std::pair<std::wstring, std::wstring> AudioDevList::GetDefault() const
{
    if (m_entries.empty()) return {};
    const Entry& e = m_entries[size_t(m_default >= 0 ? m_default : 0)];
    return {e.pjName, e.uiName};
}

std::wstring AudioDevList::GetDefaultPjName() const
{
    ESS_ASSERT(!IsEmpty());
    return GetDefault().first;
}

std::wstring AudioDevList::ToString() const
{
    std::wstring out = m_input ? L"Input " : L"Output";
    out += L" dev map (sysName#uiName): \n";
    for (size_t i = 0; i < m_entries.size(); ++i) {
        // The star marks the default row; no row has one while m_default is -1.
        if (int(i) == m_default) out += L"*";
        out += L"\t" + m_entries[i].uiName + L"#" + m_entries[i].pjName + L"\n";
    }
    return out;
}

// Only the shorter length is compared, which lets a name that was cut short on either side still
// match its full form.
bool NamesMatch(const std::wstring& sysName, const std::wstring& pjName)
{
    const std::u16string sys = Utils::ToUtf16(sysName);
    const std::u16string pj = Utils::ToUtf16(pjName);
    const size_t n = std::min(sys.size(), pj.size());
    // Equal prefixes pass the walk too: the locale code page is UTF-8, so comparing the
    // converted texts says nothing more than comparing the units.
    for (size_t i = 0; i < n; ++i) {
        // For the system name "Gerät" and the media core name "Ger?t USB", 5 units are compared
        // and '?' meets 0xE4, so they match. Against "Gerat" the '?' meets 0x61, which is below
        // 0x80, and the match fails. A character stored as two UTF-16 units needs two '?'.
        if (pj[i] == u'?') {
            if (sys[i] != u'?' && sys[i] < 0x80) return false;
        } else if (pj[i] != sys[i]) {
            return false;
        }
    }
    return true;
}

AudioDevList BuildAudioDevList(const KtLogV2::Log& log, const PlatformMedia::AudioDevices* sysDevs,
                               const std::vector<std::wstring>& pjNames, bool input)
{
    AudioDevList list(input);
    // An empty list takes the place of a null sysDevs, so the logging below needs no null checks;
    // the pairing loop still tests sysDevs itself.
    const PlatformMedia::AudioDevices none;
    const PlatformMedia::AudioDevices& sys = sysDevs ? *sysDevs : none;

    std::wstring sysText;
    for (size_t i = 0; i < sys.size(); ++i) {
        if (i) sysText += L"\n\t";
        sysText += Utils::Utf8ToUnicode(sys[i].ToString());
    }
    log.Add(Tags::Info, L"Creating {} AudioDevList from:\nSysList [sz={}]:\n\t{}\nPjList [sz={}]:\n\t{}",
            input ? L"input" : L"output", sys.size(), sysText, pjNames.size(), Join(pjNames));

    for (const std::wstring& pj : pjNames) {
        std::wstring uiName;
        bool isDefault = false;
        if (!sysDevs) {
            uiName = pj;
        } else {
            // No early stop: of several matching endpoints the last one counts.
            for (const PlatformMedia::AudioDevice& d : sys) {
                const bool m = NamesMatch(d.name, pj);
                log.Add(Tags::Info, L"Compare sys: '{}`, ( {}) & pj: '{}' res: {}", d.name, d.lookupName, pj,
                        m ? L"ok" : L"skiped");
                if (m) {
                    uiName = d.lookupName;
                    isDefault = d.isDefault;
                }
            }
        }
        // This has to come before Add, which halts the program on a name already in the list.
        if (list.IndexOfPjName(pj) != -1) {
            log.Add(Tags::Error, L"Duplicate device {} in pjsip!", pj);
            continue;
        }
        // The name is still empty when no endpoint matched, and such a device is left out of the
        // list.
        if (uiName.empty()) continue;
        log.Add(Tags::Info, L"Add sys: `{}` pj: '{}'", uiName, pj);
        list.Add(pj, uiName, isDefault);
    }
    return list;
}

AudioDevList BuildAudioDevList(const KtLogV2::Log& log, const PlatformMedia::AudioDeviceWatcher* watcher, bool input)
{
    PlatformMedia::AudioDevices sys;
    if (watcher) sys = watcher->GetDevices(input ? PlatformMedia::adtMicrophone : PlatformMedia::adtSpeakers);
    const PjAudioDevInfoList devs(log);
    const PjDevNames names = SplitNames(devs);
    // Null is passed when there is no watcher, not the empty sys list. With null every name is
    // paired with itself, while an empty list would match nothing and leave every device out.
    return BuildAudioDevList(log, watcher ? &sys : nullptr, input ? names.input : names.output, input);
}

} // namespace MatchPjAndSysAudioDevs

std::wstring ResolveToPjNameOrDefault(const MatchPjAndSysAudioDevs::AudioDevList& list, const std::wstring& sysName)
{
    if (!sysName.empty() && list.IndexOfUiName(sysName) != -1) return list.ResolveToPjName(sysName);
    // Without a marked default the answer is empty even if the list has entries, so GetDefault's
    // fallback to entry 0 is not used here.
    if (list.DefaultIndex() == -1) return {};
    return list.GetDefaultPjName();
}

} // namespace PjsAudioDev
