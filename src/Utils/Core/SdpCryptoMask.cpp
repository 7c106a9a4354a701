/*
 * Copies SDP text while replacing the key parameters of crypto lines with asterisks. MaskSdpCrypto
 * walks the text line by line and passes a line starting with "a=crypto:" to MaskCryptoLine,
 * appending other lines unchanged. Indentation and line ends are copied as they were.
 */
#include "Utils/Core/SdpCryptoMask.h"

#include <cctype>

namespace Utils {

namespace {

// Only s is lowered, so prefix must be given in lower case. The cast keeps bytes above 0x7F from
// reaching std::tolower as negative values, which is undefined.
bool StartsWithNoCase(const std::string& s, size_t pos, const char* prefix)
{
    for (size_t i = 0; prefix[i] != 0; ++i, ++pos) {
        if (pos >= s.size()) return false;
        if (std::tolower(static_cast<unsigned char>(s[pos])) != prefix[i]) return false;
    }
    return true;
}

// "a=crypto:<tag> <suite> <key-params> [<session-params>...]": every key parameter
// "<method>:<info>" of the third token keeps its method only.
std::string MaskCryptoLine(const std::string& line)
{
    static const size_t CPrefix = 9; // "a=crypto:"
    size_t tagEnd = line.find(' ', CPrefix);
    size_t suiteEnd = tagEnd == std::string::npos ? tagEnd : line.find(' ', tagEnd + 1);
    // With fewer than two spaces after the prefix the key field cannot be located, so everything
    // behind "a=crypto:" is replaced.
    if (suiteEnd == std::string::npos) return line.substr(0, CPrefix) + "***";
    size_t keysEnd = line.find(' ', suiteEnd + 1);
    if (keysEnd == std::string::npos) keysEnd = line.size();
    const std::string keys = line.substr(suiteEnd + 1, keysEnd - suiteEnd - 1);

    std::string masked;
    size_t pos = 0;
    for (;;) {
        const size_t end = keys.find(';', pos);
        const std::string param = keys.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        const size_t colon = param.find(':');
        // A parameter without a colon has no method to keep and is replaced whole: "inline:ab;cd"
        // gives "inline:***;***".
        masked += (colon == std::string::npos ? std::string() : param.substr(0, colon + 1)) + "***";
        if (end == std::string::npos) break;
        masked += ';';
        pos = end + 1;
    }
    // For "a=crypto:1 S inline:ab KDR=1" suiteEnd is 12 and keysEnd 22, so "a=crypto:1 S " and "
    // KDR=1" are kept around "inline:***".
    return line.substr(0, suiteEnd + 1) + masked + line.substr(keysEnd);
}

} // namespace

std::string MaskSdpCrypto(const std::string& sdp)
{
    std::string res;
    res.reserve(sdp.size());
    size_t pos = 0;
    while (pos < sdp.size()) {
        size_t eol = sdp.find('\n', pos);
        size_t next = eol == std::string::npos ? sdp.size() : eol + 1;
        size_t lineEnd = eol == std::string::npos ? sdp.size() : eol;
        if (lineEnd > pos && sdp[lineEnd - 1] == '\r') --lineEnd;
        // Leading blanks are tolerated so that an indented line cannot slip through.
        size_t start = pos;
        while (start < lineEnd && (sdp[start] == ' ' || sdp[start] == '\t')) ++start;
        if (StartsWithNoCase(sdp, start, "a=crypto:")) {
            res.append(sdp, pos, start - pos);
            res += MaskCryptoLine(sdp.substr(start, lineEnd - start));
            res.append(sdp, lineEnd, next - lineEnd);
        } else {
            res.append(sdp, pos, next - pos);
        }
        pos = next;
    }
    return res;
}

} // namespace Utils
