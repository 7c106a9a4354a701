#pragma once
#include <cstdint>
#include <string>

#include <sys/types.h>

#include "Utils/Core/AppEntry.h"

// Scrambled log files: "LOGZ", the version word 0x2010AB01 (big-endian), then the UTF-8
// lines (each ending in CR LF) combined byte by byte by exclusive or with a key stream:
// key byte k is the top byte of the (k+1)-th output of MT19937 seeded with
// c_logScrambleSeed, running on across the whole file. This is obfuscation, not
// protection: anyone with the seed reads the file.
namespace KtLogV2 {

inline constexpr char c_logzMarker[4] = {'L', 'O', 'G', 'Z'};
inline constexpr std::uint32_t c_logzVersion = 0x2010AB01;
inline constexpr std::uint32_t c_logScrambleSeed = 0x4B744C67;
inline constexpr unsigned c_logDecodeBlock = 0x20000;

// Decodes one scrambled file into a UTF-8 file with a byte-order mark. Empty text on
// success, else one of "Can't open input file", "Bad size", "Bad header",
// "Bad version", "Can't open output file", "Can't write BOM to output file",
// "Error read block", "Error write block". Never throws for bad input.
std::string DecodeLogFile(const std::wstring& inputPath, const std::wstring& outputPath);

// "<folder>/<stem>_dc.log" for an input path.
std::wstring DecodedLogPath(const std::wstring& inputPath);

// The debug entries: one file, or every "*.log" of one folder in name order but the
// decoded ones ("_dc.log"); a file that does not decode is reported with its name and
// the others are still decoded. Usage errors give -1, any decoding error 1, success 0.
int LogDecrEntry(const Utils::ArgStringList& args);
int LogDecrPathEntry(const Utils::ArgStringList& args);

namespace Detail {
// Tests only: replaces the decoder's read call (nullptr restores read(2)).
using DecodeReadFn = ssize_t (*)(int fd, void* buf, size_t count);
void SetDecodeReadFnForTest(DecodeReadFn fn);
} // namespace Detail

} // namespace KtLogV2
