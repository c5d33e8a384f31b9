#!/bin/sh
# Writes the NSIS macros that install and remove the files of an OBS plugin folder, one
# File or Delete line per file, for vextrel-obs-plugin.nsi (which runs this through !system
# while it compiles, so the uninstaller knows exactly the files that its installer put there).
# Usage: obs-plugin-files.sh SCRIPT_DIR STAGE OUTFILE OUT.nsh
#   SCRIPT_DIR  makensis's ${__FILEDIR__}: the script's folder as given on its command line
#   STAGE       the staged Windows build (its obs-plugins/vextrel-obs is the plugin folder)
#   OUTFILE     the installer to write
#   OUT.nsh     gets VEXTREL_OUTFILE (OUTFILE as an absolute path) and the macros
#               VEXTREL_PLUGIN_INSTALL_FILES and VEXTREL_PLUGIN_REMOVE_FILES, whose paths are
#               relative to $INSTDIR
#
# makensis works in the script's folder, but relative STAGE and OUTFILE are meant from where
# makensis was started: that folder is the working folder without SCRIPT_DIR at its end (with
# makensis -NOCD it is the working folder itself).
set -eu
script_dir="${1%/}"
stage="$2"
outfile="$3"
out="$4"
caller="$(pwd)"
case "$script_dir" in
  /*|"") ;;
  *) case "$caller" in */"$script_dir") caller="${caller%/"$script_dir"}" ;; esac ;;
esac
absolute() { case "$1" in /*) printf '%s' "$1" ;; *) printf '%s/%s' "$caller" "$1" ;; esac; }
stage="$(absolute "$stage")"
outfile="$(absolute "$outfile")"
dir="$stage/obs-plugins/vextrel-obs"
if [ ! -f "$dir/bin/64bit/vextrel-obs.dll" ]; then
  echo "obs-plugin-files.sh: $dir/bin/64bit/vextrel-obs.dll is missing" >&2
  exit 1
fi
# NSIS strings: "$" is written "$$"; a double quote cannot occur in a Windows file name.
nsis_text() { printf '%s' "$1" | sed 's/\$/$$/g'; }
windows() { nsis_text "$1" | tr '/' '\\'; }
tab="$(printf '\t')"
# printf, not echo: dash's echo reads backslashes as escapes.
line() { printf '%s\n' "$1"; }
files="$(cd "$dir" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)"
if printf '%s\n' "$files" | grep -q "[\"$tab]"; then
  echo "obs-plugin-files.sh: a file name in $dir holds a quote or a tab" >&2
  exit 1
fi
{
  line "!define VEXTREL_OUTFILE \"$(nsis_text "$outfile")\""
  echo '!macro VEXTREL_PLUGIN_INSTALL_FILES'
  last=""
  printf '%s\n' "$files" | while IFS= read -r f; do
    sub="$(dirname "$f")"
    if [ "$sub" != "$last" ]; then
      if [ "$sub" = . ]; then line '  SetOutPath "$INSTDIR"'
      else line "  SetOutPath \"\$INSTDIR\\$(windows "$sub")\""; fi
      last="$sub"
    fi
    line "  File \"$(nsis_text "$dir/$f")\""
  done
  echo '!macroend'
  echo '!macro VEXTREL_PLUGIN_REMOVE_FILES'
  printf '%s\n' "$files" | while IFS= read -r f; do
    line "  Delete \"\$INSTDIR\\$(windows "$f")\""
  done
  # Then the folders below $INSTDIR, deepest first; RMDir only removes an empty one.
  (cd "$dir" && find . -mindepth 1 -type d | sed 's|^\./||') | awk -F/ '{ print NF "\t" $0 }' |
    LC_ALL=C sort -t "$tab" -k1,1nr -k2 | cut -f2- | while IFS= read -r d; do
      line "  RMDir \"\$INSTDIR\\$(windows "$d")\""
    done
  echo '!macroend'
} > "$out"
