#!/usr/bin/env bash
# A publisher's release pipeline, as a plain script to copy into your own
# repository beside a clone of the Veltrano Installer (docs/publisher-ci.yml
# runs the same steps as CI jobs). One step per call, in this order:
#
#   publisher-pipeline.sh build     the Windows installer and the tools, with your settings
#   publisher-pipeline.sh sign      Authenticode signature of the Windows installer
#   publisher-pipeline.sh tag       one signed copy per partner, from partners.csv
#   publisher-pipeline.sh stage     OFFLINE, on the machine that holds the release
#                                   (reply-signing) key: the staged, signed reply
#   publisher-pipeline.sh check     every mirror, as an installer would use it
#   publisher-pipeline.sh go-live   the staged reply in place, once every mirror passes
#
# Everything the steps read comes from the environment (set it in your CI's
# settings; nothing secret belongs in this file):
#
#   VELTRANO_SOURCE       the clone of the installer (default: ./veltrano)
#   TOOLS_DIR, OUT_DIR    the tools to run (default: its build/bin) and where
#                         the steps leave their files (default: ./release)
#   CATALOGUE_HOST        host[:port] of /program_downloader.php, e.g. dist.example.com
#   BROWSER_HOST          host[:port] of /distr/info (default: CATALOGUE_HOST)
#   SCHEME                http or https (default https)
#   CA_FILE               PEM of a private authority to compile in (optional)
#   REPLY_PUBLIC_KEYS     the public key(s) of the release key, comma-separated
#   PRODUCTS_FILE         your products file (src/app/products.txt's format)
#   PRODUCT               the product this release is for, e.g. kestrel_tidy
#   VERSION               the version text installers show, e.g. 2.1
#   PRODUCT_INSTALLER     your product's own installer file (what gets downloaded)
#   MIRRORS               the download servers, blank-separated https:// addresses
#   PUBLISHED             the published folder on this machine, e.g. /srv/veltrano
#   PARTNERS_CSV          partnerId,programId,vid[,subalias] rows
#   CODE_SIGNING_KEY, CODE_SIGNING_PASSWORD_FILE, TIMESTAMP_URL   for `sign`
#   RELEASE_KEY           the release (reply-signing) secret key file, for `stage` only
#
# Each step stops at the first error (set -e) and exits non-zero, so the CI
# job fails where the release would have gone wrong.
set -euo pipefail

src="${VELTRANO_SOURCE:-./veltrano}"
tools="${TOOLS_DIR:-$src/build/bin}"
out="${OUT_DIR:-./release}"
scheme="${SCHEME:-https}"
mkdir -p "$out"
need() { for name in "$@"; do [[ -n "${!name:-}" ]] || { echo "pipeline: $name is not set" >&2; exit 2; }; done; }

step="${1:-}"
case "$step" in
  build)
    need CATALOGUE_HOST REPLY_PUBLIC_KEYS PRODUCTS_FILE
    settings=(-DVELTRANO_CATALOGUE_HOST="$CATALOGUE_HOST" -DVELTRANO_BROWSER_HOST="${BROWSER_HOST:-$CATALOGUE_HOST}"
              -DVELTRANO_SERVER_SCHEME="$scheme" -DVELTRANO_REPLY_KEYS="$REPLY_PUBLIC_KEYS"
              -DVELTRANO_PRODUCTS_FILE="$(realpath "$PRODUCTS_FILE")")
    [[ -z "${CA_FILE:-}" ]] || settings+=(-DVELTRANO_CA_FILE="$(realpath "$CA_FILE")")
    # What the build needs, from Debian's registry (quiet when present).
    "$src/scripts/install-deps"
    # The publisher tools, made from the same products file as the installer,
    # so that they know exactly its codes.
    cmake -S "$src" -B "$src/build" -DCMAKE_BUILD_TYPE=Release -DVELTRANO_BUILD_TESTS=OFF \
          -DVELTRANO_BUILD_BENCH=OFF "${settings[@]}"
    cmake --build "$src/build" -j2 --target veltrano-tag veltrano-publish veltrano-check
    # The Windows installer (32-bit, the one that ships), its tests under Wine skipped here.
    (cd "$src" && VELTRANO_SKIP_WINE_TESTS="${VELTRANO_SKIP_WINE_TESTS:-1}" scripts/build-windows "${settings[@]}")
    cp "$src/build-windows/build/bin/veltrano-installer.exe" "$out/veltrano-installer.unsigned.exe"
    ;;

  sign)
    need CODE_SIGNING_KEY
    args=("$CODE_SIGNING_KEY")
    [[ -z "${CODE_SIGNING_PASSWORD_FILE:-}" ]] || args+=(--password-file "$CODE_SIGNING_PASSWORD_FILE")
    [[ -z "${TIMESTAMP_URL:-}" ]] || args+=(--timestamp "$TIMESTAMP_URL")
    "$src/scripts/sign-windows" "${args[@]}" "$out/veltrano-installer.unsigned.exe" "$out/VeltranoInstaller.exe"
    ;;

  tag)
    need PARTNERS_CSV PRODUCTS_FILE
    # Sign first, tag afterwards: the tag goes inside the signature.
    rm -rf "$out/copies"
    "$tools/veltrano-tag" batch --products "$PRODUCTS_FILE" "$out/VeltranoInstaller.exe" "$PARTNERS_CSV" \
        "$out/copies"
    ;;

  stage)
    # OFFLINE STEP: run it on the machine that keeps the release key, never in
    # CI. It reads the product installer and writes the file and the staged,
    # signed reply into PUBLISHED; copy PUBLISHED/files to every mirror after it.
    need PRODUCTS_FILE PRODUCT VERSION PRODUCT_INSTALLER MIRRORS PUBLISHED RELEASE_KEY
    servers=()
    for mirror in $MIRRORS; do servers+=(--server "$mirror"); done
    "$tools/veltrano-publish" --products "$PRODUCTS_FILE" --installer "$PRODUCT_INSTALLER" \
        --version "$VERSION" "${servers[@]}" --file-url "/$PRODUCT/$VERSION/$(basename "$PRODUCT_INSTALLER")" \
        --published "$PUBLISHED" --product "$PRODUCT" --signing-key "$RELEASE_KEY" --stage
    ;;

  check)
    need PRODUCTS_FILE PRODUCT PUBLISHED REPLY_PUBLIC_KEYS
    check_args=(--products "$PRODUCTS_FILE" --reply "$PUBLISHED/staged/$PRODUCT.json" --product "$PRODUCT"
                --key "$REPLY_PUBLIC_KEYS")
    [[ -z "${CA_FILE:-}" ]] || check_args+=(--ca-file "$CA_FILE")
    "$tools/veltrano-check" "${check_args[@]}"
    ;;

  go-live)
    need PRODUCTS_FILE PRODUCT PUBLISHED REPLY_PUBLIC_KEYS
    live_args=(--products "$PRODUCTS_FILE" --published "$PUBLISHED" --product "$PRODUCT" --key "$REPLY_PUBLIC_KEYS")
    [[ -z "${CA_FILE:-}" ]] || live_args+=(--ca-file "$CA_FILE")
    # Checks every mirror again and puts the reply live only when all pass;
    # the reply it replaces is kept (veltrano-publish rollback brings it back).
    "$tools/veltrano-publish" go-live "${live_args[@]}"
    ;;

  *)
    sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
