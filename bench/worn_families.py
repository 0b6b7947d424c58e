#!/usr/bin/env python3
"""How far each family of wear can go before a tape is lost, for r38 import and the plain reader.

A tape of three files (a BASIC program, a data file of 300 lines, a 2,000-byte machine-language
program) is exported, worn by one family of effects at a time in rising severity, and read by
`r38 import` and by the plain zero-crossing reader of the worn-tape tests (bench/r38_plain_read).
A read counts as whole when `r38 extract` of its image gives back all three files byte for byte.
For each case the table gives the import's status and block counts, and whether each reader
brought the tape back whole; `WRONG` marks an import that said status 0 while a file differs.

Exploratory and slow (a few minutes): the tests do not run it. Needs numpy and scipy, and sox
and lame for the codec cases (those are left out where a tool is missing).

    bench/worn_families.py BUILD_DIR [FAMILY ...]     (BUILD_DIR e.g. build/bench)

The models and their numbers are ours: hiss is white noise at the given ratio of signal power
to noise power over the whole recording, a band limit is a Butterworth low-pass, a track read
with its head tilted averages the track over the time the tilt spans, and so on; see each one.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from scipy import signal
from scipy.io import wavfile

RATE = 44100
TAPE_SPEED_MM_S = 47.6


def run(*args, **kw):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, **kw)


def make_files(work):
    rnd = np.random.default_rng(1)
    files = {
        "PROG.BAS": b'10 PRINT "HELLO FROM MY TAPE"\r\n20 FOR I=1 TO 10\r\n30 PRINT I*I\r\n'
                    b"40 NEXT I\r\n50 END\r\n",
        "DATA.TXT": "".join("%d,%d\r\n" % (i, rnd.integers(0, 1000)) for i in range(300)).encode(),
        "CODE.BIN": bytes(rnd.integers(0, 256, 2000, dtype=np.uint8)),
    }
    for name, data in files.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    return files


def export(r38, work, names, shape, out):
    tape = out + ".r38"
    extra = ["--load", "0x8000", "--exec", "0x8010"] if "CODE.BIN" in names else []
    paths = [os.path.join(work, n) for n in names]
    p = run(r38, "build", "-q", "-o", tape, *extra, *paths)
    assert p.returncode == 0, p.stderr
    p = run(r38, "export", "-q", tape, "-o", out, "--shape", shape)
    assert p.returncode == 0, p.stderr
    rate, x = wavfile.read(out)
    return x.astype(np.float64) / 32768


def write_wav(path, x, rate=RATE):
    x = np.clip(x, -1, 32767 / 32768)
    wavfile.write(path, rate, (x * 32768).astype(np.int16))


def hiss(x, snr_db, rng, length=None):
    power = np.mean(x ** 2)
    n = rng.standard_normal(len(x) if length is None else length)
    return n * np.sqrt(power / 10 ** (snr_db / 10))


def low_pass(x, hz, order=4, rate=RATE):
    sos = signal.butter(order, hz, fs=rate, output="sos")
    return signal.sosfilt(sos, x)


def resample_at(x, positions):
    return np.interp(positions, np.arange(len(x)), x)


def speed_profile(x, factor_at):
    """Plays x with the speed given along the output: factor_at(t) (t in 0..1 of the input)."""
    pos, out_pos = 0.0, []
    n = len(x)
    while pos < n - 1:
        out_pos.append(pos)
        pos += factor_at(pos / n)
    return resample_at(x, np.array(out_pos))


def shift_falls(x, duty):
    """A square wave whose falls come late by `duty` of a short half-cycle (early when < 0)."""
    u = RATE / 4800  # a short half-cycle, in samples, at 1200 baud
    level = x > 0
    edges = np.flatnonzero(np.diff(level.astype(int)))
    y = level.astype(float)
    for e in edges:
        if level[e] and not level[e + 1]:  # a fall
            d = int(round(duty * u))
            if d > 0:
                y[e + 1:e + 1 + d] = 1
            elif d < 0:
                y[e + 1 + d:e + 1] = 0
    return (y * 2 - 1) * 0.7


def azimuth(x, spread_ms):
    """A head tilted across one track: the track averaged over the time the tilt spans."""
    n = max(1, int(round(spread_ms / 1000 * RATE)))
    frac = spread_ms / 1000 * RATE
    k = np.ones(int(np.ceil(frac)) + 1)
    k[-1] = frac - np.floor(frac) if frac > np.floor(frac) else 0
    k = k[k > 0]
    return np.convolve(x, k / k.sum(), mode="same") if n > 1 else x


def summed_stereo(x, delay_ms):
    d = delay_ms / 1000 * RATE
    late = resample_at(x, np.arange(len(x)) - d)
    return (x + late) / 2


def dropouts(x, depth_db, ms, every_s, rng):
    y = x.copy()
    g = 10 ** (-depth_db / 20)
    length = int(ms / 1000 * RATE)
    ramp = min(length // 4, int(0.002 * RATE))
    env = np.ones(len(x))
    for start in range(int(0.7 * RATE), len(x) - length, int(every_s * RATE)):
        start += int(rng.integers(0, int(0.3 * RATE)))
        seg = np.full(length, g)
        if ramp:
            seg[:ramp] = np.linspace(1, g, ramp)
            seg[-ramp:] = np.linspace(g, 1, ramp)
        env[start:start + length] = np.minimum(env[start:start + length], seg)
    return y * env


def wow_flutter(x, wow, flutter, fast, rng):
    t = np.arange(len(x)) / RATE
    speed = (1 + fast) * (1 + wow * np.sqrt(2) * np.sin(2 * np.pi * 0.55 * t + rng.uniform(0, 6))
                          + flutter * np.sqrt(2) * np.sin(2 * np.pi * 8.75 * t + rng.uniform(0, 6)))
    pos = np.cumsum(speed)
    pos = pos[pos < len(x) - 1]
    return resample_at(x, pos)


def codec(x, work, name, extension, encode, decode):
    # At half of full scale: a codec's ringing may overshoot, and a clipped recording is another
    # family of fault.
    src = os.path.join(work, name + ".src.wav")
    write_wav(src, x * 0.5 / np.max(np.abs(x)))
    mid = os.path.join(work, name + extension)
    out = os.path.join(work, name + ".dec.wav")
    for cmd in (encode(src, mid), decode(mid, out)):
        if run(*cmd).returncode != 0:
            return None
    rate, y = wavfile.read(out)
    y = y.astype(np.float64) / 32768
    if y.ndim > 1:
        y = y[:, 0]
    return y, rate


def families(sine, square, pauses_parts, rng, work):
    """Yields (family, case, samples, rate) in rising severity."""
    for snr in (40, 30, 20):
        for seconds in (10, 30, 60):
            parts = []
            for i, p in enumerate(pauses_parts):
                parts.append(p)
                if i + 1 < len(pauses_parts):
                    parts.append(hiss(p, snr, rng, int(seconds * RATE)))
            yield "noisy pauses", "%d s of noise at %d dB" % (seconds, snr), np.concatenate(parts), RATE
    for duty in (0.2, 0.3, 0.4, 0.5, 0.6, -0.2, -0.3, -0.4, -0.5, -0.6):
        yield "uneven duty", "falls late by %+.1f" % duty, shift_falls(square, duty), RATE
    for snr in (20, 15, 12, 10, 8, 6):
        yield "hiss, band limit", "%d dB, low-pass 1300 Hz" % snr, low_pass(sine + hiss(sine, snr, rng), 1300), RATE
    for ms in (10, 30, 60):
        y = dropouts(sine, 20, ms, 3.0, rng)
        yield "dropouts under hiss", "20 dB for %d ms, 25 dB hiss" % ms, y + hiss(sine, 25, rng), RATE
    # A stereo track is 0.6 mm wide, a mono one (both of a side's stereo tracks) 1.5 mm.
    for width, angles in ((0.6, (1.0, 2.0, 3.0)), (1.5, (0.5, 1.0, 1.5, 2.0, 2.5, 3.0))):
        for angle in angles:
            spread = width * np.tan(np.radians(angle)) / TAPE_SPEED_MM_S * 1000
            yield "azimuth", "%.1f mm track %.2f deg (%.2f ms)" % (width, angle, spread), azimuth(sine, spread), RATE
    for angle in (0.75, 1.25, 2.0):
        delay = 0.9 * np.tan(np.radians(angle)) / TAPE_SPEED_MM_S * 1000
        yield "azimuth", "summed stereo %.2f deg (%.2f ms)" % (angle, delay), summed_stereo(sine, delay), RATE
    for slow in (0.2, 0.3, 0.4, 0.5):
        yield "speed", "slowing by %d %% along the tape" % (slow * 100), speed_profile(sine, lambda t: 1 - slow * t), RATE
    for step in (0.2, 0.3, 0.4):
        yield "speed", "a step %d %% slower half way" % (step * 100), speed_profile(sine, lambda t: 1 if t < 0.5 else 1 - step), RATE
    for hz in (1400, 1200, 1000, 900, 800, 700, 600):
        yield "band limit", "4th-order low-pass %d Hz" % hz, low_pass(sine, hz), RATE
    for db in (-20, -12, -8, -6):
        d = RATE
        g = 10 ** (db / 20)
        y = sine.copy()
        y[:-d] += g * 0.8 * sine[d:]
        y[d:] += g * sine[:-d]
        yield "print-through", "echoes at %d dB" % db, y, RATE
    for scale in (1.0, 1.5, 2.0, 2.5):
        y = wow_flutter(sine, 0.003 * scale, 0.002 * scale, 0.03 * scale, rng)
        y = low_pass(y, 3500 / scale, 2)
        y = dropouts(y, 12 * scale, 15 * scale, 4.0, rng)
        y = y + hiss(y, 30 - 6 * scale, rng)
        yield "combined wear", "typical wear x%.1f" % scale, y, RATE
    have_lame = shutil.which("lame") is not None
    have_sox = shutil.which("sox") is not None
    have_ogg = shutil.which("oggenc") is not None and shutil.which("oggdec") is not None
    if have_lame:
        for kbps in (64, 48, 32, 24):
            r = codec(sine, work, "mp3-%d" % kbps, ".mp3", lambda a, b: ["lame", "--quiet", "-b", str(kbps), a, b],
                      lambda a, b: ["lame", "--quiet", "--decode", a, b])
            if r:
                yield "lossy codec", "MP3 %d kbit/s" % kbps, r[0], r[1]
        worn = low_pass(wow_flutter(sine, 0.003, 0.002, 0.03, rng), 3500, 2)
        worn = worn + hiss(worn, 30, rng)
        r = codec(worn, work, "worn-mp3", ".mp3", lambda a, b: ["lame", "--quiet", "-b", "64", a, b],
                  lambda a, b: ["lame", "--quiet", "--decode", a, b])
        if r:
            yield "lossy codec", "worn tape, then MP3 64 kbit/s", r[0], r[1]
    if have_ogg:
        for q in (1, 0, -1):
            r = codec(sine, work, "ogg%d" % q, ".ogg", lambda a, b: ["oggenc", "--quiet", "-q", str(q), "-o", b, a],
                      lambda a, b: ["oggdec", "--quiet", "-o", b, a])
            if r:
                yield "lossy codec", "Vorbis q%d" % q, r[0], r[1]
    if have_sox:
        r = codec(sine, work, "gsm", ".gsm", lambda a, b: ["sox", a, "-r", "8000", "-t", "gsm", b],
                  lambda a, b: ["sox", "-t", "gsm", "-r", "8000", a, "-b", "16", b])
        if r:
            yield "lossy codec", "GSM 06.10 at 8 kHz", r[0], r[1]


def whole(r38, image, files, work):
    out = tempfile.mkdtemp(dir=work)
    run(r38, "extract", "-q", "-C", out, image)
    ok = all(os.path.exists(os.path.join(out, n)) and open(os.path.join(out, n), "rb").read() == d
             for n, d in files.items())
    shutil.rmtree(out)
    return ok


def main():
    build = os.path.abspath(sys.argv[1])
    wanted = set(sys.argv[2:])
    r38 = os.path.join(build, "r38")
    plain = os.path.join(build, "bench", "r38_plain_read")
    work = tempfile.mkdtemp()
    try:
        files = make_files(work)
        names = list(files)
        sine = export(r38, work, names, "sine", os.path.join(work, "sine.wav"))
        square = export(r38, work, names, "square", os.path.join(work, "square.wav"))
        parts = [export(r38, work, [n], "square", os.path.join(work, "part%d.wav" % i))
                 for i, n in enumerate(names)]
        rng = np.random.default_rng(7)
        print("%-20s %-36s %-6s %-44s %-6s %s" % ("family", "case", "status", "import", "whole", "plain"))
        for family, case, x, rate in families(sine, square, parts, rng, work):
            if wanted and family not in wanted:
                continue
            wav = os.path.join(work, "case.wav")
            write_wav(wav, x / max(1e-9, np.max(np.abs(x))) * 0.9, rate)
            p = run(r38, "import", wav, "-o", os.path.join(work, "case.r38"))
            blocks = next((l[11:].strip() for l in p.stderr.splitlines() + p.stdout.splitlines()
                           if l.startswith("blocks")), p.stderr.strip().splitlines()[-1:] or "")
            ok = p.returncode != 2 and whole(r38, os.path.join(work, "case.r38"), files, work)
            q = run(plain, wav, os.path.join(work, "plain.r38"))
            plain_ok = q.returncode == 0 and whole(r38, os.path.join(work, "plain.r38"), files, work)
            mark = "yes" if ok else "no"
            if p.returncode == 0 and not ok:
                mark = "WRONG"
            print("%-20s %-36s %-6d %-44s %-6s %s" % (family, case, p.returncode, str(blocks)[:44], mark,
                                                      "yes" if plain_ok else "no"), flush=True)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
