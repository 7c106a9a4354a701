#pragma once
// How a port joins the audio bridge: which slots it sends to and hears.

namespace PjShared {

enum PjPortConnectionRule : unsigned
{
    SendToSoundCard = 1,       // slot 0 (the speaker) hears the port
    SendToOthers = 2,          // other slots that receive from others hear the port
    ReceiveFromSoundCard = 4,  // the port hears slot 0 (the microphone)
    ReceiveFromOthers = 8,     // the port hears other slots that send to others
};

// RTP streams 15, local players 3, the DTMF detector 8; the sound card holds 10.
inline constexpr unsigned c_ruleStream = 15;
inline constexpr unsigned c_rulePlayer = 3;
inline constexpr unsigned c_ruleDetector = 8;
inline constexpr unsigned c_ruleSoundCard = 10;
inline constexpr int c_soundCardConfSlot = 0;

} // namespace PjShared
