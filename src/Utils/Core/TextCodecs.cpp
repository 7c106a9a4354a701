/*
 * Chooses the codec for a text file from its declared name and, for Windows-1251 alone, from its
 * bytes.
 */
#include "Utils/Core/TextCodecs.h"

#include <QByteArray>
#include <QTextCodec>

namespace Utils {

bool IsWindows1251(const char* codecName)
{
    if (!codecName) return false;
    QTextCodec* named = QTextCodec::codecForName(codecName);
    // Compares codec objects rather than names, which is how aliases match.
    return named && named == QTextCodec::codecForName(Codecs::Windows1251);
}

QTextCodec* CodecForBytes(const QByteArray& bytes, const char* codecName)
{
    QTextCodec* named = codecName ? QTextCodec::codecForName(codecName) : nullptr;
    if (!IsWindows1251(codecName)) return named;
    QTextCodec* utf8 = QTextCodec::codecForName(Codecs::Utf8);
    QTextCodec::ConverterState state;
    // The decoded text is dropped; only the count of invalid characters matters. Plain ASCII
    // counts as UTF-8.
    utf8->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 ? utf8 : named;
}

} // namespace Utils
