# shellcheck shell=bash
# Sourced by the scripts that build the native Linux flavour for users and
# install it (make install-linux, uninstall-linux, package-linux): one build
# of the program alone and one list of the files that go with it.

readonly program_name=zanto_sorvane-linux
readonly desktop_id=veltra.zanto-sorvane

# The Release build of the program and nothing else, in BUILD/release, with
# the compiler and linker flags Debian builds its own packages with
# (hardening included). No debug information: nothing would ship it.
release_build() {  # BUILD
  local dir=$1/release
  local -a flags=(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g)
  local cxxflags ldflags launcher=()
  cxxflags="$(env "${flags[@]}" dpkg-buildflags --get CPPFLAGS) $(env "${flags[@]}" dpkg-buildflags --get CXXFLAGS)"
  ldflags=$(env "${flags[@]}" dpkg-buildflags --get LDFLAGS)
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  mkdir -p "$dir"
  # One build at a time in the folder: the package and an install may be
  # made side by side.
  (
    flock 9
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
      -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
      -DZANTO_PROGRAMS_ONLY=ON "${launcher[@]}" >/dev/null
    scripts/build.sh "$dir" "$(nproc)" "$program_name"
  ) 9>"$dir/.lock"
}

# An argument of a desktop entry's Exec key: quoted where it holds a
# reserved character, then with the string value's own escapes.
desktop_exec_word() {  # WORD
  local word=$1 reserved=$' \t"\'\\><~|&;$*?#()`' quoted="" quote=false c i
  for ((i = 0; i < ${#word}; i++)); do
    c=${word:i:1}
    [[ $reserved == *"$c"* ]] && quote=true
    case $c in '"' | '`' | '$' | '\') quoted+="\\$c" ;; *) quoted+=$c ;; esac
  done
  $quote && word="\"$quoted\""
  word=${word//\\/\\\\}
  printf '%s' "${word//%/%%}"
}

# The program, its launcher entry, icon and manual page under ROOT, for a
# program that runs as BINDIR/zanto_sorvane-linux and a desktop that reads
# DATADIR (applications, icons) and MANDIR.
install_program_files() {  # BUILD ROOT BINDIR DATADIR MANDIR
  local build=$1 root=$2 bindir=$3 datadir=$4 mandir=$5
  local entry="$root$datadir/applications/$desktop_id.desktop"
  install -d "$root$bindir" "$root$datadir/applications" \
    "$root$datadir/icons/hicolor/scalable/apps" "$root$mandir/man1"
  # Each file is written beside its place and renamed over it: never a
  # half-written program, and no "text file busy" while the old one runs.
  install -m 0755 "$build/release/$program_name" "$root$bindir/$program_name.new"
  strip --remove-section=.comment --remove-section=.note --strip-unneeded \
    "$root$bindir/$program_name.new"
  mv -f "$root$bindir/$program_name.new" "$root$bindir/$program_name"
  local template exec
  template=$(<"packaging/linux/$desktop_id.desktop.in")
  exec=$(desktop_exec_word "$bindir/$program_name")
  printf '%s\n' "${template//@EXEC@/"$exec"}" >"$entry.new"
  chmod 0644 "$entry.new"
  mv -f "$entry.new" "$entry"
  install -m 0644 packaging/linux/zanto-sorvane.svg \
    "$root$datadir/icons/hicolor/scalable/apps/$desktop_id.svg"
  install -m 0644 "packaging/linux/$program_name.1" "$root$mandir/man1/$program_name.1"
}

# The files install_program_files lays down, one a line.
program_files() {  # BINDIR DATADIR MANDIR
  printf '%s\n' "$1/$program_name" "$2/applications/$desktop_id.desktop" \
    "$2/icons/hicolor/scalable/apps/$desktop_id.svg" "$3/man1/$program_name.1"
}

# Where a user's own install goes: bindir, datadir and mandir, set here.
# PREFIX (else ~/.local) holds the program and the manual page; the launcher
# entry and icon go where the desktop looks for the user's own,
# $XDG_DATA_HOME (an absolute path) unless PREFIX says otherwise.
user_places() {
  local prefix=${PREFIX:-$HOME/.local}
  if [[ $prefix != /* || $prefix == *$'\n'* ]]; then
    echo "the install prefix must be an absolute path on one line: $prefix" >&2
    return 1
  fi
  bindir=$prefix/bin
  datadir=$prefix/share
  mandir=$prefix/share/man
  if [ -z "${PREFIX:-}" ] && [[ ${XDG_DATA_HOME:-} == /* && $XDG_DATA_HOME != *$'\n'* ]]; then
    datadir=$XDG_DATA_HOME
  fi
}

# The user's configuration base by the XDG rule, as the agent reads it.
user_config_base() {
  if [[ ${XDG_CONFIG_HOME:-} == /* ]]; then echo "$XDG_CONFIG_HOME"; else echo "$HOME/.config"; fi
}

# Ends this user's processes that run PROGRAM, or ran it before it was
# replaced or removed: a polite signal first, then, after 5 s, the last one.
stop_program() {  # PROGRAM
  local pids=() d exe
  for d in /proc/[0-9]*; do
    [ -O "$d" ] || continue
    exe=$(readlink "$d/exe" 2>/dev/null) || continue
    if [ "$exe" = "$1" ] || [ "$exe" = "$1 (deleted)" ]; then pids+=("${d#/proc/}"); fi
  done
  [ "${#pids[@]}" -gt 0 ] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  local left=("${pids[@]}") tries
  for ((tries = 0; tries < 50 && ${#left[@]} > 0; tries++)); do
    sleep 0.1
    local still=() p
    for p in "${left[@]}"; do [ -e "/proc/$p" ] && still+=("$p"); done
    left=("${still[@]}")
  done
  [ "${#left[@]}" -eq 0 ] || kill -KILL "${left[@]}" 2>/dev/null || true
  echo "== stopped the agent (process ${pids[*]})"
}
