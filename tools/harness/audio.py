"""Test signals and their analysis (standard library only): WAV files, tones, clicks,
speech from espeak-ng, G.711 mu-law, Goertzel tone detection, onset of a click, and the
match of a speech envelope.

Samples are lists of ints (16-bit signed). Rates in Hz, times in seconds unless named
"_ms".
"""
import math
import os
import struct
import subprocess

FULL_SCALE = 32767


# ---------------------------------------------------------------- WAV

def write_wav(path, samples, rate):
    """Mono 16-bit PCM WAV, created with mode 0600."""
    data = struct.pack("<%dh" % len(samples), *[max(-32768, min(32767, int(s))) for s in samples])
    head = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    head += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16)
    head += b"data" + struct.pack("<I", len(data))
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(head + data)


def read_wav(path, partial=True):
    """(samples of the first channel, rate, data offset in bytes). A data chunk whose
    size is not final yet (a file still being written) runs to the end of the file, or
    raises ValueError when `partial` is false (a caller waiting for the complete file)."""
    with open(path, "rb") as f:
        raw = f.read()
    if raw[:4] != b"RIFF" or raw[8:12] != b"WAVE":
        raise ValueError("%s: not a WAV file" % path)
    pos, rate, channels, bits = 12, None, 1, 16
    while pos + 8 <= len(raw):
        cid, size = raw[pos:pos + 4], struct.unpack("<I", raw[pos + 4:pos + 8])[0]
        body = pos + 8
        if cid == b"fmt ":
            _, channels, rate, _, _, bits = struct.unpack("<HHIIHH", raw[body:body + 16])
        elif cid == b"data":
            if rate is None or bits != 16:
                raise ValueError("%s: not 16-bit PCM" % path)
            if not partial and (size == 0 or body + size > len(raw)):
                raise ValueError("%s: not complete yet" % path)
            end = len(raw) if size == 0 or body + size > len(raw) else body + size
            n = (end - body) // (2 * channels)
            vals = struct.unpack("<%dh" % (n * channels), raw[body:body + n * 2 * channels])
            return list(vals[::channels]), rate, body
        pos = body + size + (size & 1)
    raise ValueError("%s: no data chunk" % path)


# ---------------------------------------------------------------- signals

def tone(freq, seconds, rate, amplitude=0.3, start=0.0):
    """A sine of `amplitude` (share of full scale), its phase that of time `start`."""
    n = int(seconds * rate)
    a = amplitude * FULL_SCALE
    return [int(a * math.sin(2 * math.pi * freq * (i / rate + start))) for i in range(n)]


def silence(seconds, rate):
    return [0] * int(seconds * rate)


def burst(rate, freq=1000, ms=10, amplitude=0.7):
    """A short loud tone burst: a click that noise suppression and codecs keep."""
    return tone(freq, ms / 1000.0, rate, amplitude)


def click_track(rate, seconds, at, freq=1000, ms=10):
    """Silence with a burst starting at each time in `at`."""
    out = silence(seconds, rate)
    b = burst(rate, freq, ms)
    for t in at:
        i = int(t * rate)
        out[i:i + len(b)] = b[:max(0, len(out) - i)]
    return out[:int(seconds * rate)]


DTMF_KEYS = "123A456B789C*0#D"
DTMF_ROWS, DTMF_COLS = (697, 770, 852, 941), (1209, 1336, 1477, 1633)


def dtmf(digit, seconds, rate, amplitude=3000):
    """One digit's two tones played in-band, each about -20 dBm0 at the default amplitude."""
    i = DTMF_KEYS.index(digit)
    lo, hi = DTMF_ROWS[i // 4], DTMF_COLS[i % 4]
    return [int(amplitude * (math.sin(2 * math.pi * lo * k / rate) + math.sin(2 * math.pi * hi * k / rate)))
            for k in range(int(seconds * rate))]


def speech(path, text, rate=16000):
    """Speech by espeak-ng written as a mono 16-bit WAV at `rate`; returns the samples."""
    raw = path + ".espeak.wav"
    subprocess.run(["espeak-ng", "-s", "150", "-w", raw, text], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    samples, src_rate, _ = read_wav(raw)
    os.unlink(raw)
    out = resample(samples, src_rate, rate)
    write_wav(path, out, rate)
    return out


def resample(samples, src, dst):
    """Linear interpolation; enough for test signals."""
    if src == dst or not samples:
        return list(samples)
    n = int(len(samples) * dst / src)
    out = []
    for i in range(n):
        x = i * src / dst
        j = int(x)
        f = x - j
        b = samples[j + 1] if j + 1 < len(samples) else samples[j]
        out.append(int(samples[j] * (1 - f) + b * f))
    return out


# ---------------------------------------------------------------- G.711 mu-law

_BIAS, _CLIP = 0x84, 32635


def ulaw_encode_sample(s):
    # On the 14-bit value (floor division, as the G.711 reference code does).
    v = int(s) >> 2
    mask = 0x7F if v < 0 else 0xFF
    v = min(_CLIP >> 2, -v if v < 0 else v) + (_BIAS >> 2)
    seg = max(0, v.bit_length() - 6)
    return (((seg << 4) | ((v >> (seg + 1)) & 0x0F)) ^ mask) & 0xFF


def ulaw_decode_sample(u):
    u = ~u & 0xFF
    exp, mant = (u >> 4) & 7, u & 0x0F
    s = (((mant << 3) + _BIAS) << exp) - _BIAS
    return -s if u & 0x80 else s


_DECODE = [ulaw_decode_sample(u) for u in range(256)]


def ulaw_encode(samples):
    return bytes(ulaw_encode_sample(int(s)) for s in samples)


def ulaw_decode(payload):
    return [_DECODE[b] for b in payload]


# ---------------------------------------------------------------- analysis

def goertzel_power(samples, rate, freq):
    """Squared magnitude of the DFT of `samples` at `freq`."""
    w = 2 * math.pi * freq / rate
    c = 2 * math.cos(w)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + c * s1 - s2, s1
    return s1 * s1 + s2 * s2 - c * s1 * s2


def tone_windows(samples, rate, freq, window=0.05):
    """Per window of `window` seconds: (level in dBFS, share of the window's energy at
    `freq`, 0..1). A clean sine gives a share near 1."""
    n = max(1, int(rate * window))
    out = []
    for i in range(0, len(samples) - n + 1, n):
        w = samples[i:i + n]
        energy = sum(x * x for x in w)
        if energy == 0:
            out.append((-200.0, 0.0))
            continue
        share = min(1.0, 2 * goertzel_power(w, rate, freq) / (n * energy))
        level = 10 * math.log10(energy / n / (FULL_SCALE * FULL_SCALE / 2.0))
        out.append((level, share))
    return out


def tone_found(samples, rate, freq, min_share=0.6, min_level=-40.0, min_fraction=0.5):
    """(found, fraction of windows carrying the tone, median level dBFS of those)."""
    wins = tone_windows(samples, rate, freq)
    if not wins:
        return False, 0.0, -200.0
    hits = [lv for lv, sh in wins if sh >= min_share and lv >= min_level]
    frac = len(hits) / len(wins)
    level = sorted(hits)[len(hits) // 2] if hits else -200.0
    return frac >= min_fraction, frac, level


def onsets(samples, threshold=8000, hold=0):
    """Indexes where |x| first reaches `threshold` after at least `hold` quiet samples
    (the start of each click)."""
    out, quiet = [], hold
    for i, x in enumerate(samples):
        if abs(x) >= threshold:
            if quiet >= hold:
                out.append(i)
            quiet = 0
        else:
            quiet += 1
    return out


def envelope(samples, rate, frame=0.01):
    n = max(1, int(rate * frame))
    return [math.sqrt(sum(x * x for x in samples[i:i + n]) / n) for i in range(0, len(samples) - n + 1, n)]


def _envelope_offset(reference, ref_rate, received, rx_rate, first, last):
    """Best normalised correlation of the 10 ms loudness envelopes (log scale) over the
    offsets first..last, in 10 ms frames, of the reference inside the received signal
    (negative: the received signal begins after the reference did): (correlation, offset).
    Compared over the part both hold, at least 1 s."""
    def logenv(s, r):
        return [math.log10(1.0 + v) for v in envelope(s, r)]
    a, b = logenv(reference, ref_rate), logenv(received, rx_rate)

    def corr(x, y):
        mx, my = sum(x) / len(x), sum(y) / len(y)
        num = sum((u - mx) * (v - my) for u, v in zip(x, y))
        den = math.sqrt(sum((u - mx) ** 2 for u in x) * sum((v - my) ** 2 for v in y))
        return num / den if den > 0 else 0.0
    best = (0.0, first)
    for lag in range(first, last + 1):
        x, y = (a, b[lag:]) if lag >= 0 else (a[-lag:], b)
        n = min(len(x), len(y))
        if n < 100:
            continue
        c = corr(x[:n], y[:n])
        if c > best[0]:
            best = (c, lag)
    return best


def envelope_match(reference, ref_rate, received, rx_rate, max_lag=1.5):
    """Best normalised correlation of the 10 ms loudness envelopes (log scale) over lags
    of 0..max_lag seconds (received later than reference): (correlation, lag seconds).
    Speech carried through a codec keeps its envelope; noise or a tone does not match."""
    c, lag = _envelope_offset(reference, ref_rate, received, rx_rate, 0, int(max_lag * 100))
    return c, lag / 100.0


def speech_delay(reference, ref_rate, ref_start, received, rx_rate, rx_start, max_delay=1.5):
    """How long after it entered the microphone the reference arrived, from the envelope
    match and the monotonic times at which the reference's first sample entered and the
    received signal's first sample arrived: (correlation, delay in seconds). The search
    reaches 0.25 s beyond 0..max_delay on both sides; the delay is None when the match
    does not place it inside (a best match below 0 s or past max_delay, where the true
    one may lie further out). Good to one 10 ms frame."""
    shift = rx_start - ref_start  # the recording began this long after the reference
    first, last = int(round(-shift * 100)), int(round((max_delay - shift) * 100))
    c, lag = _envelope_offset(reference, ref_rate, received, rx_rate, first - 25, last + 25)
    if lag < first or lag > last:
        return c, None
    return c, lag / 100.0 + shift


def blocks(samples, size):
    return [samples[i:i + size] for i in range(0, len(samples) - size + 1, size)]


def power(samples):
    """Mean square of the samples."""
    return sum(x * x for x in samples) / len(samples) if samples else 0.0


def tone_power(samples, rate, freq):
    """Share (0..1) of the block's power at `freq`; 0 for a silent block."""
    energy = sum(x * x for x in samples)
    return 2 * goertzel_power(samples, rate, freq) / (len(samples) * energy) if energy > 0 else 0.0


def has_tone(samples, rate, freq, min_share=0.5, min_rms=100.0):
    """True when the block is not quiet and `freq` carries most of its power."""
    return math.sqrt(power(samples)) >= min_rms and tone_power(samples, rate, freq) >= min_share


def tone_blocks(samples, rate, freq, block=0.1):
    """How many blocks of `block` seconds carry the tone."""
    return sum(1 for b in blocks(samples, int(rate * block)) if has_tone(b, rate, freq))


def mean_tone_power(samples, rate, freq, block=0.1):
    """tone_power averaged over blocks of `block` seconds (robust to the phase jumps of a
    jitter buffer's dropped and inserted frames)."""
    bl = blocks(samples, int(rate * block))
    return sum(tone_power(b, rate, freq) for b in bl) / len(bl) if bl else 0.0
