/*
 * Describes the connected screens from the kernel's DRM files in sysfs, without asking a display
 * server. ReadConnectors collects raw records, MeasureConnector turns each into a ScreenData with
 * the help of ParseEdid, and MeasureScreens puts the primary screen first. GetScreens and
 * GetMonitorsInfo build their results and text on that order. The root argument is put before the
 * sysfs path, so a copy of the tree elsewhere can be read the same way.
 */
#include "Platform/Linux/DisplayInfo.h"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "Platform/Linux/SysFiles.h"
#include "Utils/Core/StringUtils.h"

namespace Linux {

namespace {

// Halves go up for negative values too: 1.5 gives 2, -1.5 gives -1.
int RoundHalfUp(double v) { return static_cast<int>(std::floor(v + 0.5)); }

template<class A, class B>
std::wstring Pair(A a, B b)
{
    std::wostringstream os;
    os << L"[" << a << L", " << b << L"]";
    return os.str();
}

// A text shorter than the prefix compares unequal, so it needs no length check.
bool HasPrefix(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

std::wstring RectToString(const Rect& r, bool withLegend)
{
    std::wostringstream os;
    if (withLegend) os << L"QRect [left, top - right, bottom]: ";
    os << L"[" << r.left << L", " << r.top << L" - " << r.right << L", " << r.bottom << L"]";
    return os.str();
}

std::wstring ScreenData::ToString() const
{
    // The mean of both axes, with 96 dpi as scale 1: 144 on both gives a scale of 1.5 and,
    // rounded, a pixelDensity of 2.
    const double logical = (dpiX + dpiY) / 2;
    const double scale = logical / 96;
    // Unknown (-1) or zero sizes (projectors) give 0, not a division by them.
    double physicalDpi = 0;
    // 12.7 is half of the 25.4 mm in an inch, which averages the two axes: 1920 pixels on 480 mm
    // and 1080 on 270 mm are 4 + 4 pixels per mm, so 101.6 dpi.
    if (physicalWidthMM > 0 && physicalHeightMM > 0)
        physicalDpi = (geometry.Width() / physicalWidthMM + geometry.Height() / physicalHeightMM) * 12.7;
    std::wostringstream os;
    os << L"geometry: " << RectToString(geometry, false) << L"\n"
       << L"screenResolution: " << Pair(resolutionWidth, resolutionHeight) << L"\n"
       << L"availableGeometry: " << RectToString(availableGeometry, false) << L"\n"
       << L"dpi: " << Pair(dpiX, dpiY) << L"\n"
       << L"physicalSizeMM: " << Pair(physicalWidthMM, physicalHeightMM) << L"\n"
       << L"depth: " << depth << L"\n"
       << L"format: " << format << L"\n"
       << L"flags: " << flags << L"\n"
       << L"name: " << name << L"\n"
       << L"orientation: " << orientation << L"\n"
       << L"refreshRateHz: " << refreshRateHz << L"\n"
       << L"physicalDotsPerInch: " << physicalDpi << L"\n"
       << L"logicalDotsPerInch: " << logical << L"\n"
       << L"preferableScaleFactor: " << scale << L"\n"
       << L"pixelDensity: " << static_cast<double>(RoundHalfUp(scale));
    return os.str();
}

// Returns false with out untouched when the block is too short or the header differs. The 128-byte
// minimum also keeps each index below in range; the highest one read is 68.
bool ParseEdid(const std::string& bytes, EdidFacts& out)
{
    static const unsigned char header[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    if (bytes.size() < 128) return false;
    // char may be signed, so the byte passes through unsigned char first; otherwise 0xFF would
    // widen to a huge value.
    auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
    for (size_t i = 0; i < 8; ++i)
        if (b(i) != header[i]) return false;
    out = {};
    // Basic parameters: maximum image size in centimetres (0: unknown or projector).
    if (b(21) > 0 && b(22) > 0) {
        out.widthMM = b(21) * 10.0;
        out.heightMM = b(22) * 10.0;
    }
    // The first detailed timing descriptor is the preferred mode.
    const size_t d = 54;
    // The pixel clock is little-endian in units of 10 kHz: bytes 0x02, 0x3A give 0x3A02 = 14850,
    // or 148.5 MHz.
    const unsigned clock10k = b(d) | (b(d + 1) << 8);
    // A zero clock means that this descriptor holds no timing; the size from the basic parameters
    // then stands.
    if (clock10k != 0) {
        // Each 12-bit value has its low byte alone and its top four bits in a byte shared with its
        // neighbour: 0x80 with 0x70 in the shared byte gives 0x780 = 1920.
        const unsigned hActive = b(d + 2) | ((b(d + 4) & 0xF0) << 4);
        const unsigned hBlank = b(d + 3) | ((b(d + 4) & 0x0F) << 8);
        const unsigned vActive = b(d + 5) | ((b(d + 7) & 0xF0) << 4);
        const unsigned vBlank = b(d + 6) | ((b(d + 7) & 0x0F) << 8);
        const unsigned wMM = b(d + 12) | ((b(d + 14) & 0xF0) << 4);
        const unsigned hMM = b(d + 13) | ((b(d + 14) & 0x0F) << 8);
        out.width = static_cast<int>(hActive);
        out.height = static_cast<int>(vActive);
        // One refresh covers the blanking as well as the visible pixels: 2200 x 1125 = 2475000 per
        // frame at 148.5 MHz gives 60 Hz.
        const double total = double(hActive + hBlank) * double(vActive + vBlank);
        if (total > 0) out.refreshHz = clock10k * 10000.0 / total;
        // The descriptor's size is in millimetres and more precise than the basic one.
        if (wMM > 0 && hMM > 0) {
            out.widthMM = wMM;
            out.heightMM = hMM;
        }
    }
    return true;
}

std::vector<ConnectorRecord> ReadConnectors(const std::string& root)
{
    std::vector<ConnectorRecord> list;
    const std::string drm = root + "/sys/class/drm";
    std::vector<std::string> names;
    if (!TryListSysDir(drm, names)) return list;   // no DRM: a headless machine
    for (const auto& name : names) {
        // Connectors are "card<N>-<type>-<n>".
        size_t dash = name.find('-');
        // Entries such as "card0" (no dash) and "renderD128" (other prefix) are not connectors.
        if (!HasPrefix(name, "card") || dash == std::string::npos) continue;
        const std::string dir = drm + "/" + name;
        if (ReadSysValue(dir + "/status") != "connected") continue;
        ConnectorRecord c;
        c.name = name;
        std::string modes = ReadSysValue(dir + "/modes");
        // Keeps the first line only; without a line break find gives npos and substr takes the
        // whole text.
        c.firstMode = modes.substr(0, modes.find('\n'));
        if (!TryReadWhole(dir + "/edid", c.edid)) c.edid.clear();   // no EDID: sizes unknown
        const std::string type = name.substr(dash + 1);
        c.internalPanel = HasPrefix(type, "eDP") || HasPrefix(type, "LVDS") || HasPrefix(type, "DSI");
        // boot_vga belongs to the card, not the connector: for "card0-HDMI-A-1" it is read below
        // "card0", so connectors of one card share the answer.
        c.bootVga = ReadSysValue(drm + "/" + name.substr(0, dash) + "/device/boot_vga") == "1";
        list.push_back(c);
    }
    return list;
}

ScreenData MeasureConnector(const ConnectorRecord& c)
{
    ScreenData s;
    s.name = Utils::Utf8ToUnicode(c.name);
    EdidFacts edid;
    const bool hasEdid = ParseEdid(c.edid, edid);
    int w = 0, h = 0;
    // The mode from sysfs comes first; the EDID's preferred size stands in when that text is
    // missing, malformed or not positive.
    if (std::sscanf(c.firstMode.c_str(), "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) {
        w = edid.width;
        h = edid.height;
    }
    if (w > 0 && h > 0) {
        // The corners are inclusive: a width of 1920 ends at right = 1919.
        s.geometry = {0, 0, w - 1, h - 1};
        s.availableGeometry = s.geometry;
        s.resolutionWidth = w;
        s.resolutionHeight = h;
    }
    // The rate is rounded, 59.94 to 60, and a result of 1 or less leaves the field at its default.
    if (hasEdid) {
        s.physicalWidthMM = edid.widthMM;
        s.physicalHeightMM = edid.heightMM;
        // The device capability is a whole number of hertz.
        if (std::lround(edid.refreshHz) > 1) s.refreshRateHz = static_cast<double>(std::lround(edid.refreshHz));
    }
    s.format = s.depth == 16 ? 7 : 4;
    // 1 is for taller than wide; a square screen gets 2.
    s.orientation = s.geometry.Width() < s.geometry.Height() ? 1 : 2;
    s.flags |= 2;
    return s;
}

// The primary is the first internal panel, else the first connector on the boot card, else the
// first in the list. It moves to the front and the others keep their order: A, B, C with B
// internal becomes B, A, C.
std::vector<ScreenData> MeasureScreens(const std::vector<ConnectorRecord>& connectors)
{
    std::vector<ScreenData> screens;
    if (connectors.empty()) return screens;
    size_t primary = 0;
    bool found = false;
    for (size_t i = 0; i < connectors.size() && !found; ++i)
        if (connectors[i].internalPanel) { primary = i; found = true; }
    for (size_t i = 0; i < connectors.size() && !found; ++i)
        if (connectors[i].bootVga) { primary = i; found = true; }
    for (size_t i = 0; i < connectors.size(); ++i) {
        ScreenData s = MeasureConnector(connectors[i]);
        if (i == primary) {
            s.flags |= 1;
            screens.insert(screens.begin(), s);
        } else {
            screens.push_back(s);
        }
    }
    return screens;
}

// The number in "Screen#" is the position after that reordering, so Screen#0 is the primary and
// not necessarily the first connector listed.
std::vector<ScreenInfo> GetScreens(bool withDescription, const std::string& root)
{
    std::vector<ScreenInfo> list;
    const auto screens = MeasureScreens(ReadConnectors(root));
    for (size_t i = 0; i < screens.size(); ++i) {
        const ScreenData& s = screens[i];
        ScreenInfo info;
        info.name = s.name;
        if (withDescription)
            info.description = L"Screen#" + std::to_wstring(i) + L":\n" + s.ToString() + L"\n\n";
        info.preferableScaleFactor = (s.dpiX + s.dpiY) / 2 / 96;
        info.geometry = s.geometry;
        info.pixelDensity = RoundHalfUp(info.preferableScaleFactor);
        list.push_back(info);
    }
    return list;
}

std::wstring GetMonitorsInfo(const std::string& root)
{
    std::wstring text;
    const auto screens = GetScreens(true, root);
    for (size_t i = 0; i < screens.size(); ++i) {
        // The dashes go between screens only; each description already ends with a blank line.
        if (i > 0) text += std::wstring(50, L'-') + L"\n";
        text += screens[i].description;
    }
    return text;
}

} // namespace Linux
