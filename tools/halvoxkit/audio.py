"""Audio helpers for tests and demos (standard library only): mono 16-bit WAV files,
tones, G.711 mu-law, and tone detection by the Goertzel algorithm.

    import audio
    audio.write_wav(path, audio.tone(1000, 5.0, 16000), 16000)
    rate, samples = audio.read_wav(path)
    audio.tone_power(samples, rate, 1000)   # fraction of the signal's power at 1000 Hz
"""
import array
import math
import wave


def tone(freq, seconds, rate, amplitude=8000, start=0.0):
    """Samples of a sine tone."""
    n = int(seconds * rate)
    return [int(amplitude * math.sin(2 * math.pi * freq * (i / rate + start))) for i in range(n)]


def silence(seconds, rate):
    return [0] * int(seconds * rate)


def write_wav(path, samples, rate):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(array.array("h", samples).tobytes())


def read_wav(path):
    """(rate, samples) of a mono 16-bit WAV."""
    with wave.open(path, "rb") as w:
        if w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise ValueError("%s: not mono 16-bit" % path)
        data = array.array("h", w.readframes(w.getnframes()))
        return w.getframerate(), list(data)


# ---------------------------------------------------------------- G.711 mu-law
_BIAS = 0x84
_CLIP = 32635


def _ulaw_encode_one(s):
    sign = 0x80 if s < 0 else 0
    if s < 0:
        s = -s
    s = min(s, _CLIP) + _BIAS
    exp = 7
    mask = 0x4000
    while exp > 0 and not (s & mask):
        exp -= 1
        mask >>= 1
    mant = (s >> (exp + 3)) & 0x0F
    return ~(sign | (exp << 4) | mant) & 0xFF


def _ulaw_decode_one(u):
    u = ~u & 0xFF
    sign = u & 0x80
    exp = (u >> 4) & 0x07
    mant = u & 0x0F
    s = (((mant << 3) + _BIAS) << exp) - _BIAS
    return -s if sign else s


_ULAW_DECODE = [_ulaw_decode_one(i) for i in range(256)]


def ulaw_encode(samples):
    return bytes(_ulaw_encode_one(s) for s in samples)


def ulaw_decode(data):
    return [_ULAW_DECODE[b] for b in data]


# ---------------------------------------------------------------- analysis
def goertzel_power(samples, rate, freq):
    """Power of one frequency in a block (Goertzel), scaled like the block's own power."""
    n = len(samples)
    if n == 0:
        return 0.0
    k = 2 * math.cos(2 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + k * s1 - s2, s1
    p = s1 * s1 + s2 * s2 - k * s1 * s2
    return 2 * p / (n * n)


def power(samples):
    """Mean square of the samples."""
    return sum(x * x for x in samples) / len(samples) if samples else 0.0


def tone_power(samples, rate, freq):
    """Fraction (0..1) of the block's power that lies at freq; 0 for a silent block."""
    total = power(samples)
    return goertzel_power(samples, rate, freq) / total if total > 0 else 0.0


def has_tone(samples, rate, freq, min_fraction=0.5, min_rms=100.0):
    """True when the block is not quiet and freq carries most of its power."""
    return math.sqrt(power(samples)) >= min_rms and tone_power(samples, rate, freq) >= min_fraction


def blocks(samples, size):
    return [samples[i:i + size] for i in range(0, len(samples) - size + 1, size)]


def mean_tone_power(samples, rate, freq, block=0.1):
    """tone_power averaged over blocks of `block` seconds (robust to the phase jumps of
    a jitter buffer's frame drops and insertions)."""
    bl = blocks(samples, int(rate * block))
    return sum(tone_power(b, rate, freq) for b in bl) / len(bl) if bl else 0.0
