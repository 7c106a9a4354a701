/*
 * Converts a text dump of packets into a 16-bit mono wave file. LoadPackets splits the text at its
 * braces and ParseHexArray turns each body into bytes; DecodePacket then checks one packet and
 * decodes its payload, and PcapToWave joins the samples and writes them. One decoder serves the
 * whole run and carries its state from packet to packet, so the order of the calls matters. The
 * helpers report bad input by throwing InputError, which PcapToWave turns into a message and exit
 * code 1.
 */
#include "PjOpus/PcapToWave.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <QString>

#include "Opus/OpusCpp.h"
#include "Utils/Core/MsWaveWriter.h"
#include "Utils/Core/StatisticElement.h"
#include "Utils/Core/StringUtils.h"

namespace PjOpus {

namespace {

using Packet = std::vector<unsigned char>;

// A file the conversion refuses; the text says what and where.
struct InputError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes "0xHH" of the text between one pair of braces; anything else in between
// is a separator.
Packet ParseHexArray(const std::string& text, unsigned packetNo)
{
    Packet p;
    std::size_t pos = text.find("0x");
    while (pos != std::string::npos) {
        // A digit past the end of the text counts as -1, like a character that is not hexadecimal,
        // so a cut-off "0x4" fails the same test.
        const int hi = pos + 2 < text.size() ? HexDigit(text[pos + 2]) : -1;
        const int lo = pos + 3 < text.size() ? HexDigit(text[pos + 3]) : -1;
        // Refuses "0x123" instead of reading it as 0x12 and dropping the 3.
        const bool longer = pos + 4 < text.size() && HexDigit(text[pos + 4]) >= 0;
        if (hi < 0 || lo < 0 || longer)
            throw InputError("packet " + std::to_string(packetNo) + ": byte at '" + text.substr(pos, 6) +
                             "' is not 0x followed by two hexadecimal digits");
        p.push_back(static_cast<unsigned char>(hi * 16 + lo));
        pos = text.find("0x", pos + 4);
    }
    if (p.empty()) throw InputError("packet " + std::to_string(packetNo) + " is empty");
    return p;
}

std::vector<Packet> LoadPackets(const std::string& fileName)
{
    std::ifstream in(fileName, std::ios::binary);
    if (!in) throw InputError("cannot open '" + fileName + "'");
    std::ostringstream all;
    // An empty file sets the fail bit of the string stream, not of the input, and so passes as a
    // text without packets.
    all << in.rdbuf();
    if (in.bad()) throw InputError("cannot read '" + fileName + "'");
    const std::string text = all.str();

    std::vector<Packet> packets;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = text.find('{', pos);
        // Both searches start at the same place, so a stray '}' ahead of the next '{' shows up as
        // close < open.
        const std::size_t close = text.find('}', pos);
        if (open == std::string::npos) {
            if (close != std::string::npos) throw InputError("a '}' without its '{' at offset " + std::to_string(close));
            break;
        }
        const unsigned no = unsigned(packets.size()) + 1;
        if (close == std::string::npos || close < open)
            throw InputError("braces do not pair near packet " + std::to_string(no));
        const std::string body = text.substr(open + 1, close - open - 1);
        // close is the first '}' after open, so a nested or unclosed '{' ends up inside the body,
        // as in "{0x01 {0x02}".
        if (body.find('{') != std::string::npos) throw InputError("braces do not pair in packet " + std::to_string(no));
        packets.push_back(ParseHexArray(body, no));
        pos = close + 1;
    }
    return packets;
}

constexpr unsigned c_rtpHeaderSize = 12;
constexpr unsigned c_rate = 16000;

// The samples of one RTP packet's Opus payload (exactly one frame).
void DecodePacket(Opus::Decoder& dec, Opus::ParseResult& parse, const Packet& p, unsigned no,
                  std::vector<short>& samples)
{
    // Has to precede the unsigned subtraction below, which would wrap for 10 bytes; exactly 12
    // bytes pass here and are refused as an empty payload.
    if (p.size() < c_rtpHeaderSize)
        throw InputError("packet " + std::to_string(no) + " is shorter than an RTP header (" +
                         std::to_string(p.size()) + " bytes)");
    const unsigned char* payload = p.data() + c_rtpHeaderSize;
    const unsigned size = unsigned(p.size() - c_rtpHeaderSize);
    if (size == 0) throw InputError("packet " + std::to_string(no) + " has an empty payload");
    const Opus::Result r = Opus::Parse(payload, size, parse);
    if (!r.IsOk()) throw InputError("packet " + std::to_string(no) + ": " + r.TypedError()->Value().Text());
    if (parse.m_parsedFrames.size() != 1)
        throw InputError("packet " + std::to_string(no) + " holds " + std::to_string(parse.m_parsedFrames.size()) +
                         " Opus frames, not one");
    // Restores the full length that the resize below cut for the previous packet. An Opus frame
    // lasts at most 60 ms, 960 samples at 16 kHz, so 4096 are enough.
    samples.assign(4096, 0);
    KtDsp::RawFrame<short> frame(samples.data(), unsigned(samples.size()));
    const Opus::Result d = dec.Decode(payload, size, frame, false);
    if (!d.IsOk()) throw InputError("packet " + std::to_string(no) + ": " + d.TypedError()->Value().Text());
    samples.resize(frame.m_count);
}

std::string StatText(const Utils::IntStatistic& s)
{
    std::string t;
    s.ToString(t, Utils::StatAvg | Utils::StatMin | Utils::StatMax | Utils::StatCount);
    return t;
}

} // namespace

int PcapToWave(const Utils::ArgStringList& args, std::ostream& out)
{
    if (args.size() != 1) {
        out << "Usage: Softphone.exe /entry PcapToWave <file_name>" << std::endl;
        return -1;
    }
    const std::string inName = args.front();
    const std::string outName = inName + ".wav";
    try {
        const std::vector<Packet> packets = LoadPackets(inName);

        // Everything is decoded before the wave file is made, so a refused input
        // leaves no half-written file.
        Opus::Decoder dec(c_rate, 1);
        Opus::ParseResult parse;
        Utils::IntStatistic payloadStat, sampleStat;
        std::vector<short> all, one;
        for (unsigned i = 0; i < packets.size(); ++i) {
            DecodePacket(dec, parse, packets[i], i + 1, one);
            // Cannot wrap, since DecodePacket has thrown for a packet not longer than the header;
            // 172 bytes count as 160.
            payloadStat.Add(int(packets[i].size() - c_rtpHeaderSize));
            sampleStat.Add(int(one.size()));
            all.insert(all.end(), one.begin(), one.end());
        }
        {
            // Lives in a block of its own so that the writer is destroyed before success is
            // reported.
            Utils::MsWaveWriter wav(QString::fromStdString(outName), Utils::MsWaveBase::Pcm16, 1, int(c_rate));
            for (short s : all)
                if (!wav.Add(s)) throw InputError("the audio does not fit a wave file");
        }
        out << "Stats:\n" << "Payload: " << StatText(payloadStat) << "\nSamples: " << StatText(sampleStat)
            << std::endl;
        return 0;
    } catch (const InputError& e) {
        out << "PcapToWave: " << e.what() << std::endl;
    } catch (const ESS::Exception& e) {
        // By now unwinding has destroyed the writer, so a file it had begun is removed after its
        // destructor has run.
        std::remove(outName.c_str());
        out << "PcapToWave: " << Utils::UnicodeToUtf8(e.FullText()) << std::endl;
    }
    return 1;
}

} // namespace PjOpus
