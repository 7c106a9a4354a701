#!/usr/bin/python3
"""Designs the 960-tap prototype low-pass of the SBACP sub-band filter bank.

Run by hand (Debian: python3-numpy python3-scipy); the build only reads the table
this script writes:

    /usr/bin/python3 tools/sbacp_prototype/design_prototype.py src/SBACP/SubbandPrototype.inc

The bank is a 320-channel DFT bank on a real signal, hop 160, analysis and
synthesis windowed by the same prototype W (W[d] weights the sample of age d).
With nothing between analysis and synthesis the bank is a periodically
time-varying filter: output sample t receives input sample t - (D - 159) with
weight c_D(t mod 160) = sum over j = t mod 160 (step 160) of W[j] * W[D - j],
for D = 319, 639, 959, 1279, 1599. The wanted path is D = 639 (480 samples of
delay); a c_D(r) that depends on r modulates the signal (distortion), and the
mean of c_D over r shapes the tone gain between bin centres.

The design is a least-squares problem over the 960 taps, solved from an
asymmetric windowed-sinc start (peak near 340, long tail) by Gauss-Newton:
  * modulation: c_D(r) - mean_r c_D for the five D, weighted to reach
    a distortion floor well below -40 dB;
  * stop band: the response from 50 Hz up, weighted by the inverse of a mask
    (-32 dB at 50 Hz rising to -82 dB at 4 kHz);
  * paths: the mean weights of the five paths (0.962 for the wanted one, 0 for the
    others, loosely), the gain of a tone half-way between bins (0.933) and a smooth
    fall of the tone gain between a bin centre and that point;
  * scale: the tap sum 223.9409, so that a cosine of amplitude 1 at a bin
    centre gives a magnitude of half of it in its bin.
The taps are rounded to single precision and written with their figures.
"""
import sys

import numpy as np
from scipy.optimize import least_squares

L = 960
HOP = 160
FS = 16000.0
DS = (319, 639, 959, 1279, 1599)
TAP_SUM = 223.9409


def modulation_terms(w):
    """c[D index, r] and its Jacobian rows (same order, flattened)."""
    c = np.zeros((len(DS), HOP))
    jac = np.zeros((len(DS) * HOP, L))
    idx = np.arange(L)
    for a, d in enumerate(DS):
        lo, hi = max(0, d - (L - 1)), min(L - 1, d)
        j = np.arange(lo, hi + 1)
        p = w[j] * w[d - j]
        np.add.at(c[a], j % HOP, p)
        valid = (d - idx >= 0) & (d - idx <= L - 1)
        i = idx[valid]
        partner = w[d - i]
        np.add.at(jac, (a * HOP + i % HOP, i), partner)
        np.add.at(jac, (a * HOP + (d - i) % HOP, i), partner)
    return c, jac


def stop_grid():
    f = np.concatenate([np.arange(50.0, 250.0, 1.0), np.arange(250.0, 8000.0 + 1e-9, 4.0)])
    mask_db = np.interp(f, [50, 53, 57, 62, 80, 200, 1000, 4000, 8000],
                        [-52, -50, -54, -54, -54, -60, -74, -86, -86])
    return f, 10.0 ** (mask_db / 20.0)


# Wanted mean weights of the five paths: only the 480-sample path.
TARGET = np.array([0.0, 0.962, 0.0, 0.0, 0.0])
# A tone half-way between two bin centres sees the paths with alternating signs
# (their delays differ by 320 samples); its gain is held at 0.933.
MID_SIGN = np.array([-1.0, 1.0, -1.0, 1.0, -1.0])
MID_GAIN = 0.933
# Between those points the tone gain falls smoothly from the bin centre to half-way.
FRACTIONS = np.array([0.125, 0.25, 0.375])
PHASES = np.exp(-1j * 2 * np.pi * np.outer(FRACTIONS, (np.array(DS) - 639) / 320.0))
GAIN_TARGET = 0.9555 + 0.0225 * np.cos(2 * np.pi * FRACTIONS)


def design(weight_mod=1000.0, weight_path=300.0, weight_mid=3000.0, iterations=200):
    f, mask = stop_grid()
    n = np.arange(L)
    e = np.exp(-2j * np.pi * np.outer(f, n) / FS)
    stop_mat = np.vstack([e.real, e.imag]) / np.concatenate([mask, mask])[:, None] / TAP_SUM

    # Start: sinc low-pass of about 30 Hz centred at 340, tapered by an asymmetric
    # window (short rise, long decay).
    centre = 340.0
    fc = 29.0 / FS
    t = n - centre
    w0 = 2 * fc * np.sinc(2 * fc * t)
    win = np.where(t < 0, np.cos(0.5 * np.pi * t / (centre + 1)) ** 2,
                   np.cos(0.5 * np.pi * t / (L - centre)) ** 2)
    w0 = w0 * win
    w0 *= TAP_SUM / w0.sum()

    def residuals(w):
        c, _ = modulation_terms(w)
        mod = (c - c.mean(axis=1, keepdims=True)).ravel() * weight_mod
        path = c.mean(axis=1) - TARGET
        path = path * weight_path
        mid = np.array([(MID_SIGN @ c.mean(axis=1) - MID_GAIN) * weight_mid])
        gains = (np.abs(PHASES @ c.mean(axis=1)) - GAIN_TARGET) * weight_mid
        stop = stop_mat @ w
        s = np.array([(w.sum() - TAP_SUM) * 10.0])
        return np.concatenate([mod, path, mid, gains, stop, s])

    def jacobian(w):
        _, jac = modulation_terms(w)
        jac = jac.reshape(len(DS), HOP, L)
        jpath = jac.mean(axis=1) * weight_path
        jmid = (MID_SIGN @ jac.mean(axis=1))[None, :] * weight_mid
        c, _ = modulation_terms(w)
        t = PHASES @ c.mean(axis=1)
        jgain = np.real((np.conj(t) / np.abs(t))[:, None] * (PHASES @ jac.mean(axis=1))) * weight_mid
        jac = (jac - jac.mean(axis=1, keepdims=True)).reshape(len(DS) * HOP, L) * weight_mod
        return np.vstack([jac, jpath, jmid, jgain, stop_mat, np.full((1, L), 10.0)])

    res = least_squares(residuals, w0, jac=jacobian, method="trf", max_nfev=iterations, ftol=1e-12, xtol=1e-12, gtol=1e-12,
                        x_scale="jac", verbose=1)
    w = res.x * (TAP_SUM / res.x.sum())
    return w.astype(np.float32)


def response_db(w, f):
    n = np.arange(L)
    h = np.exp(-2j * np.pi * np.outer(f, n) / FS) @ w.astype(np.float64)
    return 20 * np.log10(np.abs(h) / abs(w.astype(np.float64).sum()))


def report(w):
    w64 = w.astype(np.float64)
    c, _ = modulation_terms(w64)
    lines = []
    lines.append("taps %d, sum %.4f, sum of squares %.4f, peak %.6f at %d, min %.6f at %d"
                 % (L, w64.sum(), (w64 ** 2).sum(), w64.max(), w64.argmax(), w64.min(), w64.argmin()))
    for f in (10, 25, 40, 50, 60, 80, 200, 1000, 4000):
        lines.append("response %5d Hz %7.2f dB" % (f, response_db(w, np.array([float(f)]))[0]))
    ff = np.arange(60.0, 8000.0, 0.5)
    r = response_db(w, ff)
    for lo in (60, 80, 200, 1000):
        lines.append("worst from %4d Hz %7.2f dB" % (lo, r[ff >= lo].max()))
    main = c[1].mean()
    gains = [abs(np.exp(-1j * 2 * np.pi * f * (np.array(DS) - 639) / 320.0) @ c.mean(axis=1))
             for f in np.linspace(0, 0.5, 9)]
    lines.append("tone gain of the bank from a bin centre to half-way between bins: "
                 + " ".join("%.4f" % g for g in gains))
    lines.append("impulse peak %.4f, worst other path %.1f dB, distortion %.1f dB"
                 % (main, 20 * np.log10(np.abs(np.delete(c, 1, axis=0)).max() / main),
                    20 * np.log10(np.abs(c - c.mean(axis=1, keepdims=True)).max() / main)))
    return lines


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "SubbandPrototype.inc"
    w = design()
    lines = report(w)
    for line in lines:
        print(line)
    with open(out, "w") as fh:
        fh.write("// Written by tools/sbacp_prototype/design_prototype.py; do not edit by hand.\n")
        for line in lines:
            fh.write("// " + line + "\n")
        for i in range(0, L, 6):
            fh.write("    " + " ".join("%.9ef," % v for v in w[i:i + 6]) + "\n")


if __name__ == "__main__":
    main()
