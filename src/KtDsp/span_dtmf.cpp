/*
 * Turns a stream of 16-bit samples into keypad digits. dtmf_rx feeds eight filters in step, one
 * per frequency, and after each full block reads their energies, picks the strongest row and
 * column and wants the same answer twice running before it stores a digit. Filter state, block
 * position and the last decisions live in dtmf_rx_state_t, so the input may be cut anywhere.
 * dtmf_rx_init must come first; dtmf_rx_configure then replaces its limits.
 */
#include "KtDsp/span_dtmf.h"

#include <cmath>

#include "ESS/Assert.h"

namespace KtDsp {

namespace {

constexpr int64_t c_relativePeak = 6460;  // 8 dB in Q10
constexpr const char* c_positions = "123A456B789C*0#D";

} // namespace

void make_goertzel_descriptor(goertzel_descriptor_t* t, float freq, int sampleRate)
{
    const float ratio = freq / float(sampleRate);
    const float angle = float(double(ratio) * 6.283185307179586);
    const float c = float(std::cos(double(angle)));
    // Twice the cosine in Q14 is the cosine times 32768; the slightly smaller 32766 keeps the
    // result inside int16_t even for a cosine of 1. For 697 Hz at 8000 Hz this gives 27977.
    t->fac = int16_t(int32_t(c * 32766.0f));
    t->samples = DTMF_SAMPLES_PER_BLOCK;
}

void goertzel_init(goertzel_state_t* s, const goertzel_descriptor_t* t)
{
    s->s1 = s->s2 = 0;
    s->current_sample = 0;
    s->fac = t->fac;
    s->samples = t->samples;
}

int goertzel_update(goertzel_state_t* s, const int16_t amp[], int n)
{
    // The filter takes nothing more once its block is full, until goertzel_result resets
    // current_sample.
    if (n > s->samples - s->current_sample) n = s->samples - s->current_sample;
    for (int i = 0; i < n; ++i)
    {
        const int16_t t = s->s2;
        s->s2 = s->s1;
        // Wraps to 16 bits like the fixed-point filter it follows.
        s->s1 = int16_t(((int32_t(s->fac) * s->s2) >> 14) + (amp[i] >> 7) - t);
    }
    s->current_sample += n;
    return n;
}

int32_t goertzel_result(goertzel_state_t* s)
{
    const int16_t t = s->s2;
    s->s2 = s->s1;
    s->s1 = int16_t(((int32_t(s->fac) * s->s2) >> 14) - t);
    // 32-bit arithmetic that wraps (done unsigned to stay defined).
    const uint32_t a = uint32_t(int32_t(s->s1) * s->s1);
    const uint32_t b = uint32_t(int32_t(s->s2) * s->s2);
    const uint32_t c = uint32_t(int32_t(s->s2) * ((int32_t(s->s1) * s->fac) >> 14));
    const int32_t energy = int32_t(uint32_t(2) * (a + b - c));
    s->s1 = s->s2 = 0;
    s->current_sample = 0;
    return energy;
}

dtmf_rx_state_t* dtmf_rx_init(dtmf_rx_state_t* s, dtmf_digits_callback_t callback, void* user, int sampleRate)
{
    ESS_ASSERT(s->table.IsValid());
    s->digits_callback = callback;
    s->digits_callback_data = user;
    s->normal_twist = 6460;
    s->reverse_twist = 2572;
    s->threshold = 10438;
    s->last_hit = s->in_digit = 0;
    for (int i = 0; i < 4; ++i)
    {
        goertzel_descriptor_t row, col;
        make_goertzel_descriptor(&row, s->table.rows[i], sampleRate);
        make_goertzel_descriptor(&col, s->table.cols[i], sampleRate);
        goertzel_init(&s->row_out[i], &row);
        goertzel_init(&s->col_out[i], &col);
    }
    s->current_sample = 0;
    s->lost_digits = 0;
    s->current_digits = 0;
    s->digits[0] = 0;
    return s;
}

void dtmf_rx_configure(dtmf_rx_state_t* s, int twistDb, int reverseTwistDb, int thresholdDbm0)
{
    if (twistDb >= 0) s->normal_twist = int64_t(float(std::pow(10.0f, float(twistDb) / 10.0f)) * 1024.0f);
    if (reverseTwistDb >= 0)
        s->reverse_twist = int64_t(float(std::pow(10.0f, float(reverseTwistDb) / 10.0f)) * 1024.0f);
    // For -26 this is 10^(-29.14 / 20) * 2363411.25 = 82516.
    if (thresholdDbm0 > -99)
        s->threshold = int32_t(float(std::pow(10.0f, (float(thresholdDbm0) - 3.14f) / 20.0f)) * 2363411.25f);
}

char dtmf_rx_analyze_energies(dtmf_rx_state_t* s, const int64_t row[4], const int64_t col[4])
{
    int bestRow = 0;
    int bestCol = 0;
    for (int i = 1; i < 4; ++i)
    {
        if (row[i] > row[bestRow]) bestRow = i;
        if (col[i] > col[bestCol]) bestCol = i;
    }
    const int64_t r = row[bestRow];
    const int64_t c = col[bestCol];
    char hit = 0;
    // Both twist tests are strict: with a limit of 6461 and r = 102400, c = 646099 passes and c =
    // 646100 does not.
    if (r >= s->threshold && c >= s->threshold && c * 1024 < r * s->reverse_twist &&
        c * s->normal_twist > r * 1024)
    {
        int i = 0;
        for (; i < 4; ++i)
        {
            // The other tones of a group must lie about 8 dB below the winner: for c = 646000 a
            // second column may reach 102400 but not 102401.
            if (i != bestCol && col[i] * c_relativePeak > c * 1024) break;
            if (i != bestRow && row[i] * c_relativePeak > r * 1024) break;
        }
        if (i >= 4) hit = c_positions[bestRow * 4 + bestCol];
    }
    const char blockHit = hit;
    // A digit starts after two equal blocks and ends after two blocks without it.
    if (hit != s->in_digit && s->last_hit != s->in_digit)
    {
        hit = (hit != 0 && hit == s->last_hit) ? hit : 0;
        if (hit != 0)
        {
            // digits has one entry more than this limit, for the terminator. Without a callback
            // nothing empties the buffer, so further digits are just counted as lost.
            if (s->current_digits < DTMF_MAX_DIGITS)
            {
                s->digits[s->current_digits++] = hit;
                s->digits[s->current_digits] = 0;
            }
            else
            {
                ++s->lost_digits;
            }
        }
        s->in_digit = hit;
    }
    // A candidate that differed from the block before was cleared above, so it does not count as
    // the first of a pair: from silence, blocks 5, 6, 6 store nothing and one more 6 is needed.
    s->last_hit = hit;
    return blockHit;
}

namespace {

void AnalyzeGoertzelResult(dtmf_rx_state_t* s)
{
    // 64 bits, because the decision multiplies the energies by Q10 limits and the products outgrow
    // 32 bits.
    int64_t row[4];
    int64_t col[4];
    for (int i = 0; i < 4; ++i)
    {
        row[i] = goertzel_result(&s->row_out[i]);
        col[i] = goertzel_result(&s->col_out[i]);
    }
    dtmf_rx_analyze_energies(s, row, col);
}

} // namespace

int dtmf_rx(dtmf_rx_state_t* s, const int16_t amp[], int count)
{
    int processed = 0;
    while (processed < count)
    {
        // With 60 samples already in the block and 100 new ones, the first pass takes 42 and
        // analyses, the second takes 58 and leaves the block open.
        int n = DTMF_SAMPLES_PER_BLOCK - s->current_sample;
        if (n > count - processed) n = count - processed;
        for (int i = 0; i < 4; ++i)
        {
            goertzel_update(&s->row_out[i], amp + processed, n);
            goertzel_update(&s->col_out[i], amp + processed, n);
        }
        processed += n;
        s->current_sample += n;
        ESS_ASSERT(s->current_sample <= DTMF_SAMPLES_PER_BLOCK);
        if (s->current_sample < DTMF_SAMPLES_PER_BLOCK) break;
        s->current_sample = 0;
        AnalyzeGoertzelResult(s);
    }
    ESS_ASSERT(processed == count);
    if (s->current_digits > 0 && s->digits_callback)
    {
        s->digits_callback(s->digits_callback_data, s->digits, s->current_digits);
        s->digits[0] = 0;
        s->current_digits = 0;
    }
    return 0;
}

} // namespace KtDsp
