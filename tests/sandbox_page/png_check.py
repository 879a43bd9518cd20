#!/usr/bin/env python3
"""Checks a browser's screenshot of the status page: a PNG of the asked size in which the page
was really drawn (its heading band in the page's own colour, and text on the white ground), not
an empty or error page. Prints what it found; exit status 1 when a check fails.

    png_check.py <file.png> <width> <height> <band colour as rrggbb>
"""
import struct
import sys
import zlib


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat.append(chunk)
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError("unexpected PNG layout: depth %d colour type %d" % (depth, colour))
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        prev = line
    return width, height, rows


def main():
    path, want_w, want_h, band = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    band_rgb = tuple(int(band[i:i + 2], 16) for i in (0, 2, 4))
    width, height, rows = read_png(path)
    failures = []
    if (width, height) != (want_w, want_h):
        failures.append("size %dx%d, wanted %dx%d" % (width, height, want_w, want_h))
    pixels = [p for row in rows for p in row]
    band_pixels = sum(1 for p in pixels if p == band_rgb)
    white = sum(1 for p in pixels if p == (255, 255, 255))
    dark_text = sum(1 for p in pixels if max(p) < 96 and p != band_rgb)
    print("png: %dx%d, %d band pixels, %d white, %d dark" % (width, height, band_pixels, white,
                                                            dark_text))
    # The heading band spans the page's width: at least a tenth of one row's pixels many times.
    if band_pixels < width * 10:
        failures.append("the heading band (#%s) is missing" % band)
    if white < len(pixels) // 4:
        failures.append("the page ground is not white")
    if dark_text < 200:
        failures.append("no text drawn on the page")
    for f in failures:
        print("png: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
