#!/usr/bin/env python3
"""Draws the tray program's six 16 by 16 icons as PNG files: a coloured disc
with a white sign for each state of the daemon. Usage: draw_icons.py FOLDER"""
import os
import struct
import sys
import zlib

SIZE = 16

# Each sign is 8 by 8 pixels, '#' white, centred on the disc.
SIGNS = {
    "cross": ["#......#", ".#....#.", "..#..#..", "...##...",
              "...##...", "..#..#..", ".#....#.", "#......#"],
    "dot": ["........", "..####..", ".######.", ".######.",
            ".######.", ".######.", "..####..", "........"],
    "arrows": ["...#....", "..###...", ".#####..", "...#..#.",
               ".#..#...", "..#####.", "...###..", "....#..."],
    "bang": ["...##...", "...##...", "...##...", "...##...",
             "...##...", "........", "...##...", "...##..."],
    "dots": ["........", "........", "........", "##.##.##",
             "##.##.##", "........", "........", "........"],
    "lock": ["..####..", ".#....#.", ".#....#.", "########",
             "###..###", "###..###", "########", "########"],
}

ICONS = {
    "ixta-nodaemon": ((128, 128, 128), "cross"),
    "ixta-idle": ((46, 139, 87), "dot"),
    "ixta-online": ((30, 100, 200), "arrows"),
    "ixta-dialfailed": ((200, 40, 40), "bang"),
    "ixta-dialling": ((230, 150, 20), "dots"),
    "ixta-diallock": ((90, 90, 110), "lock"),
}


def pixels(colour, sign):
    rows = []
    centre = (SIZE - 1) / 2
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            distance = ((x - centre) ** 2 + (y - centre) ** 2) ** 0.5
            sx, sy = x - 4, y - 4
            if 0 <= sx < 8 and 0 <= sy < 8 and SIGNS[sign][sy][sx] == "#":
                row.append((255, 255, 255, 255))
            elif distance <= 6.6:
                row.append(colour + (255,))
            elif distance <= 7.6:
                row.append((40, 40, 40, 255))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + bytes(v for pixel in row for v in pixel) for row in rows)
    head = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, (colour, sign) in ICONS.items():
        with open(os.path.join(folder, name + ".png"), "wb") as f:
            f.write(png(pixels(colour, sign)))


if __name__ == "__main__":
    main()
