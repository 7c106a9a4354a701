#pragma once
// Masking of SRTP keys in SDP text, so that an SDP can be logged. Any thread.
#include <string>

namespace Utils {

// The SDP with the key parameters of every "a=crypto" line masked, so that it can be
// logged: "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***". A crypto line that cannot
// be parsed is masked after its tag.
std::string MaskSdpCrypto(const std::string& sdp);

} // namespace Utils
