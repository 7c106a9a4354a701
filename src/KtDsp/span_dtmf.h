#pragma once
// Fixed-point DTMF receiver: eight Goertzel filters over blocks of 102 samples, with
// the frequencies taken from a table (the standard or the special set) and the sample
// rate as a parameter. Integer-only while running; set-up uses floating point.
//
// Every sample sequence is accepted. Not thread-safe: one user after set-up.
#include <cstdint>
#include <vector>

namespace KtDsp {

inline constexpr int DTMF_SAMPLES_PER_BLOCK = 102;
inline constexpr int DTMF_MAX_DIGITS = 128;

struct goertzel_descriptor_t
{
    int16_t fac = 0;  // 2*cos(2*pi*f/rate) in Q14
    int32_t samples = 0;
};

struct goertzel_state_t
{
    int16_t s2 = 0;
    int16_t s1 = 0;
    int16_t fac = 0;
    int32_t samples = 0;
    int32_t current_sample = 0;
};

void make_goertzel_descriptor(goertzel_descriptor_t* t, float freq, int sampleRate);
void goertzel_init(goertzel_state_t* s, const goertzel_descriptor_t* t);
// Takes at most samples - current_sample of the n samples; returns how many it took.
int goertzel_update(goertzel_state_t* s, const int16_t amp[], int n);
// Block energy; restarts the filter.
int32_t goertzel_result(goertzel_state_t* s);

// Frequencies of one set: high group (columns) first, then low group (rows).
struct DtmfFreqTable
{
    std::vector<float> cols;
    std::vector<float> rows;

    bool IsValid() const { return cols.size() == 4 && rows.size() == 4; }
};

typedef void (*dtmf_digits_callback_t)(void* user, const char* digits, int count);

struct dtmf_rx_state_t
{
    dtmf_digits_callback_t digits_callback = nullptr;
    void* digits_callback_data = nullptr;
    int64_t normal_twist = 0;   // Q10: how far row energy may exceed column energy
    int64_t reverse_twist = 0;  // Q10: how far column energy may exceed row energy
    int32_t threshold = 0;      // minimum energy of both peaks
    goertzel_state_t row_out[4];
    goertzel_state_t col_out[4];
    char last_hit = 0;
    char in_digit = 0;
    int32_t current_sample = 0;
    int32_t lost_digits = 0;
    int32_t current_digits = 0;
    char digits[DTMF_MAX_DIGITS + 1] = {};
    DtmfFreqTable table;
};

// s->table must be filled first (fatal "s->table.IsValid()"). Returns s.
dtmf_rx_state_t* dtmf_rx_init(dtmf_rx_state_t* s, dtmf_digits_callback_t callback, void* user, int sampleRate);
// A negative twist leaves that twist; a threshold of -99 or below leaves the threshold.
void dtmf_rx_configure(dtmf_rx_state_t* s, int twistDb, int reverseTwistDb, int thresholdDbm0);
// Feeds count samples (0 allowed); calls the callback at most once, at the end. Returns 0.
int dtmf_rx(dtmf_rx_state_t* s, const int16_t amp[], int count);

// The decision of one block from its eight energies (rows and columns by index): the
// hit, then the persistence step that may append a digit. Returns the block's hit
// before persistence (0 = none). Exposed so that the decision can be checked exactly.
char dtmf_rx_analyze_energies(dtmf_rx_state_t* s, const int64_t rowEnergy[4], const int64_t colEnergy[4]);

} // namespace KtDsp
