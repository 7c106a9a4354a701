/*
 * Turns probe values into output in four ways: a text file per probe, a binary file per probe, one
 * shared pair of packed files, or running statistics for the console. The file writers share the
 * conversion code, which asks the derived class's Prepare for an open file and writes to it; the
 * console writer opens no file and folds values into minimum, maximum and sum until its line is
 * requested. A writer binds to a name when first opened and ignores other names while it stays
 * open. No locking happens here, so callers that share writers between threads must serialise the
 * calls.
 */
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <type_traits>

#include "SBACP/Probe.h"

// The four probe writer classes. The table of Probe.h creates them; they are declared
// here for tests and tools that drive one writer directly. A file that cannot be opened
// is fatal (text through the print hook, then exit code 3).
namespace SBACP {

namespace ProbeDetail {
// The name as files and the console show it: cut to kMaxProbeName, then at its last ".";
// suffix (if given) receives the text after that ".".
std::string BaseName(const char* name, std::string* suffix = nullptr);
// Working folder + base + "." + ext, cut to kMaxText.
std::string ProbePath(const std::string& base, const char* ext);
// Working folder + file, cut to kMaxText.
std::string PackedPath(const char* file);
// The two process-wide files of the packed format (null while closed).
FILE*& PackedText();
FILE*& PackedData();
void ClosePacked();
} // namespace ProbeDetail

// Shared by the three file formats: how values become file contents.
class C_ProbeFileBase : public C_ProbeBase
{
public:
    // Whatever the source type, scaled values are filed as 32-bit floats, so a binary probe gets
    // the extension "flt".
    void PutFloatsScaled(const float* v, int count, int stride, float scale, const char* name) override
    {
        PutScaled(v, count, stride, scale, name);
    }
    void PutInt32sScaled(const int32_t* v, int count, int stride, float scale, const char* name) override
    {
        PutScaled(v, count, stride, scale, name);
    }
    void PutInt16sScaled(const int16_t* v, int count, int stride, float scale, const char* name) override
    {
        PutScaled(v, count, stride, scale, name);
    }
    void PutInt8sScaled(const int8_t* v, int count, int stride, float scale, const char* name) override
    {
        PutScaled(v, count, stride, scale, name);
    }
    void PutFloats(const float* v, int count, int stride, const char* name) override
    {
        PutRaw(v, count, stride, ProbeFloat32, name);
    }
    void PutBools(const bool* v, int count, int stride, const char* name) override
    {
        PutRaw(v, count, stride, ProbeBoolean, name);
    }
    void PutInt32s(const int32_t* v, int count, int stride, const char* name) override
    {
        PutRaw(v, count, stride, ProbeInt32, name);
    }
    void PutInt16s(const int16_t* v, int count, int stride, const char* name) override
    {
        PutRaw(v, count, stride, ProbeInt16, name);
    }
    void PutInt8s(const int8_t* v, int count, int stride, const char* name) override
    {
        PutRaw(v, count, stride, ProbeInt8, name);
    }
    void PutFloat(float v, const char* name) override { PutRaw(&v, 1, 1, ProbeFloat32, name); }
    void PutBool(bool v, const char* name) override { PutRaw(&v, 1, 1, ProbeBoolean, name); }
    void PutInt32(int32_t v, const char* name) override { PutRaw(&v, 1, 1, ProbeInt32, name); }
    void PutInt16(int16_t v, const char* name) override { PutRaw(&v, 1, 1, ProbeInt16, name); }
    void PutInt8(int8_t v, const char* name) override { PutRaw(&v, 1, 1, ProbeInt8, name); }

protected:
    // Opens for type if needed (count values follow) and returns the data file.
    virtual FILE* Prepare(const char* name, int type, int count) = 0;
    virtual bool Text() const { return false; }

    template <class T> void PutScaled(const T* v, int count, int stride, float scale, const char* name)
    {
        // Called even for count 0, so an empty first put still opens the file and, in the packed
        // format, fixes the index entry at 0 values.
        FILE* f = Prepare(name, ProbeFloat32, std::max(count, 0));
        if (!f)
            return;
        if (Text()) {
            for (int i = 0; i < count; ++i)
                std::fprintf(f, "%f\n", static_cast<double>(static_cast<float>(v[i * stride]) * scale));
            return;
        }
        // Strided values are gathered into blocks so that fwrite gets contiguous data: 150 values
        // go out as 64, 64 and 22. An int32 beyond 2^24 in magnitude may be rounded by the
        // conversion to float.
        float staging[64];
        int done = 0;
        while (done < count) {
            const int n = std::min(64, count - done);
            for (int i = 0; i < n; ++i)
                staging[i] = static_cast<float>(v[(done + i) * stride]) * scale;
            std::fwrite(staging, sizeof(float), static_cast<size_t>(n), f);
            done += n;
        }
    }

    // Keeps the source type: text gets one value per line, binary the raw bytes in the machine's
    // own byte order. Elements are written one at a time because stride may skip some.
    template <class T> void PutRaw(const T* v, int count, int stride, int type, const char* name)
    {
        FILE* f = Prepare(name, type, std::max(count, 0));
        if (!f)
            return;
        for (int i = 0; i < count; ++i) {
            const T& x = v[i * stride];
            if (Text()) {
                if constexpr (std::is_floating_point_v<T>)
                    std::fprintf(f, "%f\n", static_cast<double>(x));
                else
                    std::fprintf(f, "%d\n", static_cast<int>(x));
            } else if constexpr (std::is_same_v<T, bool>) {
                // Stored as one byte, 0 or 1, whatever size the compiler gives bool.
                const uint8_t b = x ? 1 : 0;
                std::fwrite(&b, 1, 1, f);
            } else {
                std::fwrite(&x, sizeof(T), 1, f);
            }
        }
    }
};

// One file per probe: text or binary.
class C_ProbeSingleFile : public C_ProbeFileBase
{
public:
    ~C_ProbeSingleFile() override
    {
        if (m_file)
            std::fclose(m_file);
    }
    bool IsOpen() const override { return m_file != nullptr; }

protected:
    // Only the first call opens; both modes in use truncate an existing file. The path is built
    // from the name without its suffix, so "level.dB1" and "level.dB2" lead to the same path, and
    // slots with the same extension need different base names.
    void OpenFile(const char* name, const char* ext, const char* mode)
    {
        if (m_file)
            return;
        const std::string path = ProbeDetail::ProbePath(ProbeDetail::BaseName(name), ext);
        m_file = std::fopen(path.c_str(), (std::string(mode) + "e").c_str());  // close-on-exec
        if (!m_file)
            PrintFatalError("Can't open Output file %s", path.c_str());
    }
    // Open runs on every put but leaves an open file alone. The first put's type decides the file
    // name, so a slot should keep to one value type, or its binary file mixes element sizes.
    FILE* Prepare(const char* name, int type, int) override
    {
        Open(name, type);
        return m_file;
    }

    FILE* m_file = nullptr;
};

class C_ProbeTxt final : public C_ProbeSingleFile
{
public:
    void Open(const char* name, int) override { OpenFile(name, "txt", "w"); }

private:
    bool Text() const override { return true; }
};

class C_ProbeBin final : public C_ProbeSingleFile
{
public:
    void Open(const char* name, int type) override
    {
        // The extension is the only record of the element type, because the file has no header; a
        // float probe "mic" becomes "mic.flt".
        const char* ext = ProbeExtension(type);
        if (!ext)
            PrintFatalError("Unknown Probe type");
        OpenFile(name, ext, "wb");
    }
};

// All probes in one index file and one data file.
class C_ProbePkBin final : public C_ProbeFileBase
{
public:
    // Closes the pair shared by all packed writers: the first destructor closes it, later ones
    // find null pointers. While the pair stays closed, a surviving writer that is already indexed
    // gets a null file from Prepare and its puts do nothing.
    ~C_ProbePkBin() override { ProbeDetail::ClosePacked(); }
    bool IsOpen() const override { return m_indexWritten; }
    void Open(const char* name, int type) override
    {
        // References to the shared pointers, so the first writer to open sets them for all the
        // others.
        FILE*& text = ProbeDetail::PackedText();
        FILE*& data = ProbeDetail::PackedData();
        if (!text) {
            const std::string textPath = ProbeDetail::PackedPath("ProbePacked.txt");
            const std::string dataPath = ProbeDetail::PackedPath("ProbePacked.bin");
            text = std::fopen(textPath.c_str(), "we");
            if (!text)
                PrintFatalError("Can't open %s", textPath.c_str());
            data = std::fopen(dataPath.c_str(), "wbe");
            if (!data)
                PrintFatalError("Can't open %s", dataPath.c_str());
        }
        const char* ext = ProbeExtension(type);
        if (!ext)
            PrintFatalError("Unknown Probe type");
        // Leaves the line unfinished; Prepare adds the count and the newline, giving for example
        // "mic.flt 160".
        std::fprintf(text, "%s.%s", ProbeDetail::BaseName(name).c_str(), ext);
        m_indexWritten = true;
    }

protected:
    FILE* Prepare(const char* name, int type, int count) override
    {
        // The count is recorded at the first put only and the data file carries no marks between
        // records, so a reader can split it only if each probe keeps its count and the puts keep a
        // fixed order.
        if (!m_indexWritten) {
            Open(name, type);
            std::fprintf(ProbeDetail::PackedText(), " %d\n", count);
        }
        return ProbeDetail::PackedData();
    }

private:
    bool m_indexWritten = false;
};

// Minimum, average and maximum over the frames of one print period.
class C_ProbeCon final : public C_ProbeBase
{
public:
    bool IsOpen() const override { return !m_name.empty(); }
    void Open(const char* name, int) override
    {
        if (IsOpen())
            return;
        // Must come before the name and unit are set, because it clears both.
        ResetProbe();
        std::string suffix;
        m_name = ProbeDetail::BaseName(name, &suffix);
        // Picks the conversion used when printing: "dB1" means 20 log10, "dB2" means 10 log10, and
        // any other suffix prints the values as they are.
        m_unit = suffix == "dB1" ? 1 : suffix == "dB2" ? 2 : 0;
    }

    void PutFloatsScaled(const float* v, int n, int s, float scale, const char* name) override { Fold(v, n, s, scale, name); }
    void PutInt32sScaled(const int32_t* v, int n, int s, float scale, const char* name) override { Fold(v, n, s, scale, name); }
    void PutInt16sScaled(const int16_t* v, int n, int s, float scale, const char* name) override { Fold(v, n, s, scale, name); }
    void PutInt8sScaled(const int8_t* v, int n, int s, float scale, const char* name) override { Fold(v, n, s, scale, name); }
    void PutFloats(const float* v, int n, int s, const char* name) override { Fold(v, n, s, 1.0f, name); }
    void PutBools(const bool* v, int n, int s, const char* name) override { Fold(v, n, s, 1.0f, name); }
    void PutInt32s(const int32_t* v, int n, int s, const char* name) override { Fold(v, n, s, 1.0f, name); }
    void PutInt16s(const int16_t* v, int n, int s, const char* name) override { Fold(v, n, s, 1.0f, name); }
    void PutInt8s(const int8_t* v, int n, int s, const char* name) override { Fold(v, n, s, 1.0f, name); }
    void PutFloat(float v, const char* name) override { Fold(&v, 1, 1, 1.0f, name); }
    void PutBool(bool v, const char* name) override { Fold(&v, 1, 1, 1.0f, name); }
    void PutInt32(int32_t v, const char* name) override { Fold(&v, 1, 1, 1.0f, name); }
    void PutInt16(int16_t v, const char* name) override { Fold(&v, 1, 1, 1.0f, name); }
    void PutInt8(int8_t v, const char* name) override { Fold(&v, 1, 1, 1.0f, name); }

    void ResetProbe() override
    {
        m_name.clear();
        m_max = m_min = m_sum = 0.0f;
        m_count = 0;
        m_unit = 0;
    }
    // m_min and m_max can stay, because Fold restarts both from the next value when m_count is 0.
    void ClearStatistics() override
    {
        m_count = 0;
        m_sum = 0.0f;
    }
    int GetCount() const override { return m_count; }
    void Print() override { PrintMessage("%s", Line().c_str()); }

    std::string Line() const
    {
        // The mean is taken on the linear values and converted afterwards: with "dB1" a mean of
        // 0.1 prints as -20.0. The test on m_count avoids a division by zero.
        const float avg = m_count ? m_sum / m_count : 0.0f;
        char buf[kMaxText + 1];
        if (m_unit == 0) {
            std::snprintf(buf, sizeof(buf), "%s = [%3.1f %3.1f %3.1f]\n", m_name.c_str(),
                          static_cast<double>(m_min), static_cast<double>(avg), static_cast<double>(m_max));
        } else {
            // log10 of 0 is minus infinity, so a dB probe that saw a zero as its smallest value
            // shows that as its minimum.
            const double k = m_unit == 1 ? 20.0 : 10.0;
            std::snprintf(buf, sizeof(buf), "%s [dB] = [%3.1f %3.1f %3.1f]\n", m_name.c_str(),
                          k * std::log10(m_min), k * std::log10(avg), k * std::log10(m_max));
        }
        return buf;
    }

private:
    // An empty put returns before Open and so does not bind the name, unlike in the file writers.
    template <class T> void Fold(const T* v, int count, int stride, float scale, const char* name)
    {
        if (count < 1)
            return;
        Open(name, 0);
        for (int i = 0; i < count; ++i) {
            float x;
            // Booleans count as 100 or 0 and ignore scale, so the average reads as a percentage: 3
            // true values out of 4 give 75.0.
            if constexpr (std::is_same_v<T, bool>)
                x = v[i * stride] ? 100.0f : 0.0f;
            else
                x = static_cast<float>(v[i * stride]) * scale;
            if (m_count == 0) {
                m_max = m_min = x;
            } else {
                m_max = std::max(m_max, x);
                m_min = std::min(m_min, x);
            }
            m_sum += x;
            // Counts values, not frames: 10 puts of 160 values add 1600.
            ++m_count;
        }
    }

    // Empty means unbound; IsOpen relies on it.
    std::string m_name;
    float m_max = 0.0f, m_min = 0.0f, m_sum = 0.0f;
    int m_count = 0;
    int m_unit = 0;
};


} // namespace SBACP
