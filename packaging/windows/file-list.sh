#!/usr/bin/env bash
# Writes the installer's file list for a staged Windows build (cmake --install ... --prefix
# STAGE) as NSIS commands, for vextrel.nsi to include at compile time:
#   !define INSTALLED_KB N          the size of the installed files, for the uninstall entry
#   !macro VEXTREL_INSTALL_FILES    SetOutPath and File for every file
#   !macro VEXTREL_REMOVE_FILES     Delete for every file, then RMDir for every folder,
#                                   deepest first (RMDir without /r leaves a folder that
#                                   still holds something, such as the user's own files)
# The stage's obs-plugins/ folder belongs to the OBS plugin's installer and is left out.
#
#   file-list.sh STAGE
set -euo pipefail
stage="${1:?usage: file-list.sh STAGE}"
cd "$stage"

# NSIS strings: $ is written $$, " is written $\".
nsis() { sed -e 's/\$/$$/g' -e 's/"/$\\"/g' <<<"$1"; }
win() { nsis "${1//\//\\}"; }

mapfile -t files < <(find bin share -type f | LC_ALL=C sort)
mapfile -t dirs < <(find bin share -type d | LC_ALL=C sort -r)
bytes=0
for f in "${files[@]}"; do bytes=$((bytes + $(stat -c %s "$f"))); done
echo "!define INSTALLED_KB $(((bytes + 1023) / 1024))"

echo "!macro VEXTREL_INSTALL_FILES"
last=""
for f in "${files[@]}"; do
  d="$(dirname "$f")"
  if [ "$d" != "$last" ]; then
    echo "  SetOutPath \"\$INSTDIR\\$(win "$d")\""
    last="$d"
  fi
  echo "  File \"$(nsis "$PWD/$f")\""
done
echo "!macroend"

echo "!macro VEXTREL_REMOVE_FILES"
for f in "${files[@]}"; do echo "  Delete \"\$INSTDIR\\$(win "$f")\""; done
for d in "${dirs[@]}"; do echo "  RMDir \"\$INSTDIR\\$(win "$d")\""; done
echo "!macroend"
