# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# roots.sh: what scripts/tcl9root.sh and scripts/freshroot.sh share,
# sourced by them: making a Debian root once with debootstrap, and bind
# mounts into it that are undone when the script ends.

# Makes the root $3 of Debian suite $1 with the packages $2 (commas), unless
# it was made with that list; $4 names it in what is printed.
make_root() {
  local suite=$1 packages=$2 root=$3 what=$4
  if [ "$(cat "$root/.tavo-packages" 2>/dev/null)" = "$packages" ]; then
    return
  fi
  if ! command -v debootstrap >/dev/null; then
    echo "debootstrap is missing: apt-get install debootstrap (scripts/setup.sh test does)" >&2
    exit 1
  fi
  echo "making $what in $root (once, about a minute; log: $root.log)" >&2
  rm -rf "$root" "$root.new"
  mkdir -p "$(dirname "$root")"
  debootstrap --variant=minbase --include="$packages" "$suite" "$root.new" >"$root.log" 2>&1 \
    || { tail -n 20 "$root.log" >&2; echo "debootstrap failed; see $root.log" >&2; exit 1; }
  echo "$packages" >"$root.new/.tavo-packages"
  mv "$root.new" "$root"
}

mounted=()
# Undoes the bind mounts, newest first; the scripts call it at exit.
unmount_all() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}"
  done
  mounted=()
}
bind() {
  mkdir -p "$2"
  mount --bind "$1" "$2"
  mounted+=("$2")
}
