#!/usr/bin/env bash
# Builds a signed apt repository (flat: one folder) from Debian packages.
#
#   scripts/make-apt-repo.sh <repository folder> <package.deb>...
#
# The folder is made anew: the packages, Packages(.gz), Release, InRelease and
# Release.gpg (apt-ftparchive), signed with a key made for this repository by
# gpg in a temporary GNUPGHOME, whose public half is vlm318fwupdate.gpg (for
# apt's signed-by) and vlm318fwupdate.asc. A client names the folder over
# file: or HTTP:
#
#   deb [signed-by=/etc/apt/keyrings/vlm318fwupdate.gpg] file:/srv/vlm318-repo ./
#
# The secret key is thrown away with the temporary GNUPGHOME unless
# VLM_REPO_KEY_HOME names a GNUPGHOME that holds the key to sign with (a
# repository that clients already trust keeps its key across builds).
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 <repository folder> <package.deb>..." >&2; exit 2; }
repo=$(realpath -m "$1")
shift
for tool in apt-ftparchive gpg; do
  command -v "$tool" >/dev/null || { echo "make-apt-repo: $tool is missing (apt-get install apt-utils gpg)" >&2; exit 2; }
done

rm -rf "$repo"
mkdir -p "$repo"
cp "$@" "$repo/"
chmod 0644 "$repo"/*.deb
chmod 0755 "$repo"

gnupghome=${VLM_REPO_KEY_HOME:-}
if [ -z "$gnupghome" ]; then
  gnupghome=$(mktemp -d /tmp/vlm-repo-key.XXXXXX)
  trap 'gpgconf --homedir "$gnupghome" --kill all 2>/dev/null || true; rm -rf "$gnupghome"' EXIT
  gpg --homedir "$gnupghome" --batch --quiet --passphrase '' \
      --quick-generate-key "VLM318FWUpdate repository <firmware-tools@velmont.com>" ed25519 sign never
fi
gpg_do() { gpg --homedir "$gnupghome" --batch --quiet --yes "$@"; }

cd "$repo"
apt-ftparchive packages . >Packages
gzip -9 -n -c Packages >Packages.gz
apt-ftparchive -o APT::FTPArchive::Release::Origin=Velmont -o APT::FTPArchive::Release::Label=VLM318FWUpdate \
    -o APT::FTPArchive::Release::Suite=stable release . >Release
gpg_do --clearsign -o InRelease Release
gpg_do --armor --detach-sign -o Release.gpg Release
gpg_do --export >vlm318fwupdate.gpg
gpg_do --armor --export >vlm318fwupdate.asc
chmod 0644 ./*
echo "$repo"
