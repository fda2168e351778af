#!/usr/bin/env bash
# Checks the release packages that `make package` built:
#   tests/package/check.sh DEB_DIR ZIP_DIR
# The .deb is unpacked and its program run, lintian must report no error,
# the desktop entries must validate; the Windows zip is unpacked and its
# program run under Wine. A DEB_DIR or ZIP_DIR of "-" skips that package.
set -euo pipefail
cd "$(dirname "$0")/../.."

deb_dir="${1:?usage: tests/package/check.sh DEB_DIR ZIP_DIR}"
zip_dir="${2:?usage: tests/package/check.sh DEB_DIR ZIP_DIR}"
version="$(sed -n 's/^project(cindervale_player VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)"
want="Cindervale Player $version"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
# Only the test builds read the HTTP routing variables (CV_TEST_HTTP_ROUTING);
# a released program must not even contain their names, in 8-bit or UTF-16.
no_test_routing() {  # PROGRAM LABEL
  local found
  found="$(LC_ALL=C grep -a -o -E 'CV_TEST_HTTP_[A-Z_]+' "$1" | sort -u | tr '\n' ' ' || true)"
  if LC_ALL=C grep -a -q -P 'C\x00V\x00_\x00T\x00E\x00S\x00T\x00_\x00H\x00T\x00T\x00P\x00' "$1"; then
    found="$found(UTF-16)"
  fi
  if [ -n "$found" ]; then
    fail "$2 contains the test builds' network overrides: $found"
  else
    pass "$2 contains no test-only network override"
  fi
}

deb="$deb_dir/cindervale-player_${version}_amd64.deb"
if [ "$deb_dir" = "-" ]; then
  echo "skipped: the Debian package"
elif [ ! -f "$deb" ]; then
  fail "$deb was not built"
else
  dpkg-deb -x "$deb" "$work/deb"
  got="$("$work/deb/usr/bin/cindervale-player" version)"
  [ "$got" = "$want" ] && pass "the packaged program prints \"$got\"" || fail "version printed \"$got\", want \"$want\""
  no_test_routing "$work/deb/usr/bin/cindervale-player" "the packaged program"

  depends="$(dpkg-deb -f "$deb" Depends)"
  for lib in libc6 libcurl4 libarchive13 libre2-9 libexpat1 libssl3 zlib1g; do
    [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
  done
  pass "Depends: $depends"

  # The dependencies resolve against this system's archive (simulated install).
  if apt-get install -s "$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")" >"$work/apt.log" 2>&1 \
      && grep -q '^Inst cindervale-player ' "$work/apt.log"; then
    pass "apt can install the package (simulated)"
  else
    fail "a simulated install fails:"$'\n'"$(cat "$work/apt.log")"
  fi

  for entry in cindervale-player.desktop cindervale-player-nxm.desktop; do
    f="$work/deb/usr/share/applications/$entry"
    if [ ! -f "$f" ]; then fail "$entry is not in the package"; continue; fi
    if out="$(desktop-file-validate "$f" 2>&1)" && ! grep -q 'error:' <<<"$out"; then
      pass "$entry validates${out:+ ($out)}"
    else
      fail "$entry: $out"
    fi
  done
  grep -qx 'MimeType=x-scheme-handler/nxm;' "$work/deb/usr/share/applications/cindervale-player-nxm.desktop" \
    || fail "the nxm handler entry does not claim x-scheme-handler/nxm"
  grep -qx 'Exec=cindervale-player nxm %u' "$work/deb/usr/share/applications/cindervale-player-nxm.desktop" \
    || fail "the nxm handler entry does not pass the link to the nxm command"
  [ -f "$work/deb/usr/share/man/man1/cindervale-player.1.gz" ] || fail "the man page is missing"
  if man -l "$work/deb/usr/share/man/man1/cindervale-player.1.gz" 2>/dev/null | grep -q 'cindervale-player serve'; then
    pass "the man page renders"
  else
    fail "the man page does not render"
  fi

  # lintian refuses nothing as root but says so; its errors are what count.
  lintian_out="$(lintian --tag-display-limit 0 "$deb" 2>&1 || true)"
  if grep -q '^E: ' <<<"$lintian_out"; then
    fail "lintian reports errors:"$'\n'"$lintian_out"
  else
    pass "lintian reports no error${lintian_out:+:}"$'\n'"$(grep -E '^[WIN]: ' <<<"$lintian_out" || true)"
  fi
fi

zip="$zip_dir/cindervale-player-$version-windows-x64.zip"
if [ "$zip_dir" = "-" ]; then
  echo "skipped: the Windows zip"
elif [ ! -f "$zip" ]; then
  fail "$zip was not built"
else
  unzip -q "$zip" -d "$work/zip"
  top="$work/zip/cindervale-player-$version-windows-x64"
  for f in cindervale-player.exe README.txt CHANGELOG.md licenses/curl.txt licenses/libarchive.txt \
           licenses/RE2.txt licenses/expat.txt licenses/bzip2.txt licenses/xz-liblzma.txt licenses/zlib.txt \
           licenses/Boost.txt licenses/nlohmann-json.txt licenses/cpp-httplib.txt; do
    [ -s "$top/$f" ] || fail "the zip lacks $f"
  done
  no_test_routing "$top/cindervale-player.exe" "the zipped program"
  if dlls="$(x86_64-w64-mingw32-objdump -p "$top/cindervale-player.exe" | sed -n 's/^\tDLL Name: //p')"; then
    while read -r dll; do
      case "${dll,,}" in
        libstdc++*|libgcc*|libwinpthread*|*curl*|*archive*|*crypto*|*ssl*|zlib*|libz*)
          fail "the exe needs $dll, which a clean Windows does not have" ;;
      esac
    done <<<"$dlls"
    pass "the exe imports only system DLLs: $(tr '\n' ' ' <<<"$dlls")"
  fi
  scripts/wine-run --prefix "$work/wine" --start
  got="$(scripts/wine-run --prefix "$work/wine" "$top/cindervale-player.exe" version | tr -d '\r')"
  scripts/wine-run --prefix "$work/wine" --stop
  [ "$got" = "$want" ] && pass "the zipped program prints \"$got\" under Wine" || fail "under Wine: \"$got\", want \"$want\""
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
