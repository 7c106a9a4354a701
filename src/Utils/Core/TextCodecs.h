#pragma once
class QByteArray;
class QTextCodec;

namespace Utils {

// The codec names the system uses for its text files, kept in one place.
namespace Codecs {
inline constexpr const char* Utf8 = "UTF-8";
// Configuration files written on Windows ("config.ini", "brand.ini").
inline constexpr const char* Windows1251 = "Windows-1251";
}

// True for Windows-1251 and its aliases: such files are read as UTF-8 when their
// bytes are valid UTF-8.
bool IsWindows1251(const char* codecName);

// The codec to decode bytes that are declared to be in codecName: UTF-8 in place of
// Windows-1251 when the bytes are valid UTF-8; else the named codec (null when Qt
// does not know the name).
QTextCodec* CodecForBytes(const QByteArray& bytes, const char* codecName);

} // namespace Utils
