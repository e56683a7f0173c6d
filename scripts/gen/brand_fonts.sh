#!/usr/bin/env bash
# Copies the page's web fonts and their licences into launcher/frontend/brand/fonts/
# from exact npm package versions. Run from anywhere: scripts/gen/brand_fonts.sh
# Needs npm and network access to the npm registry; the copied files are committed,
# so a build never runs this. Each tarball is checked against the SHA-256 pinned
# below before anything is copied out of it: a republished or tampered package
# stops the script instead of silently changing the shipped fonts.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$root/launcher/frontend/brand/fonts"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# package@version  tarball sha256
packages=(
  "@fontsource-variable/alegreya@5.3.0 ed1bfd849a64006c9dc1336d1f3075c4479deb393a04dd29f0e48b4355f1ef5c"
  "@fontsource-variable/cinzel@5.3.0 0bdab75bd156b9cd27c27955aed6864caa094ad372252989b720ce2fec5ab18f"
  "@fontsource/cinzel-decorative@5.3.0 7c0bbe36d3d9382f4a993ddfa8e5a31d725e35b83a130cc92f54d15a3823e94f"
)

# package  file in the package  name under fonts/
copies=(
  "@fontsource-variable/alegreya files/alegreya-latin-wght-normal.woff2 alegreya-latin-wght-normal.woff2"
  "@fontsource-variable/alegreya files/alegreya-latin-wght-italic.woff2 alegreya-latin-wght-italic.woff2"
  "@fontsource-variable/alegreya LICENSE OFL-alegreya.txt"
  "@fontsource-variable/cinzel files/cinzel-latin-wght-normal.woff2 cinzel-latin-wght-normal.woff2"
  "@fontsource-variable/cinzel LICENSE OFL-cinzel.txt"
  "@fontsource/cinzel-decorative files/cinzel-decorative-latin-900-normal.woff2 cinzel-decorative-latin-900-normal.woff2"
  "@fontsource/cinzel-decorative LICENSE OFL-cinzel-decorative.txt"
)

# npm names a scoped package's tarball "scope-name-version.tgz".
tarball() { local n="${1#@}"; echo "$tmp/${n//\//-}-$2.tgz"; }

for entry in "${packages[@]}"; do
  read -r pkg sum <<<"$entry"
  name="${pkg%@*}" version="${pkg##*@}"
  (cd "$tmp" && npm pack --silent "$pkg" >/dev/null)
  tgz="$(tarball "$name" "$version")"
  echo "$sum  $tgz" | sha256sum --check --quiet ||
    { echo "brand_fonts: $pkg does not match its pinned sha256" >&2; exit 1; }
  mkdir -p "$tmp/x/$name"
  tar -xzf "$tgz" -C "$tmp/x/$name" --strip-components=1
done

mkdir -p "$out"
for entry in "${copies[@]}"; do
  read -r name from to <<<"$entry"
  src="$tmp/x/$name/$from"
  # The licences must carry the full Open Font License, not just a pointer to it.
  if [[ "$to" == OFL-* ]]; then
    grep -q "SIL OPEN FONT LICENSE Version 1.1" "$src" &&
      grep -q "OTHER DEALINGS IN THE FONT SOFTWARE" "$src" ||
      { echo "brand_fonts: $name/$from is not the full OFL 1.1 text" >&2; exit 1; }
  fi
  install -m 0644 "$src" "$out/$to"
done
echo "brand_fonts: wrote $(ls "$out" | wc -l) files to $out"
