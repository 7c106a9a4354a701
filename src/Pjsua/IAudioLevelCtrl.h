#pragma once

namespace Pjsua {

// The engine's control of the system microphone level, as the audio driver sees it.
// The driver calls it from the audio device thread and holds it only through a
// Utils::WeakRef, so calls after the engine's end are refused by the driver. The
// implementation posts the work to the engine thread; calls never block. Levels are
// integer percent (0..100).
class IAudioLevelCtrl
{
public:
    virtual ~IAudioLevelCtrl() = default;

    // Kept for the layout of the interface; nothing in this system calls them.
    virtual int QueryLevelScale() = 0;
    virtual void SetReserved1(int value) = 0;
    virtual void SetReserved2(int value) = 0;

    // Current system microphone level in percent.
    virtual int GetMicLevel() = 0;
    // Sets the system microphone level (percent).
    virtual void SetMicLevel(int percent) = 0;

    virtual void SetReserved3(int value) = 0;

    // Changes the microphone level by delta percent, never below minLevel percent.
    virtual void CorrectMicGain(int delta, int minLevel) = 0;
};

} // namespace Pjsua
