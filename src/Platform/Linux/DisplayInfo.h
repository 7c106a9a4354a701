#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace Linux {

// The display section of the system report, from the connected DRM connectors under
// /sys/class/drm (modes and EDID). No display server is asked: positions are unknown
// (every monitor starts at 0, 0) and the DPI stays 96. Never throws; any thread.

// Right and bottom inclusive; the empty rectangle is 0, 0, -1, -1.
struct Rect
{
    int left = 0, top = 0, right = -1, bottom = -1;
    int Width() const { return right - left + 1; }
    int Height() const { return bottom - top + 1; }
};

// The measured facts of one monitor; the initial values stay when a fact has no source.
struct ScreenData
{
    Rect geometry;
    Rect availableGeometry;
    int resolutionWidth = -1, resolutionHeight = -1;
    double dpiX = 96, dpiY = 96;
    double physicalWidthMM = -1, physicalHeightMM = -1;
    int depth = 32;
    int format = 6;
    unsigned flags = 2;          // 1 primary, 2 always set
    std::wstring name;
    int orientation = 2;         // 1 narrower than high, else 2
    double refreshRateHz = 60;

    std::wstring ToString() const;
};

// "[l, t - r, b]", with the legend "QRect [left, top - right, bottom]: " when asked.
std::wstring RectToString(const Rect& r, bool withLegend);

// What an EDID block tells: the preferred timing and the physical size.
struct EdidFacts
{
    int width = 0, height = 0;           // preferred mode in pixels, 0 when none
    double refreshHz = 0;                // of the preferred timing, 0 when none
    double widthMM = -1, heightMM = -1;  // -1 when unknown
};
// False for a block without the EDID header or shorter than 128 bytes.
bool ParseEdid(const std::string& bytes, EdidFacts& out);

// One connected connector of /sys/class/drm.
struct ConnectorRecord
{
    std::string name;        // "card0-eDP-1"
    std::string firstMode;   // first line of "modes" ("1920x1080"), the preferred mode
    std::string edid;        // raw bytes, empty when none
    bool internalPanel = false;   // eDP, LVDS or DSI
    bool bootVga = false;         // its card is the firmware's boot display
};

std::vector<ConnectorRecord> ReadConnectors(const std::string& root);
// Measures one connector; the primary flag is set by MeasureScreens.
ScreenData MeasureConnector(const ConnectorRecord& c);
// Primary first: the first internal panel, else the first connector of the boot display
// card, else the first connector; the others keep their order.
std::vector<ScreenData> MeasureScreens(const std::vector<ConnectorRecord>& connectors);

struct ScreenInfo
{
    std::wstring name;
    std::wstring description;
    double preferableScaleFactor = 1;
    Rect geometry;
    int pixelDensity = 1;
};

std::vector<ScreenInfo> GetScreens(bool withDescription, const std::string& root = {});
// The descriptions of GetScreens(true) with 50 dashes between two; headless: empty.
std::wstring GetMonitorsInfo(const std::string& root = {});

} // namespace Linux
