#!/usr/bin/env bash
# Makes the three built-in fonts (lv_font_lumetta_regular_5, _7, _9) from DejaVu Sans (Debian's
# fonts-dejavu-core, a free licence) with lv_font_conv at 1 bit per pixel, sizes 7, 9 and 13
# pixels (capitals 5, 7 and 9 high), and morvik-font-source, which sets the line heights and base
# lines and draws U+FF0F (fullwidth solidus), which DejaVu Sans lacks, as the solidus.
#   lib/lvgl_addons/make_fonts.sh [build folder]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
letters="0x20-0x5F,0x61-0x7E,0xA0,0xA1,0xA3,0xA5,0xA6,0xA7,0xA9,0xAB,0xAE,0xB0,0xB1,0xB2,0xB3"
letters+=",0xB6,0xB7,0xB9,0xBB,0xBF,0xD7,0xF7,0x401,0x410-0x44F,0x451,0x200A,0x2013,0x2014"
letters+=",0x2018,0x2019,0x201A,0x201C,0x201D,0x201E,0x2020,0x2021,0x2022,0x2026,0x2039,0x203A"
letters+=",0x205F,0x2070,0x2074-0x2079,0x2080-0x2089,0x20AC,0x20BD,0x2122,0x2190-0x2199,0x2211"
letters+=",0x2212,0x221A,0x221E,0x2248,0x2260,0x2264,0x2265,0x25B6,0x25C0,0x2F"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
make_font() { # name, pixel size, line height
    lv_font_conv --font "$font" --size "$2" --bpp 1 --no-compress --no-kerning --format bin \
        -r "$letters" -o "$tmp/$1.bin" >/dev/null
    "$build/tools/font_source/morvik-font-source" --name "$1" --line-height "$3" --base-line 2 \
        --same-as FF0F=2F --note "DejaVu Sans at $2 pixels through lv_font_conv (lib/lvgl_addons/make_fonts.sh)." \
        "$tmp/$1.bin" >"$here/$1.cpp"
}
make_font lv_font_lumetta_regular_5 7 9
make_font lv_font_lumetta_regular_7 9 11
make_font lv_font_lumetta_regular_9 13 13
