#!/bin/sh
# Renders the PNG sizes of the program icon from kv520.svg (ImageMagick).
cd "$(dirname "$0")" || exit 1
for s in 16 24 32 48 64 128 256; do
  convert -background none -density 300 kv520.svg -resize "${s}x${s}" "kv520-$s.png"
done
