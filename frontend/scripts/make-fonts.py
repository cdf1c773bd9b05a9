#!/usr/bin/python3
"""Rebuilds public/fonts/*.ttf from the published npm packages.

Inter comes whole as a variable WOFF2 (npm inter-ui); it only needs
unwrapping. Exo 2 is published as per-script variable subsets
(@fontsource-variable/exo-2); we merge Latin, Latin Extended and both
Cyrillic subsets back into one variable TTF so Mongolian text renders in
the display face. HVAR is dropped because its glyph mapping no longer
fits; advances still vary through gvar's phantom points.

Usage: make-fonts.py <unpacked inter-ui> <unpacked exo-2> <out dir>
Needs Debian's python3-fonttools and python3-brotli.
"""
import sys
from fontTools.ttLib import TTFont

inter_pkg, exo_pkg, out = sys.argv[1:4]

inter = TTFont(f"{inter_pkg}/variable/InterVariable.woff2")
inter.flavor = None
inter.save(f"{out}/inter.ttf")

base = TTFont(f"{exo_pkg}/files/exo-2-latin-wght-normal.woff2")
order = list(base.getGlyphOrder())
have = set(order)
cmap = {}
for t in base["cmap"].tables:
    if t.isUnicode():
        cmap.update(t.cmap)
for subset in ["latin-ext", "cyrillic", "cyrillic-ext"]:
    part = TTFont(f"{exo_pkg}/files/exo-2-{subset}-wght-normal.woff2")
    for name in part.getGlyphOrder():
        if name in have:
            continue
        have.add(name)
        order.append(name)
        base["glyf"].glyphs[name] = part["glyf"][name]
        base["hmtx"].metrics[name] = part["hmtx"].metrics[name]
        base["gvar"].variations[name] = part["gvar"].variations.get(name, [])
    for t in part["cmap"].tables:
        if t.isUnicode():
            for cp, name in t.cmap.items():
                cmap.setdefault(cp, name)
base.setGlyphOrder(order)
base["glyf"].glyphOrder = order
del base["HVAR"]
for t in base["cmap"].tables:
    if t.isUnicode():
        t.cmap = {k: v for k, v in cmap.items() if t.format != 4 or k <= 0xFFFF}
base["maxp"].numGlyphs = len(order)
base.flavor = None
base.save(f"{out}/exo2.ttf")
