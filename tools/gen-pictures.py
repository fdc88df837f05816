#!/usr/bin/env python3
"""Draws the page's two pictures from the shapes below, with nothing but the standard library.

    tools/gen-pictures.py [OUTDIR]      (default: src/embed/web)

kelva.ico      one 48x48 picture, 24 bits a pixel, with an AND mask around the badge
KelvaLogo.png  5814x1700, palette colours with a transparent background (tRNS)

The mark is a blue hexagon with a light rim and a "K"; the logo sets the word KELVA beside
it. Shapes are lists of closed rings filled with the even-odd rule, so a ring inside another
cuts a hole (the counter of the A).
"""
import math
import os
import struct
import sys
import zlib

LIGHT = (255, 234, 228)   # the page's text colour
BLUE = (60, 68, 179)      # #3c44b3, the page's accent

# ---------------------------------------------------------------- shapes

def hexagon(cx, cy, r):
    return [(cx + r * math.cos(math.radians(90 + 60 * k)), cy - r * math.sin(math.radians(90 + 60 * k)))
            for k in range(6)]


def rect(x0, y0, x1, y1):
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


# Letters on a box 1000 units high, strokes 200 units wide; each is (width, [rings...]).
LETTERS = {
    'K': (650, [rect(0, 0, 200, 1000),
                [(200, 430), (440, 0), (650, 0), (300, 640), (200, 640)],
                [(300, 420), (650, 1000), (430, 1000), (200, 600)]]),
    'E': (550, [rect(0, 0, 200, 1000), rect(0, 0, 550, 180), rect(0, 410, 480, 590), rect(0, 820, 550, 1000)]),
    'L': (500, [rect(0, 0, 200, 1000), rect(0, 820, 500, 1000)]),
    'V': (750, [[(0, 0), (210, 0), (375, 720), (540, 0), (750, 0), (480, 1000), (270, 1000)]]),
    'A': (750, [[(270, 0), (480, 0), (750, 1000), (545, 1000), (490, 790), (260, 790), (205, 1000), (0, 1000)],
                [(305, 610), (445, 610), (375, 330)]]),
}


def letter(ch, x0, y0, scale):
    """One letter placed at (x0, y0) as a list of shapes: each ring is a shape of its own, except
    for the A, whose two rings form one shape (outline and counter)."""
    w, rings = LETTERS[ch]
    placed = [[(x0 + x * scale, y0 + y * scale) for x, y in ring] for ring in rings]
    if ch == 'A':
        return [placed]
    return [[ring] for ring in placed]


def mark(cx, cy, r):
    """The badge: light rim, blue face, light K. Returns [(colour, shape)] in drawing order."""
    k_scale = r * 0.7 / 800
    kw = LETTERS['K'][0] * k_scale
    kh = 1000 * k_scale
    parts = [(LIGHT, [hexagon(cx, cy, r)]),
             (BLUE, [hexagon(cx, cy, r * 0.86)])]
    parts += [(LIGHT, s) for s in letter('K', cx - kw / 2 - 20 * k_scale, cy - kh / 2, k_scale)]
    return parts


# ---------------------------------------------------------------- scanline fill

def spans(shape, y):
    """Even-odd spans [x0, x1) of `shape` (a list of rings) along the line at height y."""
    xs = []
    for ring in shape:
        n = len(ring)
        for i in range(n):
            (x0, y0), (x1, y1) = ring[i], ring[(i + 1) % n]
            if (y0 <= y < y1) or (y1 <= y < y0):
                xs.append(x0 + (y - y0) * (x1 - x0) / (y1 - y0))
    xs.sort()
    return [(xs[i], xs[i + 1]) for i in range(0, len(xs) - 1, 2)]


def render_indexed(width, height, parts, palette):
    """Rows of palette indices (a bytearray each), later parts drawn over earlier ones; index 0
    is the background."""
    rows = []
    for y in range(height):
        row = bytearray(width)
        yc = y + 0.5
        for colour, shape in parts:
            idx = palette.index(colour)
            for a, b in spans(shape, yc):
                x0 = max(0, int(math.floor(a + 0.5)))
                x1 = min(width, int(math.floor(b + 0.5)))
                if x1 > x0:
                    row[x0:x1] = bytes([idx]) * (x1 - x0)
        rows.append(row)
    return rows


# ---------------------------------------------------------------- PNG

def png_chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)


def write_logo(path):
    W, H = 5814, 1700
    parts = mark(850, 850, 800)
    x = 1780
    scale = 1.0
    for ch in 'KELVA':
        parts += [(LIGHT, s) for s in letter(ch, x, 330, scale)]
        x += LETTERS[ch][0] * scale + 140
    parts.append((BLUE, [rect(1780, 1440, x - 140, 1530)]))
    palette = [(0, 0, 0), LIGHT, BLUE]
    rows = render_indexed(W, H, parts, palette)
    comp = zlib.compressobj(9)
    out = []
    for row in rows:
        out.append(comp.compress(b'\x00' + bytes(row)))
    out.append(comp.flush())
    ihdr = struct.pack('>IIBBBBB', W, H, 8, 3, 0, 0, 0)  # 8-bit palette
    plte = b''.join(bytes(c) for c in palette)
    trns = bytes([0])  # background fully transparent, the other entries opaque
    data = (b'\x89PNG\r\n\x1a\n' + png_chunk(b'IHDR', ihdr) + png_chunk(b'PLTE', plte) +
            png_chunk(b'tRNS', trns) + png_chunk(b'IDAT', b''.join(out)) + png_chunk(b'IEND', b''))
    with open(path, 'wb') as f:
        f.write(data)
    return len(data)


# ---------------------------------------------------------------- ICO

def write_icon(path):
    S, OS = 48, 8                       # 48x48, each pixel from 8x8 samples
    parts = mark(S * OS / 2, S * OS / 2, S * OS / 2 - 0.5 * OS)
    palette = [(0, 0, 0), LIGHT, BLUE]
    big = render_indexed(S * OS, S * OS, parts, palette)
    pixels = []   # top-down rows of (r, g, b, covered)
    for py in range(S):
        row = []
        for px in range(S):
            acc = [0, 0, 0]
            cover = 0
            for sy in range(py * OS, py * OS + OS):
                line = big[sy]
                for sx in range(px * OS, px * OS + OS):
                    i = line[sx]
                    if i:
                        cover += 1
                        c = palette[i]
                        acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]
            n = OS * OS
            # blended over black; pixels without any coverage are left to the AND mask
            row.append((acc[0] // n, acc[1] // n, acc[2] // n, cover > 0))
        pixels.append(row)
    xor = bytearray()
    andmask = bytearray()
    for row in reversed(pixels):      # bottom-up, as in a DIB
        for r, g, b, _ in row:
            xor += bytes((b, g, r))   # 144 bytes a row: already a multiple of 4
        bits = 0
        line = bytearray()
        for i, (_, _, _, covered) in enumerate(row):
            bits = (bits << 1) | (0 if covered else 1)
            if i % 8 == 7:
                line.append(bits)
                bits = 0
        line += bytes((-len(line)) % 4)   # rows padded to 32 bits
        andmask += line
    header = struct.pack('<IiiHHIIiiII', 40, S, S * 2, 1, 24, 0, len(xor) + len(andmask), 0, 0, 0, 0)
    image = header + bytes(xor) + bytes(andmask)
    icondir = struct.pack('<HHH', 0, 1, 1)
    entry = struct.pack('<BBBBHHII', S, S, 0, 0, 1, 24, len(image), 6 + 16)
    data = icondir + entry + image
    with open(path, 'wb') as f:
        f.write(data)
    return len(data)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, '..', 'src', 'embed', 'web')
    n_ico = write_icon(os.path.join(outdir, 'kelva.ico'))
    n_png = write_logo(os.path.join(outdir, 'KelvaLogo.png'))
    print(f'kelva.ico {n_ico} bytes, KelvaLogo.png {n_png} bytes')


if __name__ == '__main__':
    main()
