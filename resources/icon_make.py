#!/usr/bin/env python3
"""Draws the window icon (256x256 RGBA) and writes it as icon.png next to this script.

A dark rounded tile with an amber ring and a stylised "K", antialiased by 4x4 supersampling.
Only the standard library is used: python3 resources/icon_make.py
"""
import math
import os
import struct
import zlib

SIZE = 256
SS = 4  # samples per axis per pixel


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def rounded_inside(x, y, r):
    cx = min(max(x, r), SIZE - r)
    cy = min(max(y, r), SIZE - r)
    return math.hypot(x - cx, y - cy) <= r


STROKES = [((98, 66), (98, 190)), ((98, 130), (164, 66)), ((116, 114), (166, 190))]


def sample(x, y):
    """Colour (r, g, b, a) in 0..1 at a point in pixel units."""
    if not rounded_inside(x, y, 44):
        return (0.0, 0.0, 0.0, 0.0)
    # Background: a vertical gradient from slate to near black.
    t = y / SIZE
    r, g, b = 0.16 - 0.09 * t, 0.19 - 0.10 * t, 0.25 - 0.13 * t
    d = math.hypot(x - 128, y - 128)
    if 96 <= d <= 108:
        r, g, b = 0.85, 0.62, 0.24
    if any(seg_dist(x, y, *a, *bb) <= 11 for a, bb in STROKES):
        r, g, b = 0.96, 0.93, 0.86
    return (r, g, b, 1.0)


def render():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter type None
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    c = sample(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    acc[0] += c[0] * c[3]
                    acc[1] += c[1] * c[3]
                    acc[2] += c[2] * c[3]
                    acc[3] += c[3]
            n = SS * SS
            a = acc[3] / n
            if a > 0:
                rgb = [acc[i] / acc[3] for i in range(3)]
            else:
                rgb = [0.0, 0.0, 0.0]
            row += bytes(int(round(v * 255)) for v in rgb) + bytes([int(round(a * 255))])
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    raw = render()
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icon.png")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
