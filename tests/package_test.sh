#!/usr/bin/env bash
# The Debian package as a user gets it: built with CPack from the build
# folder given as $1, unpacked into a temporary root, and the program started
# from there (offscreen) against the installed simulated unit, once from a
# terminal and once as the desktop menu starts it. The package's contents,
# dependencies, desktop entry and lintian's verdict are checked too.
set -euo pipefail

build=$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)
tmp=$(mktemp -d /tmp/kv520pkg.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
die() {
    echo "FAIL: $*"
    exit 1
}
for tool in cpack dpkg-deb desktop-file-validate lintian objdump; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup installs it)"
done

# ---- the package -----------------------------------------------------------
cpack --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log"; die "cpack failed"; }
debs=("$tmp"/pkg/kv520_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || die "cpack made no single kv520_*.deb: ${debs[*]}"
deb=${debs[0]}

listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in usr/bin/kv520 usr/bin/kv520-sim usr/bin/kv520ctl \
    usr/share/man/man1/kv520ctl.1.gz usr/share/bash-completion/completions/kv520ctl \
    usr/lib/kv520/kv520 usr/lib/kv520/libkv520sound.so \
    usr/lib/kv520/kv520.uir usr/lib/kv520/history.uir usr/lib/kv520/ftp.uir \
    usr/lib/kv520/keyring/maker.keys \
    usr/share/applications/kv520.desktop \
    usr/share/icons/hicolor/scalable/apps/kv520.svg \
    usr/share/icons/hicolor/16x16/apps/kv520.png usr/share/icons/hicolor/48x48/apps/kv520.png \
    usr/share/icons/hicolor/256x256/apps/kv520.png \
    usr/share/doc/kv520/README.md usr/share/doc/kv520/copyright usr/share/doc/kv520/changelog.gz \
    usr/share/man/man1/kv520.1.gz usr/share/man/man1/kv520-sim.1.gz; do
    grep -qx "\./$path" <<<"$listing" || fail "the package lacks /$path"
done

# The maker's keyring belongs to root and only root may change it; a
# package without a key says so.
keyring_owner=$(dpkg-deb -c "$deb" |
    awk '$6 == "./usr/lib/kv520/keyring/maker.keys" {print $1, $2}')
[ "$keyring_owner" = "-rw-r--r-- root/root" ] ||
    fail "the keyring is not root's alone: $keyring_owner"
key_count=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/kv520/keyring/maker.keys |
    grep -cv '^#' || true)
if [ "$key_count" -eq 0 ]; then
    echo "NOTE: this package carries no maker's key (KV520_UPDATE_KEYS was empty): its update"
    echo "      download checks an archive for transfer damage only, not who made it."
else
    echo "The package carries $key_count maker's key(s) for updates."
fi

# lintian takes a while: it runs while the program is tried below.
lintian "$deb" >"$tmp/lintian.out" 2>&1 &
lintian_pid=$!
pids+=("$lintian_pid")

root="$tmp/root"
dpkg-deb -x "$deb" "$root"

# Every library the installed programs and the sound module load directly
# comes from a package that the package depends on, so apt-get installs it.
# ldd may name a library by its /lib or its /usr/lib path; dpkg knows it
# under one of them.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//')
declare -A libpath=() owner=()
queries=()
for bin in "$root/usr/lib/kv520/kv520" "$root/usr/lib/kv520/libkv520sound.so" \
    "$root/usr/bin/kv520-sim" "$root/usr/bin/kv520ctl"; do
    resolved=$(ldd "$bin")
    for lib in $(objdump -p "$bin" | awk '$1 == "NEEDED" {print $2}'); do
        path=$(awk -v l="$lib" '$1 == l && $2 == "=>" {print $3}' <<<"$resolved")
        [ -n "$path" ] || { fail "${bin#"$root"}: $lib not found"; continue; }
        libpath["${bin#"$root"} $lib"]=$path
        queries+=("$path" "/usr${path#/usr}" "${path#/usr}")
    done
done
while IFS= read -r line; do
    owner["${line#*: }"]=${line%%:*}
done < <(dpkg -S "${queries[@]}" 2>/dev/null || true)
for key in "${!libpath[@]}"; do
    path=${libpath[$key]}
    pkg=${owner[$path]:-${owner[/usr${path#/usr}]:-${owner[${path#/usr}]:-}}}
    [ -n "$pkg" ] || { fail "$key: no package owns $path"; continue; }
    grep -qx "$pkg" <<<"$depends" || fail "$key: $path is in $pkg, which Depends does not name"
done

# ---- the installed program ---------------------------------------------------
# Starts the installed simulated unit; sets dev to the device it serves.
start_unit() {
    "$root/usr/bin/kv520-sim" --com 1 >"$tmp/sim.out" 2>&1 &
    pids+=($!)
    dev=""
    for _ in $(seq 100); do
        dev=$(sed -n 's/^KV520_COM1=//p' "$tmp/sim.out")
        [ -n "$dev" ] && return 0
        sleep 0.1
    done
    cat "$tmp/sim.out"
    die "kv520-sim printed no KV520_COM1 binding"
}

# Runs the installed launcher with the given arguments in folder $1 until it
# has opened the unit's port (its main panel is up by then), then ends it
# with SIGTERM, on which it saves its log and settings as Quit does.
run_program() {
    local workdir=$1
    shift
    start_unit
    mkdir -p "$workdir"
    (cd "$workdir" && exec env QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="$tmp/config" \
        XDG_DATA_HOME="$tmp/data" KV520_COM1="$dev" "$root/usr/bin/kv520" "$@") \
        >"$tmp/program.out" 2>&1 &
    local pid=$!
    pids+=("$pid")
    local opened=0
    for _ in $(seq 300); do
        if ls -l "/proc/$pid/fd" 2>/dev/null | grep -q -- "-> $dev\$"; then
            opened=1
            break
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    # Identification follows the port's opening; let it finish.
    [ $opened -eq 1 ] && sleep 1
    kill -TERM "$pid" 2>/dev/null || true
    local status=0
    wait "$pid" || status=$?
    [ $opened -eq 1 ] || { cat "$tmp/program.out"; fail "the program never opened $dev ($*)"; }
    [ $status -eq 0 ] || { cat "$tmp/program.out"; fail "the program exited with $status ($*)"; }
    # The intro sound loads the sound player from the program's folder.
    if grep 'Sounds are off' "$tmp/program.out"; then
        fail "the installed program has no sound player ($*)"
    fi
}

# The log of one run: the program reached its main panel and found the unit
# (any error or warning, such as a time-out or an unread settings file, shows
# up as an ERR or WARN line).
check_log() {
    local log=$1 what=$2
    [ -f "$log" ] || { fail "$what: no $log"; return; }
    grep -q 'STAT: Program started!' "$log" || fail "$what: no \"Program started!\" in $log"
    if grep -E 'ERR *:|WARN:' "$log"; then
        fail "$what: the log has errors"
    fi
}

mkdir -p "$tmp/config/Torva"
printf 'COM=1\nHIST=1\nSOUND=0\n' >"$tmp/config/Torva/KV520.ini"

# From a terminal: the log is kept in the current folder.
run_program "$tmp/terminal"
check_log "$tmp/terminal/hist.dat" "started from a terminal"
# The data folder holds the site register whichever way the program starts;
# the log stays out of it.
[ ! -e "$tmp/data/Torva/KV520/hist.dat" ] || fail "a terminal start put its log in $tmp/data/Torva/KV520"
[ -f "$tmp/data/Torva/KV520/register.db" ] || fail "a terminal start recorded no unit in the site register"

# From the menu: the per-user data folder, created when missing.
run_program "$tmp/home" --from-menu
check_log "$tmp/data/Torva/KV520/hist.dat" "started from the menu"

# The command-line tool, without a display, on the port the configurator saved.
start_unit
if ! out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_CONFIG_HOME="$tmp/config" \
    KV520_COM1="$dev" "$root/usr/bin/kv520ctl" info --json 2>"$tmp/ctl.err"); then
    cat "$tmp/ctl.err"
    fail "the installed kv520ctl could not identify the simulated unit"
fi
grep -q '"source_id": 12' <<<"$out" || fail "kv520ctl info printed: $out"
if objdump -p "$root/usr/bin/kv520ctl" | grep -q 'NEEDED.*Widgets'; then
    fail "kv520ctl links the widgets"
fi
[ ! -e "$tmp/home/hist.dat" ] || fail "a menu start left hist.dat in the folder it started in"

# ---- desktop entry and lintian -----------------------------------------------
entry="$root/usr/share/applications/kv520.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate rejects kv520.desktop"
exec_cmd=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
[ -x "$root/usr/bin/$exec_cmd" ] || fail "Exec=$exec_cmd is not a program in /usr/bin"
icon=$(sed -n 's/^Icon=//p' "$entry")
[ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
    fail "Icon=$icon has no icon in hicolor"

lintian_status=0
wait "$lintian_pid" || lintian_status=$?
cat "$tmp/lintian.out"
if grep -q '^E:' "$tmp/lintian.out" || [ $lintian_status -ne 0 ]; then
    fail "lintian reports errors (exit $lintian_status)"
fi

if [ $failures -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "package test passed"
