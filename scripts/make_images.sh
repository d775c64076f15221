#!/usr/bin/env bash
# Draws the built-in images with ImageMagick: the green leaf mark as 32-bit icons
# (16, 32, 48, 96 px), the 96 px leaf as PNG, and the 193 x 49 title (leaf + OSTREL).
# Outputs go to data/images/ and are committed; rerun after changing the drawing.
set -euo pipefail
cd "$(dirname "$0")/.."
out=data/images
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The leaf: two arcs meeting at the tip and the stem end, a lighter midrib and a short stem,
# drawn large and scaled down for smooth edges.
convert -size 384x384 xc:none \
  -fill '#2e9e44' -stroke '#1f7a32' -strokewidth 10 \
  -draw "path 'M 70,318 C 40,180 140,60 330,50 C 330,230 230,330 70,318 Z'" \
  -fill none -stroke '#b8e6a6' -strokewidth 12 \
  -draw "path 'M 92,296 C 160,220 230,150 300,80'" \
  -stroke '#1f7a32' -strokewidth 18 \
  -draw "path 'M 84,304 L 40,348'" \
  "PNG32:$tmp/leaf-384.png"

for s in 16 32 48 96; do
  convert "$tmp/leaf-384.png" -filter Lanczos -resize "${s}x${s}" -alpha on \
    -define bmp:format=bmp4 "PNG32:$tmp/leaf-$s.png"
  convert "$tmp/leaf-$s.png" -alpha on -type TrueColorAlpha "ICO:$out/leaf-${s}px.ico"
done
cp "$tmp/leaf-96.png" "$out/leaf-96px.png"

# Title: the leaf at 45 px, then OSTREL in black capitals, on a transparent 193 x 49 canvas.
convert "$tmp/leaf-384.png" -filter Lanczos -resize 45x45 "PNG32:$tmp/leaf-45.png"
convert -size 193x49 xc:none \
  "$tmp/leaf-45.png" -geometry +2+2 -composite \
  -font DejaVu-Sans-Bold -pointsize 30 -fill black -stroke none \
  -gravity West -annotate +54+1 'OSTREL' \
  -define png:color-type=6 "PNG32:$out/ostrel-title.png"
echo "images written to $out"
