#!/bin/sh
# Draws the window icon (256 x 256): a document with a warning triangle on a
# blue square with curved corners. Run once; icon.png is kept in the tree and
# compiled into the program.
set -e
out=${1:-$(dirname "$0")/icon.png}
convert -size 256x256 xc:none \
  -fill '#1e64d2' -draw 'roundrectangle 8,8 247,247 48,48' \
  -fill white -draw 'polygon 72,40 156,40 188,72 188,216 72,216' \
  -fill '#b8c8e8' -draw 'polygon 156,40 156,72 188,72' \
  -fill '#f0a020' -stroke '#c07000' -strokewidth 4 -draw 'polygon 130,92 182,192 78,192' \
  -stroke none -fill '#202020' -draw 'rectangle 125,120 135,160' -draw 'circle 130,176 130,182' \
  -strip "PNG32:$out"
