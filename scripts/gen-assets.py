#!/usr/bin/python3
"""Renders the pictures and the sound that the panel bundles pack.

Writes, below ui/:
  kv520/assets/intro/frame00.png .. frame23.png  intro animation, 400x250
  kv520/assets/logo.png                          About box badge, 160x160
  kv520/assets/icon.png                          window and header icon, 64x64
  kv520/assets/Vorer Erivov.wav                  intro chime, about 1.5 s
  history/assets/icon.png, ftp/assets/icon.png   window icon of those panels
  ftp/assets/anim/frame00.png .. frame23.png     update animation, 96x96

The outputs are committed, so the build never needs this script. Pictures
are drawn by ImageMagick's convert (Debian package imagemagick); the sound
is synthesised with the standard library only. Running it again gives the
same files.

Usage: scripts/gen-assets.py [--only pictures|sound]
"""

import math
import os
import struct
import subprocess
import sys
import tempfile
import wave

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui")
FONT_BOLD = "DejaVu-Sans-Bold"
FONT = "DejaVu-Sans"
# Keep the PNGs free of time stamps so that a new run gives the same bytes.
PNG_OPTS = ["-strip", "-define", "png:exclude-chunks=date,time"]

INTRO_FRAMES = 24
FTP_FRAMES = 24


def out(*parts):
    path = os.path.join(ROOT, *parts)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    return path


def convert(args):
    subprocess.run(["convert"] + args, check=True)


def render(width, height, background, mvg, path, png="PNG32"):
    """Draws an MVG script over a background ("none", a colour or an
    ImageMagick "gradient:..." background) into a PNG ("PNG24" for a
    picture without transparency: smaller and quicker to read)."""
    bg = background if ":" in background else "xc:" + background
    convert(["-size", "%dx%d" % (width, height), bg, "-draw", mvg] + PNG_OPTS +
            [png + ":" + path])


def clamp01(v):
    return max(0.0, min(1.0, v))


def phase(i, start, end):
    """0 before frame start, 1 from frame end on, linear in between."""
    if end <= start:
        return 1.0 if i >= start else 0.0
    return clamp01((i - start) / float(end - start))


def ease_out(t):
    return 1.0 - (1.0 - t) ** 3


def ease_in(t):
    return t * t


def drop_path(cx, cy, r):
    """A water drop whose round part is centred on (cx, cy)."""
    top = cy - 1.55 * r
    return ("path 'M %.2f,%.2f C %.2f,%.2f %.2f,%.2f %.2f,%.2f "
            "A %.2f,%.2f 0 0,1 %.2f,%.2f C %.2f,%.2f %.2f,%.2f %.2f,%.2f Z'\n" %
            (cx, top,
             cx + 0.25 * r, cy - 1.05 * r, cx + r, cy - 0.55 * r, cx + r, cy,
             r, r, cx - r, cy,
             cx - r, cy - 0.55 * r, cx - 0.25 * r, cy - 1.05 * r, cx, top))


def thermometer(cx, top, bottom, bulb_r, level, stroke, outline, mercury,
                glass_opacity=0.10):
    """Thermometer: tube from top to bottom around x = cx, bulb below.
    level 0..1 is the mercury height within the tube."""
    half = bulb_r * 0.55
    bulb_y = bottom + bulb_r * 0.75
    inner = half - stroke * 1.1
    m = []
    m.append("push graphic-context\n")
    # glass
    m.append("stroke '%s' stroke-width %.2f fill '%s' fill-opacity %.2f\n" %
             (outline, stroke, outline, glass_opacity))
    m.append("roundrectangle %.2f,%.2f %.2f,%.2f %.2f,%.2f\n" %
             (cx - half, top, cx + half, bulb_y, half, half))
    m.append("circle %.2f,%.2f %.2f,%.2f\n" % (cx, bulb_y, cx + bulb_r, bulb_y))
    # cover the tube's lower outline inside the bulb
    m.append("stroke none fill-opacity 1\n")
    m.append("pop graphic-context\n")
    m.append("push graphic-context\n")
    m.append("stroke none fill '%s'\n" % mercury)
    m.append("circle %.2f,%.2f %.2f,%.2f\n" %
             (cx, bulb_y, cx + bulb_r - stroke * 1.6, bulb_y))
    col_bottom = bulb_y
    col_top = bottom - (bottom - top - inner * 2) * level
    if level > 0:
        m.append("roundrectangle %.2f,%.2f %.2f,%.2f %.2f,%.2f\n" %
                 (cx - inner, col_top, cx + inner, col_bottom, inner, inner))
    m.append("pop graphic-context\n")
    return "".join(m)


# ---- intro animation ------------------------------------------------------

def intro_frame(i):
    n = INTRO_FRAMES - 1
    m = []
    m.append("text-antialias 1\n")
    # soft glow behind the emblem
    m.append("fill '#1F5F8F' fill-opacity 0.35 stroke none\n")
    m.append("circle 112,128 112,48\n")
    m.append("fill-opacity 1\n")

    # thermometer: the glass is there from the start, the mercury rises
    level = 0.78 * ease_out(phase(i, 0, 12))
    m.append(thermometer(94, 44, 160, 24, level, 3.0, "#FFFFFF", "#FF5A4E"))
    # scale marks beside the tube
    marks = phase(i, 2, 8)
    if marks > 0:
        m.append("stroke '#FFFFFF' stroke-width 2 stroke-opacity %.2f "
                 "stroke-linecap round\n" % (0.55 * marks))
        for k, y in enumerate(range(62, 150, 20)):
            w = 10 if k % 2 == 0 else 6
            m.append("line 114,%d %d,%d\n" % (y, 114 + w, y))
        m.append("stroke-opacity 1\n")

    # the drop falls in, squashes a little as it lands and settles
    cx, rest, r = 152, 176, 19
    fall = phase(i, 4, 11)
    if fall > 0:
        cy = -40 + (rest - (-40)) * ease_in(fall)
        sx = sy = 1.0
        if i == 11:
            sx, sy = 1.16, 0.84
        elif i == 12:
            sx, sy = 0.95, 1.05
        m.append("push graphic-context\n")
        m.append("translate %.2f,%.2f scale %.3f,%.3f translate %.2f,%.2f\n" %
                 (cx, rest + r, sx, sy, -cx, -(rest + r)))
        m.append("stroke '#FFFFFF' stroke-width 3 fill '#4FC3F7'\n")
        m.append(drop_path(cx, cy, r))
        m.append("stroke none fill '#FFFFFF' fill-opacity 0.75\n")
        m.append("ellipse %.2f,%.2f 4,7 200,260\n" % (cx - 8, cy - 3))
        m.append("pop graphic-context\n")

    # name slides in from the right
    t = ease_out(phase(i, 9, 17))
    if t > 0:
        x = 190 + 40 * (1 - t)
        m.append("font '%s' font-size 52 fill '#FFFFFF' fill-opacity %.2f "
                 "stroke none\n" % (FONT_BOLD, t))
        m.append("text %.1f,132 'KV520'\n" % x)
    t = phase(i, 13, 19)
    if t > 0:
        m.append("font '%s' font-size 22 fill '#9FD3FF' fill-opacity %.2f\n" %
                 (FONT, t))
        m.append("text 193,166 'Configurator'\n")
    t = ease_out(phase(i, 15, 21))
    if t > 0:
        m.append("fill-opacity 1 stroke '#36C2B4' stroke-width 4 "
                 "stroke-linecap round\n")
        m.append("line 195,184 %.1f,184\n" % (195 + 180 * t))
        m.append("stroke none\n")
    t = phase(i, 18, n)
    if t > 0:
        m.append("font '%s' font-size 12 fill '#A9C1D6' fill-opacity %.2f\n" %
                 (FONT, t))
        m.append("gravity South text 0,18 'Wireless temperature and "
                 "humidity logging'\n")
    return "".join(m)


def intro():
    for i in range(INTRO_FRAMES):
        render(400, 250, "gradient:#0B1E33-#16456E", intro_frame(i),
               out("kv520", "assets", "intro", "frame%02d.png" % i), png="PNG24")


# ---- badge: About box logo and window icon --------------------------------

def badge(size, path):
    s = size / 160.0
    with tempfile.TemporaryDirectory() as tmp:
        mask = os.path.join(tmp, "mask.png")
        render(size, size, "none",
               "fill white roundrectangle %.2f,%.2f %.2f,%.2f %.2f,%.2f\n" %
               (4 * s, 4 * s, size - 4 * s, size - 4 * s, 34 * s, 34 * s),
               mask)
        base = os.path.join(tmp, "base.png")
        convert(["-size", "%dx%d" % (size, size), "gradient:#2F86E6-#123F7A",
                 mask, "-compose", "DstIn", "-composite"] + PNG_OPTS +
                ["PNG32:" + base])
        m = []
        m.append(thermometer(62 * s, 28 * s, 104 * s, 17 * s, 0.72, 5 * s,
                             "#FFFFFF", "#FF5A4E", 0.18))
        m.append("stroke '#FFFFFF' stroke-width %.2f stroke-linecap round\n" %
                 (3 * s))
        for k, y in enumerate((40, 56, 72, 88)):
            w = 10 if k % 2 == 0 else 6
            m.append("line %.2f,%.2f %.2f,%.2f\n" %
                     (78 * s, y * s, (78 + w) * s, y * s))
        m.append("stroke '#FFFFFF' stroke-width %.2f fill '#6FD0FF'\n" % (4 * s))
        m.append(drop_path(110 * s, 112 * s, 20 * s))
        m.append("stroke none fill '#FFFFFF' fill-opacity 0.7\n")
        m.append("ellipse %.2f,%.2f %.2f,%.2f 200,260\n" %
                 (101 * s, 108 * s, 4 * s, 7 * s))
        convert([base, "-draw", "".join(m)] + PNG_OPTS + ["PNG32:" + path])


def badges():
    badge(160, out("kv520", "assets", "logo.png"))
    for bundle in ("kv520", "history", "ftp"):
        badge(64, out(bundle, "assets", "icon.png"))


# ---- update animation -------------------------------------------------------

def arc_path(cx, cy, r, frac):
    """Clockwise arc from 12 o'clock covering frac of the circle."""
    frac = clamp01(frac)
    if frac >= 0.999:
        return "circle %.2f,%.2f %.2f,%.2f\n" % (cx, cy, cx + r, cy)
    a = -math.pi / 2 + 2 * math.pi * frac
    x1, y1 = cx + r * math.cos(a), cy + r * math.sin(a)
    large = 1 if frac > 0.5 else 0
    return "path 'M %.2f,%.2f A %.2f,%.2f 0 %d,1 %.2f,%.2f'\n" % (
        cx, cy - r, r, r, large, x1, y1)


def ftp_frame(i):
    cx = cy = 48
    r = 38
    done_at = 19  # frames 0..19 fill the ring, 20..23 show the tick
    m = ["stroke-linecap round stroke-linejoin round\n"]
    m.append("fill none stroke '#D5DEE7' stroke-width 7\n")
    m.append("circle %d,%d %d,%d\n" % (cx, cy, cx + r, cy))
    if i <= done_at:
        p = i / float(done_at)
        if p > 0:
            m.append("stroke '#1E88E5' stroke-width 7 fill none\n")
            m.append(arc_path(cx, cy, r, p))
        # the arrow bobs down towards the tray
        o = 5 * abs(math.sin(i * math.pi / 5))
        m.append("stroke '#1E88E5' stroke-width 6 fill none\n")
        m.append("line %.1f,%.1f %.1f,%.1f\n" % (cx, 24 + o, cx, 52 + o))
        m.append("polyline %.1f,%.1f %.1f,%.1f %.1f,%.1f\n" %
                 (cx - 11, 42 + o, cx, 53 + o, cx + 11, 42 + o))
        m.append("stroke '#5F7385' stroke-width 4\n")
        m.append("polyline 31,58 31,67 65,67 65,58\n")
    else:
        k = i - done_at  # 1..4
        m.append("stroke '#2E9E5B' stroke-width 7 fill none\n")
        m.append("circle %d,%d %d,%d\n" % (cx, cy, cx + r, cy))
        disk = min(1.0, k / 2.0)
        m.append("stroke none fill '#2E9E5B'\n")
        m.append("circle %d,%d %.2f,%d\n" % (cx, cy, cx + 29 * disk, cy))
        if k >= 2:
            pts = [(33, 49), (44, 60), (64, 38)]
            if k == 2:
                pts = [(33, 49), (44, 60)]
            elif k == 3:
                pts = [(33, 49), (44, 60), (54, 49)]
            m.append("stroke '#FFFFFF' stroke-width 7 fill none\n")
            m.append("polyline " + " ".join("%d,%d" % p for p in pts) + "\n")
    return "".join(m)


def ftp():
    for i in range(FTP_FRAMES):
        render(96, 96, "none", ftp_frame(i),
               out("ftp", "assets", "anim", "frame%02d.png" % i))


# ---- intro chime -------------------------------------------------------------

def chime():
    """Three bell-like notes rising (C6, E6, G6), then a soft tail; 16-bit
    mono at 22050 Hz, about 66 KB."""
    rate = 22050
    length = 1.5
    n = int(rate * length)
    notes = [(0.00, 1046.50, 1.0), (0.14, 1318.51, 0.9), (0.28, 1567.98, 1.0)]
    partials = [(1.0, 1.0), (2.0, 0.28), (3.0, 0.08), (4.2, 0.05)]
    samples = [0.0] * n
    for start, freq, gain in notes:
        s0 = int(start * rate)
        for k in range(s0, n):
            t = (k - s0) / float(rate)
            attack = min(1.0, t / 0.004)
            v = 0.0
            for mult, amp in partials:
                decay = math.exp(-t * (3.2 + 1.8 * mult))
                v += amp * decay * math.sin(2 * math.pi * freq * mult * t)
            samples[k] += gain * attack * v
    peak = max(abs(v) for v in samples)
    scale = 0.55 * 32767 / peak
    fade = int(0.15 * rate)
    frames = bytearray()
    for k, v in enumerate(samples):
        if k >= n - fade:
            v *= (n - k) / float(fade)
        frames += struct.pack("<h", int(round(v * scale)))
    with wave.open(out("kv520", "assets", "Vorer Erivov.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


def main():
    only = None
    if len(sys.argv) == 3 and sys.argv[1] == "--only":
        only = sys.argv[2]
    elif len(sys.argv) != 1:
        sys.exit(__doc__)
    if only in (None, "pictures"):
        intro()
        badges()
        ftp()
    if only in (None, "sound"):
        chime()


if __name__ == "__main__":
    main()
